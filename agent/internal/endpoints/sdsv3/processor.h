// The per-stream logic of secret discovery, apart from how requests arrive
// and responses leave: which secrets the peer wants, which credential streams
// must be open for them, what changed, and what must be sent. A driver feeds
// it requests and update items one at a time and sends what it returns, so
// the same logic serves the state-of-the-world and the incremental stream,
// whatever waits for the events.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/endpoints/sdsv3/resources.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"

namespace kelto::sdsv3 {

inline constexpr std::string_view kWildcard = "*";

using ResourceMap = std::map<std::string, envoy::service::discovery::v3::Resource, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// Bounds on the subscriptions of one stream, far above what a proxy asks
// for (a few secret names): past any of them the stream ends with
// InvalidArgument. The bytes count each name's length plus
// kSubscriptionOverhead, about what holding a name costs.
inline constexpr size_t kMaxSubscribedNames = 4096;
inline constexpr size_t kMaxResourceNameLength = 2048;
inline constexpr size_t kMaxSubscriptionBytes = 1024 * 1024;
inline constexpr size_t kSubscriptionOverhead = 64;

// What one evaluation found.
struct Result {
  ResourceMap all;                  // every wanted resource available now
  ResourceMap need;                 // wanted and not sent in its current version
  std::vector<std::string> remove;  // sent before, now gone or unwanted
};

// One response to send: the result with its nonce and version text.
struct Outgoing {
  std::string nonce;
  std::string version;
  Result result;
};

// 8 lower-case hex digits from the cryptographic random source.
xerrors::Error NextNonce(std::string* out);

// A request of either stream kind, as the processor reads it.
struct RequestView {
  std::string_view type_url;
  std::string_view response_nonce;
  // Applies the request to the subscription set.
  std::function<void(NameSet&)> update_subs;
  // Incremental requests: the names it subscribes. Their changes apply
  // whatever the response nonce, and a subscribed name is answered even
  // when its version did not change.
  bool incremental = false;
  std::vector<std::string> subscribed;
};

class StreamProcessor {
 public:
  enum class Holder { kTLSCertificate, kValidationContext };
  // Opens (true) or closes (false) a holder's update stream. Closing drops
  // what the holder built, so a later subscription never gets a value from
  // before; the driver then stops delivering its items.
  using SetOpen = std::function<void(Holder, bool open)>;

  StreamProcessor(xlog::ContextLogger log, bool legacy_validation, SetOpen set_open);

  // An error ends the stream with it.
  xerrors::Error OnRequest(const xcontext::Context& ctx, const RequestView& req);
  xerrors::Error OnTLSItem(const xcontext::Context& ctx,
                           const updatestream::UpdateOrErr<credrecords::X509SVIDUpdate>& item);
  xerrors::Error OnValidationItem(const xcontext::Context& ctx,
                                  const updatestream::UpdateOrErr<credrecords::X509BundlesUpdate>& item);

  // What to send after a change, if anything. Call Sent once it went out.
  xerrors::Error Evaluate(const xcontext::Context& ctx, std::optional<Outgoing>* out);
  void Sent(const Outgoing& o);

  // The holders the processor wants open now.
  bool IsOpen(Holder h) const { return h == Holder::kTLSCertificate ? tls_open_ : vc_open_; }
  // Closes what is open (the stream is ending).
  void CloseAll();

 private:
  const NameSet& Wanted() const;
  void EnsureOpen(Holder h, bool wanted);

  xlog::ContextLogger log_;
  bool legacy_;
  SetOpen set_open_;
  NameSet subs_;
  bool use_default_ = true;
  bool tls_open_ = false;
  bool vc_open_ = false;
  Resources tls_resources_;
  // The key and chain tls_resources_ was built from.
  pemutil::KeyPtr built_key_;
  std::shared_ptr<const std::string> built_key_der_;
  std::vector<pemutil::CertPtr> built_chain_;
  // Shared with every other stream given the same bundles.
  std::shared_ptr<const Resources> vc_resources_;
  // What the peer was sent: each name with its version, all the
  // comparison needs.
  std::map<std::string, std::string, std::less<>> sent_;
  std::string last_nonce_;
  uint64_t version_ = 1;
};

}  // namespace kelto::sdsv3
