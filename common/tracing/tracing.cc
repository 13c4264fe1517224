#include "common/tracing/tracing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kelto::tracing {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Fills buf from the kernel's random source. getrandom blocks only until the
// pool is initialised at boot and does not fail for small requests after.
void FillRandom(uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: identifiers could collide
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsEvenHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// The lengths asked for here are even and non-zero, so this cannot fail.
std::string RandomHex(size_t length) {
  std::string out;
  (void)RandomHexString(length, &out);
  return out;
}

}  // namespace

xerrors::Error RandomHexString(size_t length, std::string* out) {
  if (length == 0) return xerrors::New("length cannot be 0");
  if (length % 2 != 0) return xerrors::New("length must be a multiple of 2");
  std::string bytes(length / 2, '\0');
  FillRandom(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  out->assign(length, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    (*out)[2 * i] = kHex[b >> 4];
    (*out)[2 * i + 1] = kHex[b & 0xf];
  }
  return {};
}

std::string GenerateTraceID() {
  return RandomHex(32);
}
std::string GenerateSpanID() {
  return RandomHex(16);
}

std::optional<TraceIDs> Parse(std::string_view value) {
  std::string_view parts[4];
  size_t n = 0;
  size_t start = 0;
  while (true) {
    size_t dash = value.find('-', start);
    if (n == 4) return std::nullopt;  // a fifth part
    parts[n++] = value.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (n != 4) return std::nullopt;
  static constexpr size_t kLens[4] = {2, 32, 16, 2};
  for (size_t i = 0; i < 4; ++i) {
    if (!IsEvenHex(parts[i]) || parts[i].size() != kLens[i]) return std::nullopt;
  }
  return TraceIDs{std::string(parts[2]), std::string(parts[1])};
}

std::optional<TraceIDs> ExtractLogFields(std::span<const std::string_view> values) {
  for (std::string_view v : values) {
    if (v.empty()) continue;
    if (auto ids = Parse(v)) return ids;
  }
  return std::nullopt;
}

std::optional<TraceIDs> ExtractLogFields(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (v.empty()) continue;
    if (auto ids = Parse(v)) return ids;
  }
  return std::nullopt;
}

std::string BuildTraceparent(std::string_view trace_id, std::string_view span_id) {
  std::string out = "00-";
  out.append(trace_id);
  out.push_back('-');
  out.append(span_id);
  out.append("-01");
  return out;
}

bool IsValidIP(std::string_view s) {
  // Longest IPv6 text form: 45 characters.
  if (s.empty() || s.size() > 45) return false;
  // inet_pton reads up to the first NUL: an address followed by a NUL and
  // anything else would pass as the address alone.
  if (s.find('\0') != std::string_view::npos) return false;
  char buf[46];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, buf, addr) == 1 || ::inet_pton(AF_INET6, buf, addr) == 1;
}

TraceIDs RequestIdentifiers(std::optional<std::string_view> traceparent_header) {
  if (traceparent_header) {
    if (auto ids = Parse(*traceparent_header)) return *ids;
  }
  return TraceIDs{GenerateSpanID(), GenerateTraceID()};
}

xcontext::Context WithRequestIdentifiers(const xcontext::Context& ctx, const TraceIDs& ids) {
  xcontext::Context c = xcontext::WithValue(ctx, kSpanIDContextKey, ids.span_id);
  return xcontext::WithValue(c, kTraceIDContextKey, ids.trace_id);
}

}  // namespace kelto::tracing
