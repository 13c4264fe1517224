// The Kerberos AP-REQ (RFC 4120 §5.5.1) the "kerberos" agent attestor
// sends, encoded here rather than by the library: the answer's authenticator
// carries the server nonce raw under checksum type -138, which the library's
// request helper cannot produce (it always computes a real checksum).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/xerrors/errors.h"

struct _krb5_context;
struct _krb5_keyblock;

namespace kelto::krb5apreq {

// Carries the nonce itself, unhashed and unkeyed; no registered algorithm.
inline constexpr int32_t kNonceChecksumType = -138;

struct PrincipalName {
  int32_t type = 1;  // KRB_NT_PRINCIPAL
  std::vector<std::string> components;
};

// The DER AP-REQ: ap-options all clear, the ticket as the KDC issued it, and
// a fresh authenticator (now, to the microsecond, random sequence
// number below 2^30, no subkey) encrypted with the session key under key
// usage 11. With a nonce, the authenticator's checksum is {-138, nonce}.
xerrors::Error BuildAPReq(_krb5_context* ctx, std::string_view ticket_der, const _krb5_keyblock& session_key,
                          const PrincipalName& cname, std::string_view crealm, const std::string* nonce,
                          clock::TimePoint now, std::string* out);

}  // namespace kelto::krb5apreq
