// Carries one Kerberos message to a realm's KDCs and its reply back, never
// waiting past the caller's context: the library's own send loop has fixed
// per-KDC waits and blocking host name lookups that no deadline reaches.
// The library keeps everything above the exchange (preauthentication,
// referrals, its own retries); this only moves bytes.
//
//   std::string reply;
//   krb5_error_code code = SendToKdc(kctx, profile, clock, ctx, realm, msg, &reply);
//   if (code == kLeaveToLibrary) ... let the library send it
#pragma once

#include <krb5/krb5.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/loginattestor/kerberos/profile.h"
#include "common/clock/clock.h"
#include "common/xcontext/context.h"

namespace kelto::kerberos {

// Not an error: the realm's KDCs are reached in a way this transport does
// not speak (an HTTPS KDC proxy), and the library should send the message.
inline constexpr krb5_error_code kLeaveToLibrary = -1;

// Whether the call is over: ended, or past a deadline whose timer has not
// fired yet.
bool CallEnded(const xcontext::Context& ctx);

// Longest TCP reply accepted: its length prefix comes from the network.
inline constexpr size_t kMaxKdcReply = size_t{1} << 20;

// One KDC as the configuration names it.
struct KdcEntry {
  enum class Proto { kAny, kUdp, kTcp };
  std::string host;
  std::string port;
  Proto proto = Proto::kAny;
};

// Parses a [realms] kdc value: "[udp/|tcp/]host[:port]", an IPv6 address
// bare or in brackets; the default port is 88. False for text that is no
// host ("" or a bad port).
bool ParseKdcEntry(std::string_view text, KdcEntry* out);

// The realm's KDCs, in order: the profile's kdc entries, else (when
// dns_lookup_kdc is on) the _kerberos._udp and _kerberos._tcp SRV records.
// 0, kLeaveToLibrary when an entry is a URL, KRB5_REALM_UNKNOWN when the
// realm has no KDC, or the context's end (ETIMEDOUT).
krb5_error_code LocateKdcs(const Profile& profile, const xcontext::Context& ctx, std::string_view realm,
                           std::vector<KdcEntry>* out);

// The SRV records of a DNS answer as KDCs of `proto`, ordered by priority,
// then heavier first; a target of "." (no service) is left out, and so is
// whatever does not parse.
void ParseSrvAnswer(const unsigned char* answer, int len, KdcEntry::Proto proto, std::vector<KdcEntry>* out);

struct KdcSendOptions {
  // Rounds over the KDCs; a round waits `first_wait` for each KDC, twice as
  // long as the round before.
  int passes = 3;
  clock::Duration first_wait = std::chrono::seconds(1);
};

// Sends `message` to the KDCs in order and returns the first reply: 0 with
// *reply set, KRB5_KDC_UNREACH when every KDC failed or was silent for all
// passes, ETIMEDOUT when ctx ended first, or LocateKdcs's failure.
krb5_error_code SendToKdc(krb5_context kctx, const Profile& profile, const clock::Clock& clock,
                          const xcontext::Context& ctx, std::string_view realm, std::string_view message,
                          std::string* reply, const KdcSendOptions& options = {});

}  // namespace kelto::kerberos
