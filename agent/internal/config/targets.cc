/*
 * Prepares what the resource sink later commits. Each Decode does its parsing and checks first and
 * leaves the visible effect to the function it stores in *commit: one hands a snapshot to the
 * updater, the other a container to the relay cache. An error return leaves *commit unset.
 */
#include "agent/internal/config/targets.h"

#include "agent/internal/config/decode.h"
#include "agent/internal/crypto/keytype/keytype.h"

namespace kelto::agentconfig {

xerrors::Error Target::Decode(const std::shared_ptr<const resource::Container>& c, std::function<void()>* commit) {
  std::shared_ptr<const Snapshot> snap;
  // A null container is decoded as an empty one, so it takes the same path and the same key type
  // check.
  if (xerrors::Error err = agentconfig::Decode(c ? *c : resource::Container{}, &snap); err) return err;
  keytype::KeyType kt;
  if (xerrors::Error err = keytype::FromString(snap->X509SVIDKeyType, &kt); err) {
    log_.Warn(xcontext::Context(), "Rejecting config snapshot: unsupported x509 SVID key type", {xlog::Err(err)});
    return err;
  }
  *commit = [this, snap] { updater_.Update(*snap); };
  return xerrors::Error();
}

xerrors::Error RelayTarget::Decode(const std::shared_ptr<const resource::Container>& c, std::function<void()>* commit) {
  bool relay = false;
  if (c) {
    for (const auto& md : c->resources) relay = relay || md.kind == "workloadconfig";
  }
  // Past this test c cannot be null, since only a resource found in it sets relay. The empty
  // commit leaves the cache's earlier source in place.
  if (!relay) {
    *commit = [] {};
    return xerrors::Error();
  }
  // The same resource list and chunk map, the agent's own configuration
  // included: subscribers see the bytes the central service sent.
  std::shared_ptr<resource::Container> copy = c->ShallowClone();
  *commit = [this, copy] {
    log_.Debug(xcontext::Context(), "relaying workload config to unix socket subscribers");
    cache_->SetSource(copy);
  };
  return xerrors::Error();
}

}  // namespace kelto::agentconfig
