// The two kinds of workload reference a broker may send (a Kubernetes pod, a
// process id), the registry that picks a resolver by the reference's type
// URL, and the process pins that keep a process-id subscription on the
// process it first named.
//
// Errors about the reference itself carry "WORKLOAD_REFERENCE_INVALID: "
// (InvalidArgument) and those about a missing workload "WORKLOAD_NOT_FOUND: "
// (NotFound), so a broker can tell them apart from attestation failures.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/brokerendpoint/refresolver/resolver.h"
#include "agent/internal/endpoints/attributeredactor.h"
#include "agent/internal/workloadattestor/attestor.h"
#include "agent/internal/workloadattestor/k8s/k8s.h"

namespace spiffe::broker {
class WorkloadReference;
}

namespace kelto::refresolver {

inline constexpr const char* kPodReferenceTypeURL = "type.googleapis.com/spiffe.broker.KubernetesObjectReference";
inline constexpr const char* kPIDReferenceTypeURL = "type.googleapis.com/spiffe.broker.WorkloadPIDReference";

// Sentinels, matched through wrapping and joins.
const xerrors::Error& ErrNoSuchProcess();       // "no such process"
const xerrors::Error& ErrPinningUnsupported();  // "process pinning is unsupported on this platform"

class Registry {
 public:
  // Fails on a resolver without a type URL or a second one for a type URL.
  static xerrors::Error New(std::vector<std::shared_ptr<const Resolver>> resolvers,
                            std::shared_ptr<const Registry>* out);

  std::shared_ptr<const Resolver> Lookup(const std::string& type_url) const;
  // The resolver for the reference's Any, or an InvalidArgument status.
  xerrors::Error ResolverFor(const ::spiffe::broker::WorkloadReference* ref,
                             std::shared_ptr<const Resolver>* out) const;

 private:
  std::map<std::string, std::shared_ptr<const Resolver>> by_type_;
};

// One process, named by id and pinned by its start time.
class ProcessPin {
 public:
  virtual ~ProcessPin() = default;
  virtual std::string Key() const = 0;
  // Nothing while the pinned process is still the one behind the id.
  virtual xerrors::Error Verify() const = 0;
};

class ProcessPinner {
 public:
  virtual ~ProcessPinner() = default;
  virtual xerrors::Error Pin(int64_t pid, std::shared_ptr<const ProcessPin>* out) const = 0;
};

// Pins through /proc; a vanished process matches ErrNoSuchProcess.
std::shared_ptr<const ProcessPinner> NewProcessPinner();

xerrors::Error NewKubernetesPodResolver(std::shared_ptr<k8s::ReferenceAttestor> attestor,
                                        std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                                        std::shared_ptr<const Resolver>* out);
xerrors::Error NewPIDResolver(std::shared_ptr<workloadattestor::WorkloadAttestor> attestor,
                              std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                              std::shared_ptr<const ProcessPinner> pinner, std::shared_ptr<const Resolver>* out);

}  // namespace kelto::refresolver
