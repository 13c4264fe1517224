// gRPC metadata as the middleware and handlers see it, and where a call's
// context keeps it.
//
// A served call's context carries the caller's metadata ("incoming"); a
// context used for an outgoing call may carry metadata to send ("outgoing").
// Both are immutable once stored: interceptors that change metadata store a
// changed copy in a new context, so calls that share a parent context never
// see each other's changes.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xcontext/context.h"

namespace kelto::grpcruntime {

// Key/value pairs in the order received or added. Keys are lower case; a key
// may appear several times. Values of "-bin" keys are raw bytes.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Every value of key, in order.
  std::vector<std::string_view> Get(std::string_view key) const;
  // The first value of key, or nothing.
  std::optional<std::string_view> First(std::string_view key) const;
  bool Has(std::string_view key) const { return First(key).has_value(); }
  // Adds one value after the existing ones.
  void Append(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  // Replaces every value of key with this one value.
  void Set(std::string_view key, std::string value);
  void Delete(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<Entry> entries_;
};

// The metadata of the call being served, or null outside a served call.
const Metadata* IncomingMetadata(const xcontext::Context& ctx);
xcontext::Context WithIncomingMetadata(const xcontext::Context& ctx, Metadata md);

// Metadata to send with calls made with this context, or null.
const Metadata* OutgoingMetadata(const xcontext::Context& ctx);
// Replaces the outgoing metadata.
xcontext::Context WithOutgoingMetadata(const xcontext::Context& ctx, Metadata md);
// A context whose outgoing metadata is the current one (if any) followed by
// these pairs: AppendToOutgoingContext(ctx, {{"authorization", token}}).
xcontext::Context AppendToOutgoingContext(const xcontext::Context& ctx, std::initializer_list<Metadata::Entry> kv);

// The "x-forwarded-for" values of the incoming metadata that are each one
// valid IP address (tracing::ValidatedIPAddresses); empty when the context
// carries no incoming metadata.
std::vector<std::string> ValidatedIPAddressesFromCtx(const xcontext::Context& ctx);

// The caller of a served call, as far as logging needs it. Stored in the
// call's context by the server glue; a client call made from a handler with
// the handler's context sees the served caller.
struct PeerInfo {
  // "127.0.0.1:5000", "[::1]:5000", or the socket path of a Unix-domain
  // peer (often empty: clients rarely bind their end).
  std::string address;
  // The SPIFFE ID of the peer's X.509 certificate (mutual TLS only).
  std::optional<std::string> spiffe_id;
};
const PeerInfo* PeerFromContext(const xcontext::Context& ctx);
xcontext::Context WithPeer(const xcontext::Context& ctx, PeerInfo peer);

}  // namespace kelto::grpcruntime
