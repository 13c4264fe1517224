/*
 * Stores metadata and peer details in contexts and looks them up again. Incoming metadata,
 * outgoing metadata and the peer each have their own key, so setting one leaves the others alone.
 * Values are held through shared pointers to const, and changing metadata means building a new
 * Metadata and deriving a new context from it.
 */
#include "common/grpcruntime/metadata.h"

#include <algorithm>

#include "common/tracing/tracing.h"

namespace kelto::grpcruntime {
namespace {

const xcontext::Key<std::shared_ptr<const Metadata>> kIncomingKey{"grpc-incoming-metadata"};
const xcontext::Key<std::shared_ptr<const Metadata>> kOutgoingKey{"grpc-outgoing-metadata"};
const xcontext::Key<std::shared_ptr<const PeerInfo>> kPeerKey{"grpc-peer"};

const Metadata* Find(const xcontext::Context& ctx, const xcontext::Key<std::shared_ptr<const Metadata>>& key) {
  const auto* p = ctx.Value(key);
  // Null when the key was not set. Otherwise the pointer refers to an object owned by the
  // context's shared pointer, so it must not outlive the contexts that hold it.
  return p ? p->get() : nullptr;
}

}  // namespace

std::vector<std::string_view> Metadata::Get(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    // The match is exact, so a key with capitals does not find a lower-case entry. The views point
    // into entries_ and go stale once it is modified.
    if (k == key) out.emplace_back(v);
  }
  return out;
}

std::optional<std::string_view> Metadata::First(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

void Metadata::Set(std::string_view key, std::string value) {
  // The new value lands at the end, not in the old position: Set("a", "3") on a=1, b=2 gives b=2,
  // a=3. The key must not be a view into these entries, as it is read again after the delete.
  Delete(key);
  entries_.emplace_back(std::string(key), std::move(value));
}

void Metadata::Delete(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

const Metadata* IncomingMetadata(const xcontext::Context& ctx) {
  return Find(ctx, kIncomingKey);
}

xcontext::Context WithIncomingMetadata(const xcontext::Context& ctx, Metadata md) {
  return xcontext::WithValue(ctx, kIncomingKey,
                             std::shared_ptr<const Metadata>(std::make_shared<Metadata>(std::move(md))));
}

const Metadata* OutgoingMetadata(const xcontext::Context& ctx) {
  return Find(ctx, kOutgoingKey);
}

xcontext::Context WithOutgoingMetadata(const xcontext::Context& ctx, Metadata md) {
  return xcontext::WithValue(ctx, kOutgoingKey,
                             std::shared_ptr<const Metadata>(std::make_shared<Metadata>(std::move(md))));
}

xcontext::Context AppendToOutgoingContext(const xcontext::Context& ctx, std::initializer_list<Metadata::Entry> kv) {
  Metadata md;
  // Works on a copy, so ctx keeps its own metadata. Repeated keys are kept: appending a=2 to a=1
  // sends both, and First still returns "1".
  if (const Metadata* cur = OutgoingMetadata(ctx)) md = *cur;
  for (const auto& e : kv) md.Append(e.first, e.second);
  return WithOutgoingMetadata(ctx, std::move(md));
}

std::vector<std::string> ValidatedIPAddressesFromCtx(const xcontext::Context& ctx) {
  const Metadata* md = IncomingMetadata(ctx);
  if (!md) return {};
  return tracing::ValidatedIPAddresses(md->entries());
}

const PeerInfo* PeerFromContext(const xcontext::Context& ctx) {
  // Repeats the lookup in Find, whose key type admits metadata only.
  const auto* p = ctx.Value(kPeerKey);
  return p ? p->get() : nullptr;
}

xcontext::Context WithPeer(const xcontext::Context& ctx, PeerInfo peer) {
  return xcontext::WithValue(ctx, kPeerKey,
                             std::shared_ptr<const PeerInfo>(std::make_shared<PeerInfo>(std::move(peer))));
}

}  // namespace kelto::grpcruntime
