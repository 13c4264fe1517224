// The kubelet's pod list: the few pod fields the Kubernetes attestor reads,
// and a decoder that takes the list's JSON piece by piece as it arrives and
// keeps only one pod's text at a time, so memory does not grow with the
// node's pod count.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xerrors/errors.h"

namespace kelto::k8s {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

struct OwnerReference {
  std::string Kind;
  std::string Name;
  std::string UID;
};

struct ContainerStatus {
  std::string Name;
  bool Ready = false;
  std::string Image;
  std::string ImageID;
  // A URL: the runtime's name, "://", the container ID.
  std::string ContainerID;
  bool Running = false;  // its state holds "running"
};

struct Pod {
  std::string Name;
  std::string Namespace;
  std::string UID;
  StringPairs Labels;       // in document order
  StringPairs Annotations;  // in document order
  std::vector<OwnerReference> OwnerReferences;
  std::string ServiceAccountName;
  std::string NodeName;
  std::string Phase;
  std::vector<ContainerStatus> ContainerStatuses;
  std::vector<ContainerStatus> InitContainerStatuses;
  std::vector<ContainerStatus> EphemeralContainerStatuses;
};

// Never changed once decoded: shared by every attestation that reads it.
using PodList = std::vector<Pod>;

// Decodes one pod object.
xerrors::Error DecodePod(std::string_view json, Pod* out);

// Decodes a pod list fed in pieces. Pods that finished (phase "Succeeded" or
// "Failed") with no container still running are dropped; members other than
// "items" are skipped. Errors are final.
class PodListDecoder {
 public:
  // A single pod, or any other member's value, larger than this fails.
  static constexpr size_t kMaxElementBytes = 16 << 20;

  xerrors::Error Feed(std::string_view chunk);
  // After the last piece: the list, or the error of a list that ended early.
  xerrors::Error Finish(PodList* out);

 private:
  enum class State {
    kStart,
    kKeyOrEnd,
    kKey,
    kColon,
    kValue,
    kCommaOrEnd,
    kItemsStart,
    kItemOrEnd,
    kItemCommaOrEnd,
    kDone
  };
  xerrors::Error Step(bool* progressed);
  // Scans a whole JSON value from pos_ on: *end is where it ends, left
  // empty when it needs more input.
  xerrors::Error ScanValue(std::optional<size_t>* end);

  State state_ = State::kStart;
  std::string buf_;
  size_t pos_ = 0;
  std::string key_;
  bool first_ = true;
  // Resumable scan of the current value.
  size_t scan_off_ = 0;
  int scan_depth_ = 0;
  bool scan_in_str_ = false;
  bool scan_scalar_ = false;
  xerrors::Error err_;
  PodList pods_;
};

// A whole body at once.
xerrors::Error DecodePodList(std::string_view body, PodList* out);

}  // namespace kelto::k8s
