// Trace and span identifiers, the "traceparent" text that carries them
// between processes, the forwarded client addresses that are trusted enough to
// log, and the identifiers an HTTP request carries in its context.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::tracing {

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string GenerateTraceID();
// 16 lower-case hexadecimal digits from 8 random bytes.
std::string GenerateSpanID();

// length hexadecimal digits from length/2 bytes of the system's
// cryptographic random source, high nibble first. Fails with "length cannot
// be 0" and "length must be a multiple of 2".
xerrors::Error RandomHexString(size_t length, std::string* out);

// The two identifiers read from a "traceparent" value, exactly as written.
struct TraceIDs {
  std::string span_id;
  std::string trace_id;
  friend bool operator==(const TraceIDs&, const TraceIDs&) = default;
};

// Reads "version-traceid-spanid-flags": exactly four parts of 2, 32, 16 and
// 2 hexadecimal digits (either case). Version and flags are not judged
// further, and an all-zero trace identifier is accepted.
std::optional<TraceIDs> Parse(std::string_view traceparent);

// The identifiers of the first non-empty value that Parse accepts.
std::optional<TraceIDs> ExtractLogFields(std::span<const std::string_view> values);
std::optional<TraceIDs> ExtractLogFields(const std::vector<std::string>& values);

// "00-<trace>-<span>-01".
std::string BuildTraceparent(std::string_view trace_id, std::string_view span_id);

// True when the whole text is one IPv4 address in dotted-decimal form or one
// IPv6 address in a standard textual form (IPv4-mapped forms included); a
// port, a zone, blanks or a list are refused.
bool IsValidIP(std::string_view s);

inline constexpr std::string_view kForwardedForKey = "x-forwarded-for";

// The "x-forwarded-for" values of a metadata multimap (any container of
// key/value pairs whose parts have data() and size(), such as
// std::multimap<std::string, std::string> or gRPC's string_ref multimap), in
// their order, keeping the values that are each one valid address. A value
// holding a comma-separated chain is dropped whole.
template <class Metadata>
std::vector<std::string> ValidatedIPAddresses(const Metadata& md) {
  std::vector<std::string> out;
  for (const auto& kv : md) {
    std::string_view key(kv.first.data(), kv.first.size());
    if (key != kForwardedForKey) continue;
    std::string_view value(kv.second.data(), kv.second.size());
    if (IsValidIP(value)) out.emplace_back(value);
  }
  return out;
}

// Identifiers of an HTTP request, stored in its context and written by the
// context logger as "span_id" and "trace_id". Only the request-context
// wrapper of the HTTP servers stores them.
inline const xcontext::Key<std::string> kSpanIDContextKey{"span_id"};
inline const xcontext::Key<std::string> kTraceIDContextKey{"trace_id"};

// The identifiers of a request from its "Traceparent" header (its first
// value, or nothing when absent): the header's own span and trace
// identifiers, kept as written, when Parse accepts it; otherwise two new
// random ones.
TraceIDs RequestIdentifiers(std::optional<std::string_view> traceparent_header);

// ctx with "span_id" and then "trace_id" stored.
xcontext::Context WithRequestIdentifiers(const xcontext::Context& ctx, const TraceIDs& ids);

// Both steps, for the request-context wrapper of an HTTP server.
inline xcontext::Context WithRequestContext(const xcontext::Context& ctx,
                                            std::optional<std::string_view> traceparent_header) {
  return WithRequestIdentifiers(ctx, RequestIdentifiers(traceparent_header));
}

}  // namespace kelto::tracing
