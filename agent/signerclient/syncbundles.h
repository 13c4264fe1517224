// The bundle sync client: one SyncTrustBundles stream per call. It tells the
// central service which bundles the agent holds, by their hashes, and turns
// the responses into bundle-sync events for the refresher.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "agent/signerclient/session.h"
#include "agent/internal/bundlerefresher/refresher.h"
#include "common/spiffe/bundle.h"
#include "common/xlog/logger.h"

namespace com::kelto::agent::v1::agent {
class Bundle;
}

namespace kelto::signerclient {

class SyncBundlesClient final : public bundlerefresher::Signer {
 public:
  SyncBundlesClient(WithSessionFunc session_client, xlog::ContextLogger log)
      : session_client_(std::move(session_client)), log_(std::move(log)) {}

  // Runs one stream through WithSession and hands each batch (the messages up
  // to the first one without more_init) to on_event, on this thread, before
  // reading on. The end of the stream, Unavailable and Canceled end it with
  // success; other failures with "opening SyncTrustBundles stream" or
  // "receiving SyncTrustBundles response" wrapping the cause (a batch that
  // cannot be converted: "parsing bundle proto: %w" or "parsing bundle trust
  // domain name"). When WithSession runs the stream again, the second run
  // starts from known again; events already delivered stand.
  xerrors::Error SyncBundles(const xcontext::Context& ctx, const bundlerefresher::Hashes& known,
                             const bundlerefresher::EventCallback& on_event) override;

 private:
  const WithSessionFunc session_client_;
  const xlog::ContextLogger log_;
};

std::shared_ptr<SyncBundlesClient> NewSyncBundlesClient(WithSessionFunc session_client, xlog::ContextLogger log);

// The tainted key-set identifiers of one trust domain.
using KeySetIDs = std::set<std::string>;

// The SPIFFE bundle of a wire bundle (null counts as an empty one):
//  - the trust domain from trust_domain_name ("failed to parse bundle trust
//    domain" wrapping the cause);
//  - the sequence number and the refresh hint (seconds) when not zero;
//  - every X.509 authority's DER certificate ("failed to parse bundle
//    certificate" wrapping the cause);
//  - every JWT and WIT authority: a key ID is required ("JWT authority missing
//    key ID", "WIT authority missing key ID"), the key is PKIX DER ("failed to
//    parse JWT authority public key", ... wrapping the cause), and added under
//    its ID ("failed to add JWT authority to bundle", ... wrapping the cause).
// The authorities' tainted flags are not read.
xerrors::Error BundleFromProto(const ::com::kelto::agent::v1::agent::Bundle* in, spiffe::Bundle* out);

// The set of a bundle's tainted key-set identifiers.
KeySetIDs TaintedKeySetIDsFromProto(const ::com::kelto::agent::v1::agent::Bundle& in);

}  // namespace kelto::signerclient
