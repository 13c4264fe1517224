#include "protos/audit/sanitize.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "protos/audit/v1/options/options.pb.h"

namespace kelto::audit {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::vector<std::string> SanitizableTypeNames() {
  std::vector<std::string> names;
#define KELTO_AUDIT_SANITIZABLE_NAME(T) names.push_back(T::descriptor()->full_name());
  KELTO_AUDIT_SANITIZABLE_TYPES(KELTO_AUDIT_SANITIZABLE_NAME)
#undef KELTO_AUDIT_SANITIZABLE_NAME
  return names;
}

namespace {

bool Exempt(const FieldDescriptor* f) {
  return f->options().GetExtension(com::kelto::audit::v1::options::audit_exempt);
}

// Whether a message of type d can hold an exempt field at any depth: some
// type reachable from d through message fields (d included) has one. Types
// may form cycles, so the answer is a search over the types reachable from
// d, never a type's answer assumed while it is still being decided: inside
// a cycle that provisional answer would be recorded for its other members.
class ReachCache {
 public:
  bool Reaches(const Descriptor* d) {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(d); it != known_.end()) return it->second;
    std::unordered_set<const Descriptor*> seen{d};
    std::vector<const Descriptor*> pending{d};
    bool reaches = false;
    while (!pending.empty() && !reaches) {
      const Descriptor* t = pending.back();
      pending.pop_back();
      if (auto it = known_.find(t); it != known_.end()) {
        reaches = it->second;
        continue;
      }
      for (int i = 0; i < t->field_count() && !reaches; ++i) {
        const FieldDescriptor* f = t->field(i);
        if (Exempt(f)) {
          reaches = true;
        } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && seen.insert(f->message_type()).second) {
          pending.push_back(f->message_type());
        }
      }
    }
    if (reaches) {
      known_[d] = true;
    } else {
      // Everything reachable from a clean type was seen, and is clean too.
      for (const Descriptor* t : seen) known_[t] = false;
    }
    return reaches;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const Descriptor*, bool> known_;
};

ReachCache& Cache() {
  static ReachCache* cache = new ReachCache;
  return *cache;
}

}  // namespace

namespace internal {

void ClearAuditExempt(Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (Exempt(f)) {
      r->ClearField(&m, f);
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !Cache().Reaches(f->message_type())) continue;
    if (f->is_repeated()) {
      for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) ClearAuditExempt(*r->MutableRepeatedMessage(&m, f, j));
    } else if (r->HasField(m, f)) {
      ClearAuditExempt(*r->MutableMessage(&m, f));
    }
  }
}

}  // namespace internal
}  // namespace kelto::audit
