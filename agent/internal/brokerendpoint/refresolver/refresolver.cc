/*
 * Turns a broker's workload reference into attested attributes and a cache key, for Kubernetes
 * pods and for process ids. Registry picks a resolver by type URL; its Validate unpacks the
 * message into a parsed reference, Resolve attests that and reports redacted attributes, and Key
 * reads the identity Resolve pinned. The calls therefore go in that order on the same parsed
 * reference. The pins live in the reference, not the resolver: the first Resolve sets them and
 * later ones compare, so a reference that comes to name another workload fails. They are written
 * without a lock, so calls on one reference must not overlap.
 */
#include "agent/internal/brokerendpoint/refresolver/refresolver.h"

#include <unistd.h>

#include <typeinfo>

#include "agent/internal/peertracker/peertracker.h"
#include "common/core/format.h"
#include "common/grpcerror/grpcerror.h"
#include "protos/agent/v1/brokerapi/api.pb.h"

namespace kelto::refresolver {

using xerrors::Code;

const xerrors::Error& ErrNoSuchProcess() {
  // Built on first use and then shared, so it is ready whatever order static objects are
  // initialised in.
  static const xerrors::Error e = xerrors::Sentinel("no such process");
  return e;
}
const xerrors::Error& ErrPinningUnsupported() {
  static const xerrors::Error e = xerrors::Sentinel("process pinning is unsupported on this platform");
  return e;
}

namespace {

// Every parsed reference this package hands out; the concrete type tells
// which resolver made it.
struct parsedBase {
  // The virtual destructor makes the type polymorphic, which the dynamic_cast in as and the typeid
  // in typeName depend on.
  virtual ~parsedBase() = default;
};

// pinnedUID stays empty until a Resolve finds the pod's uid, and is not changed after that; empty
// means "not resolved yet".
struct parsedPodRef final : parsedBase {
  k8s::PodReference ref;
  std::string pinnedUID;
};

// pin is set before attestation, so it may be present after a Resolve that failed at a later step.
// The two strings stay empty for a process whose attributes name no pod or container.
struct parsedPIDRef final : parsedBase {
  int64_t pid = 0;
  std::shared_ptr<const ProcessPin> pin;
  std::string pinnedUID;
  std::string pinnedContainer;
};

// Linux lists each thread of the calling process as a directory under /proc/self/task. If the
// agent is process 1234 with a thread 1240, then 1234 matches the first test and 1240 the second.
bool isOwnProcess(int64_t pid) {
  if (pid == static_cast<int64_t>(::getpid())) return true;
  const std::string task = "/proc/self/task/" + std::to_string(pid);
  return ::access(task.c_str(), F_OK) == 0;
}

std::string typeName(const ParsedReference& p) {
  if (!p) return "<nil>";
  const parsedBase* b = static_cast<const parsedBase*>(p.get());
  // typeid of the dereferenced object gives the concrete type; typeid of the pointer would name
  // parsedBase for both kinds.
  return core::TypeName(typeid(*b));
}

// Null when the reference is empty or belongs to the other resolver. The pointer goes back to
// parsedBase first, the type it had when Validate erased it, since dynamic_cast cannot start from
// void. The result is mutable so that Resolve can write its pins.
template <class T>
T* as(const ParsedReference& p) {
  if (!p) return nullptr;
  return dynamic_cast<T*>(static_cast<parsedBase*>(p.get()));
}

// Resolve asks for a status error with code Internal, Key for a plain error.
xerrors::Error unexpected(const ParsedReference& p, bool status) {
  const std::string t = typeName(p);
  if (status) return xerrors::Statusf(Code::kInternal, "refresolver: unexpected parsed reference type %s", t);
  return xerrors::Newf("refresolver: unexpected parsed reference type %s", t);
}

// The reference inside any: another type is a mismatch; the right type
// with bytes that do not parse is a parse failure, said as such.
xerrors::Error unpack(const google::protobuf::Any& any, std::string_view want, google::protobuf::Message* out) {
  const std::string& url = any.type_url();
  const std::string& name = out->GetDescriptor()->full_name();
  // Just the part after the last slash is compared, so the host in front does not matter. For
  // "type.googleapis.com/spiffe.broker.WorkloadPIDReference" the slash is at 19 and the name
  // starts at 20. A URL without a slash is a mismatch, and want serves the error text alone.
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos || std::string_view(url).substr(slash + 1) != name) {
    return xerrors::Newf("mismatched message type: got %q want %q", url, std::string(want));
  }
  if (!out->ParseFromString(any.value())) {
    return xerrors::Newf("cannot parse %s: invalid wire-format data", name);
  }
  return {};
}

// Returns a pointer into attrs, so it must be used before attrs is moved or destroyed. Null means
// the attribute is absent or the dotted name does not parse; with duplicates the first one wins.
const std::string* findAttribute(const attribute::Attributes& attrs, std::string_view dotted) {
  attribute::Name name;
  if (attribute::ParseName(dotted, &name)) return nullptr;
  for (const auto& a : attrs) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

void redact(attribute::Attributes attrs, const endpoints::AttributeRedactor& redactor, attestor::Report* out) {
  attestor::Report report;
  // The redactor is fetched for each report and held for the length of the call. When there is
  // none, the attributes are passed on whole, with no redactions listed.
  if (std::shared_ptr<const attribute::Redactor> r = redactor.GetAttributeRedactor()) {
    attribute::Redaction red = r->RedactAttributes(std::move(attrs));
    report.Attributes = std::move(red.kept);
    report.Redactions = std::move(red.redacted);
  } else {
    report.Attributes = std::move(attrs);
  }
  *out = std::move(report);
}

// The status message a peer would see for err: a bare status its own
// message, a wrapped one the whole text.
std::string statusText(const xerrors::Error& err) {
  auto st = grpcerror::EnsureStatus(err, Code::kUnknown);
  return st ? st->message : std::string();
}

// Gives the two codes that concern the reference itself a WORKLOAD_ prefix and keeps their code.
// Errors with another code, or with no status at all, are returned unchanged.
xerrors::Error mapAttestReferenceErr(const xerrors::Error& err) {
  const xerrors::StatusDetail* st = xerrors::FindStatus(err);
  if (st == nullptr) return err;
  switch (st->code) {
    case Code::kInvalidArgument:
      return xerrors::Statusf(Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: %s", statusText(err));
    case Code::kNotFound:
      return xerrors::Statusf(Code::kNotFound, "WORKLOAD_NOT_FOUND: %s", statusText(err));
    default:
      return err;
  }
}

class kubernetesPodResolver final : public Resolver {
 public:
  kubernetesPodResolver(std::shared_ptr<k8s::ReferenceAttestor> a,
                        std::shared_ptr<const endpoints::AttributeRedactor> r)
      : attestor_(std::move(a)), redactor_(std::move(r)) {}

  std::string TypeURL() const override { return kPodReferenceTypeURL; }
  bool LocalOnly() const override { return true; }

  // Checks the form of the reference without asking the attestor, so whether the pod exists comes
  // out in Resolve.
  xerrors::Error Validate(const google::protobuf::Any& any, ParsedReference* out) const override {
    ::spiffe::broker::KubernetesObjectReference ref;
    if (xerrors::Error err = unpack(any, kPodReferenceTypeURL, &ref)) {
      return xerrors::Statusf(Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: %v", err);
    }
    // Both parts must match exactly: "pods" with an empty group is refused, as the core group has
    // to be spelled out.
    if (ref.type().plural() != "pods" || ref.type().group() != "core") {
      return xerrors::Statusf(Code::kInvalidArgument,
                              "WORKLOAD_REFERENCE_INVALID: unsupported reference type %q/%q, expected pods/core",
                              ref.type().plural(), ref.type().group());
    }
    // This test and the next accept a uid alone, or a name with its namespace. A namespace alone
    // fails here, and a name without a namespace fails below even when a uid is given.
    if (ref.key().name().empty() && ref.uid().empty()) {
      return xerrors::Status(Code::kInvalidArgument,
                             "WORKLOAD_REFERENCE_INVALID: at least one of key or uid must be set");
    }
    if (!ref.key().name().empty() && ref.key().namespace_().empty()) {
      return xerrors::Status(Code::kInvalidArgument,
                             "WORKLOAD_REFERENCE_INVALID: key.namespace is required when key.name is set");
    }
    // The pointer is turned into parsedBase before it becomes void, because as and typeName cast
    // it back to exactly that type.
    auto p = std::make_shared<parsedPodRef>();
    p->ref = k8s::PodReference{.Namespace = ref.key().namespace_(), .Name = ref.key().name(), .UID = ref.uid()};
    *out = std::static_pointer_cast<void>(std::shared_ptr<parsedBase>(std::move(p)));
    return {};
  }

  xerrors::Error Resolve(const xcontext::Context& ctx, const ParsedReference& parsed,
                         attestor::Report* out) const override {
    parsedPodRef* p = as<parsedPodRef>(parsed);
    if (p == nullptr) return unexpected(parsed, true);
    attribute::Attributes attrs;
    if (xerrors::Error err = attestor_->AttestReference(ctx, p->ref, &attrs)) return mapAttestReferenceErr(err);
    const std::string* uid = findAttribute(attrs, "kubernetes.pod.uid");
    // Without a uid there would be nothing to pin or to build a key from, so the pod counts as not
    // found.
    if (uid == nullptr) {
      return xerrors::Status(Code::kNotFound, "WORKLOAD_NOT_FOUND: resolved attributes carry no kubernetes.pod.uid");
    }
    // The first success pins the uid and later ones must repeat it: after "u1" is pinned, an
    // answer of "u2" is refused.
    if (p->pinnedUID.empty()) {
      p->pinnedUID = *uid;
    } else if (*uid != p->pinnedUID) {
      // A replacement pod of the same name is another workload.
      return xerrors::Statusf(Code::kFailedPrecondition, "pod uid %q does not match pinned uid %q", *uid, p->pinnedUID);
    }
    // This has to come last: uid points into attrs, which is moved away here. The pin is thus
    // taken from the unredacted attributes, and a redactor that drops the uid does not disturb it.
    redact(std::move(attrs), *redactor_, out);
    return {};
  }

  // The key is the pinned uid alone, so a reference by name and one by uid share a key once both
  // resolve to the same pod.
  xerrors::Error Key(const ParsedReference& parsed, std::string* out) const override {
    parsedPodRef* p = as<parsedPodRef>(parsed);
    if (p == nullptr) return unexpected(parsed, false);
    if (p->pinnedUID.empty()) return xerrors::New("refresolver: pod reference has not been resolved");
    *out = p->pinnedUID;
    return {};
  }

 private:
  std::shared_ptr<k8s::ReferenceAttestor> attestor_;
  std::shared_ptr<const endpoints::AttributeRedactor> redactor_;
};

class pidResolver final : public Resolver {
 public:
  pidResolver(std::shared_ptr<workloadattestor::WorkloadAttestor> a,
              std::shared_ptr<const endpoints::AttributeRedactor> r, std::shared_ptr<const ProcessPinner> pinner)
      : attestor_(std::move(a)), redactor_(std::move(r)), pinner_(std::move(pinner)) {}

  std::string TypeURL() const override { return kPIDReferenceTypeURL; }
  bool LocalOnly() const override { return true; }

  xerrors::Error Validate(const google::protobuf::Any& any, ParsedReference* out) const override {
    ::spiffe::broker::WorkloadPIDReference ref;
    if (xerrors::Error err = unpack(any, kPIDReferenceTypeURL, &ref)) {
      return xerrors::Statusf(Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: %v", err);
    }
    // An unset pid reads as 0 in protobuf and is refused here along with negative ones.
    if (ref.pid() <= 0) {
      return xerrors::Statusf(Code::kInvalidArgument,
                              "WORKLOAD_REFERENCE_INVALID: pid must be a positive integer, got %d", ref.pid());
    }
    // A broker entitled to process references must still not obtain the
    // agent's own serving identity, through its process id or the id of
    // one of its threads (/proc answers for those too).
    if (isOwnProcess(ref.pid())) {
      return xerrors::Statusf(Code::kPermissionDenied, "WORKLOAD_NOT_ENTITLED: pid %d is the agent's own process",
                              ref.pid());
    }
    auto p = std::make_shared<parsedPIDRef>();
    p->pid = ref.pid();
    *out = std::static_pointer_cast<void>(std::shared_ptr<parsedBase>(std::move(p)));
    return {};
  }

  xerrors::Error Resolve(const xcontext::Context& ctx, const ParsedReference& parsed,
                         attestor::Report* out) const override {
    parsedPIDRef* p = as<parsedPIDRef>(parsed);
    if (p == nullptr) return unexpected(parsed, true);
    // The process is pinned before attestation so that the check afterwards covers the whole time
    // between. A pin taken later could already belong to a process that had reused the id.
    if (xerrors::Error err = pinOrVerifyProcess(*p)) return err;
    attribute::Attributes attrs;
    // Whatever code the attestor's error carries, the caller sees Unauthenticated, with the cause
    // kept in the text.
    if (xerrors::Error err = attestor_->Attest(ctx, static_cast<int>(p->pid), &attrs)) {
      return xerrors::Statusf(Code::kUnauthenticated, "failed to attest pid: %v", err);
    }
    // The id may have been taken by another process while it was attested.
    if (xerrors::Error err = verifyProcessUnchanged(*p)) return err;
    // Runs after the process check, so the pod and container of a process that took over the id
    // are not pinned by mistake.
    if (xerrors::Error err = pinOrVerifyKubernetes(*p, attrs)) return err;
    redact(std::move(attrs), *redactor_, out);
    return {};
  }

  // Joins the pid and the pin's own key: pid 4321 with pin key "k" gives "4321/k". It needs the
  // process pin, not a completed attestation.
  xerrors::Error Key(const ParsedReference& parsed, std::string* out) const override {
    parsedPIDRef* p = as<parsedPIDRef>(parsed);
    if (p == nullptr) return unexpected(parsed, false);
    if (!p->pin) return xerrors::New("refresolver: pid reference has not been resolved");
    *out = core::Sprintf("%d/%s", p->pid, p->pin->Key());
    return {};
  }

 private:
  // The first call takes the pin and later calls verify it. A failed Pin leaves p.pin null, so the
  // next Resolve tries again from the start.
  xerrors::Error pinOrVerifyProcess(parsedPIDRef& p) const {
    if (p.pin) return verifyProcessUnchanged(p);
    std::shared_ptr<const ProcessPin> pin;
    if (xerrors::Error err = pinner_->Pin(p.pid, &pin)) {
      // The pinner joins these sentinels onto its own errors, so they are found with Is; an error
      // with neither becomes Internal.
      if (xerrors::Is(err, ErrPinningUnsupported())) {
        return xerrors::Status(Code::kUnimplemented, "pid references require a platform with process pinning");
      }
      if (xerrors::Is(err, ErrNoSuchProcess())) {
        return xerrors::Statusf(Code::kNotFound, "WORKLOAD_NOT_FOUND: no such process %d", p.pid);
      }
      return xerrors::Statusf(Code::kInternal, "refresolver: could not pin process %d: %v", p.pid, err);
    }
    p.pin = std::move(pin);
    return {};
  }

  // A null pin means the steps of Resolve ran out of order, hence Internal. A process that is gone
  // gives NotFound, and any other failed verification gives FailedPrecondition.
  static xerrors::Error verifyProcessUnchanged(const parsedPIDRef& p) {
    if (!p.pin)
      return xerrors::Statusf(Code::kInternal, "refresolver: process %d was not pinned before attestation", p.pid);
    xerrors::Error err = p.pin->Verify();
    if (!err) return {};
    if (xerrors::Is(err, ErrNoSuchProcess())) {
      return xerrors::Statusf(Code::kNotFound, "WORKLOAD_NOT_FOUND: process %d has exited: %v", p.pid, err);
    }
    return xerrors::Statusf(Code::kFailedPrecondition, "pid %d no longer names the pinned process: %v", p.pid, err);
  }

  // Pins each value when it first appears and compares it afterwards. A missing attribute is
  // skipped, so a process outside Kubernetes passes; the pod resolver, by contrast, requires the
  // uid.
  static xerrors::Error pinOrVerifyKubernetes(parsedPIDRef& p, const attribute::Attributes& attrs) {
    if (const std::string* uid = findAttribute(attrs, "kubernetes.pod.uid")) {
      if (p.pinnedUID.empty()) {
        p.pinnedUID = *uid;
      } else if (*uid != p.pinnedUID) {
        return xerrors::Statusf(Code::kFailedPrecondition, "pod uid %q does not match pinned uid %q for pid %d", *uid,
                                p.pinnedUID, p.pid);
      }
    }
    // Containers of one pod share its uid, so the container name is needed to tell them apart.
    if (const std::string* c = findAttribute(attrs, "kubernetes.container.name")) {
      if (p.pinnedContainer.empty()) {
        p.pinnedContainer = *c;
      } else if (*c != p.pinnedContainer) {
        return xerrors::Statusf(Code::kFailedPrecondition, "container %q does not match pinned container %q for pid %d",
                                *c, p.pinnedContainer, p.pid);
      }
    }
    return {};
  }

  std::shared_ptr<workloadattestor::WorkloadAttestor> attestor_;
  std::shared_ptr<const endpoints::AttributeRedactor> redactor_;
  std::shared_ptr<const ProcessPinner> pinner_;
};

// Adds this package's sentinel while keeping the original error, so the resolver can test for
// ErrNoSuchProcess without knowing peertracker's errors.
xerrors::Error joinExited(const xerrors::Error& err) {
  if (xerrors::Is(err, peertracker::ErrProcessExited())) return xerrors::Join(err, ErrNoSuchProcess());
  return err;
}

class PinnedProcess final : public ProcessPin {
 public:
  explicit PinnedProcess(peertracker::ProcessPin pin) : pin_(std::move(pin)) {}
  std::string Key() const override { return pin_.Key(); }
  xerrors::Error Verify() const override { return joinExited(pin_.Verify()); }

 private:
  peertracker::ProcessPin pin_;
};

// Adapts peertracker to the ProcessPinner interface, so that pidResolver can be given another
// pinner.
class PeertrackerPinner final : public ProcessPinner {
 public:
  xerrors::Error Pin(int64_t pid, std::shared_ptr<const ProcessPin>* out) const override {
    peertracker::ProcessPin pin;
    if (xerrors::Error err = peertracker::NewProcessPin(pid, &pin)) {
      if (xerrors::Is(err, peertracker::ErrUnsupportedPlatform())) return xerrors::Join(err, ErrPinningUnsupported());
      return joinExited(err);
    }
    *out = std::make_shared<PinnedProcess>(std::move(pin));
    return {};
  }
};

}  // namespace

std::shared_ptr<const ProcessPinner> NewProcessPinner() {
  return std::make_shared<PeertrackerPinner>();
}

// Builds the whole table before setting out, so on failure out is left as it was. The resolvers
// must not be null, since each is asked for its type URL.
xerrors::Error Registry::New(std::vector<std::shared_ptr<const Resolver>> resolvers,
                             std::shared_ptr<const Registry>* out) {
  auto reg = std::shared_ptr<Registry>(new Registry());
  for (auto& r : resolvers) {
    const std::string url = r->TypeURL();
    if (url.empty()) {
      return xerrors::Newf("refresolver: resolver %s has an empty TypeURL", core::TypeName(typeid(*r)));
    }
    // emplace does not replace an existing entry; its second result is false when the URL is
    // already taken, which is reported as an error.
    if (!reg->by_type_.emplace(url, r).second) {
      return xerrors::Newf("refresolver: duplicate resolver registration for type URL %q", url);
    }
  }
  *out = std::move(reg);
  return {};
}

// Null when no resolver is registered for the URL; ResolverFor turns that into a status error.
std::shared_ptr<const Resolver> Registry::Lookup(const std::string& type_url) const {
  auto it = by_type_.find(type_url);
  return it == by_type_.end() ? nullptr : it->second;
}

// Refuses a missing reference, an empty type URL and an unknown one with InvalidArgument, each
// with its own message.
xerrors::Error Registry::ResolverFor(const ::spiffe::broker::WorkloadReference* ref,
                                     std::shared_ptr<const Resolver>* out) const {
  if (ref == nullptr || !ref->has_reference()) {
    return xerrors::Status(Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: missing reference");
  }
  const std::string& url = ref->reference().type_url();
  if (url.empty())
    return xerrors::Status(Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: missing reference type URL");
  // The whole URL must match a registered one here, host included, which is stricter than the
  // comparison in unpack.
  auto r = Lookup(url);
  if (!r)
    return xerrors::Statusf(Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: unrecognized reference type %q", url);
  *out = std::move(r);
  return {};
}

// Null dependencies are refused here because Resolve uses both without checking them.
xerrors::Error NewKubernetesPodResolver(std::shared_ptr<k8s::ReferenceAttestor> attestor,
                                        std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                                        std::shared_ptr<const Resolver>* out) {
  if (!attestor) return xerrors::New("refresolver: attestor must not be nil");
  if (!redactor) return xerrors::New("refresolver: redactor must not be nil");
  *out = std::make_shared<kubernetesPodResolver>(std::move(attestor), std::move(redactor));
  return {};
}

// All three dependencies are required, the pinner too, as Resolve pins the process before anything
// else.
xerrors::Error NewPIDResolver(std::shared_ptr<workloadattestor::WorkloadAttestor> attestor,
                              std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                              std::shared_ptr<const ProcessPinner> pinner, std::shared_ptr<const Resolver>* out) {
  if (!attestor) return xerrors::New("refresolver: attestor must not be nil");
  if (!redactor) return xerrors::New("refresolver: redactor must not be nil");
  if (!pinner) return xerrors::New("refresolver: process pinner must not be nil");
  *out = std::make_shared<pidResolver>(std::move(attestor), std::move(redactor), std::move(pinner));
  return {};
}

}  // namespace kelto::refresolver
