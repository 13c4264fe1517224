#include "protos/audit/sanitize.h"

#include <mutex>
#include <unordered_map>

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

// Whether a message of type d can hold an exempt field at any depth. Types
// are recursive (a message may nest itself), so a type being decided counts
// as clean until its other fields say otherwise.
class ReachCache {
 public:
  bool Reaches(const Descriptor* d) {
    std::lock_guard lock(mu_);
    return reachesLocked(d);
  }

 private:
  bool reachesLocked(const Descriptor* d) {
    if (auto it = known_.find(d); it != known_.end()) return it->second;
    known_[d] = false;
    bool reaches = false;
    for (int i = 0; i < d->field_count() && !reaches; ++i) {
      const FieldDescriptor* f = d->field(i);
      reaches = Exempt(f) || (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && reachesLocked(f->message_type()));
    }
    known_[d] = reaches;
    return reaches;
  }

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
