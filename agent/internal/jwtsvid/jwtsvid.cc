/*
 * Validates a JWT-SVID and returns its SPIFFE ID and claims. ValidateToken parses the token, reads
 * the subject from claims not yet verified, uses its trust domain to get a bundle and the key id
 * to pick the key, then verifies the signature. Only after that does ValidateClaims judge audience
 * and times. The order matters, because the subject proves nothing until the signature matches a
 * key of the trust domain it names. The output is filled in last, so a failure leaves it
 * untouched.
 */
#include "agent/internal/jwtsvid/jwtsvid.h"

#include <cmath>
#include <memory>
#include <utility>
#include <nlohmann/json.hpp>

#include "common/core/format.h"
#include "common/core/truncate.h"
#include "agent/internal/jwtverify/jwtverify.h"

namespace kelto::jwtsvid {
namespace {

using json = nlohmann::json;
constexpr auto kLeeway = std::chrono::seconds(60);

// An audience mismatch keeps its own text but matches the sentinel.
xerrors::Error InvalidAudience(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  return xerrors::Builder::Make(core::Sprintf("expected audience in %q (audience=%q)", expected, got),
                                {ErrInvalidAudience()}, false, true, std::source_location::current());
}

// The claims come from whoever presents the token: nesting is bounded.
bool ParseClaims(const std::string& payload, json* out) {
  // The 64th nested container still passes and the 65th sets too_deep. The flag is never cleared,
  // so closing brackets cannot undo it.
  size_t depth = 0;
  bool too_deep = false;
  *out = json::parse(
      payload,
      [&](int, json::parse_event_t ev, json&) {
        if (ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) {
          if (++depth > 64) too_deep = true;
        } else if (ev == json::parse_event_t::object_end || ev == json::parse_event_t::array_end) {
          --depth;
        }
        return !too_deep;
      },
      false);
  // With exceptions off, malformed text gives a discarded value, which is not an object, so this
  // test covers it along with lists and scalars.
  return !too_deep && out->is_object();
}

// A NumericDate claim in whole seconds, when present and numeric.
xerrors::Error NumericDate(const json& claims, const char* name, std::optional<double>* out) {
  auto it = claims.find(name);
  // An absent or null claim leaves out unset without an error; the caller decides which ones are
  // required.
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_number() || !std::isfinite(it->get<double>())) return xerrors::Newf("claim %q is not a number", name);
  *out = it->get<double>();
  return {};
}

xerrors::Error ValidateClaims(const json& claims, const std::vector<std::string>& expected,
                              std::chrono::system_clock::time_point now) {
  std::vector<std::string> aud;
  // An absent or null audience leaves the list empty, which then fails the match below, while one
  // element that is not a string refuses the whole list.
  if (auto it = claims.find("aud"); it != claims.end()) {
    if (it->is_string()) {
      aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const json& a : *it) {
        if (!a.is_string()) return xerrors::Wrap(xerrors::New("audience is not a list of texts"), "validating claims");
        aud.push_back(a.get<std::string>());
      }
    } else if (!it->is_null()) {
      return xerrors::Wrap(xerrors::New("audience is not a list of texts"), "validating claims");
    }
  }
  bool match = false;
  // One exact, case-sensitive match is enough. An empty expected list matches nothing, so the
  // token is refused.
  for (const std::string& e : expected) {
    for (const std::string& a : aud) match = match || a == e;
  }
  if (!match) return InvalidAudience(expected, aud);

  std::optional<double> exp, nbf, iat;
  for (auto [name, out] : {std::pair{"exp", &exp}, std::pair{"nbf", &nbf}, std::pair{"iat", &iat}}) {
    if (auto err = NumericDate(claims, name, out)) return xerrors::Wrap(err, "validating claims");
  }
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double leeway = std::chrono::duration<double>(kLeeway).count();
  // The leeway widens the window at both ends: with nbf 1000 and exp 2000, these two checks pass
  // from 940 to 2060 inclusive.
  if (nbf && t + leeway < *nbf) return xerrors::Wrap(xerrors::New("token not valid yet"), "validating claims");
  // A JWT-SVID must expire: a token without "exp" would be good for ever.
  if (!exp) return xerrors::Wrap(xerrors::New("token has no expiry"), "validating claims");
  if (t - leeway > *exp) return ErrTokenExpired();
  if (iat && t + leeway < *iat) return xerrors::Wrap(xerrors::New("token issued in the future"), "validating claims");
  return xerrors::Error();
}

}  // namespace

// Both sentinels are function-local statics, built once on first use, so other static initialisers
// can call these functions too.
const xerrors::Error& ErrTokenExpired() {
  static const xerrors::Error e = xerrors::Sentinel("token has expired");
  return e;
}

const xerrors::Error& ErrInvalidAudience() {
  static const xerrors::Error e = xerrors::Sentinel("invalid audience");
  return e;
}

JWTBundleSource JWTBundleSourceOf(std::shared_ptr<const spiffe::JWTBundleSet> set) {
  // The closure shares ownership of the set. A null set yields no bundle, which ValidateToken
  // reports as no keys found.
  return [set = std::move(set)](const spiffe::TrustDomain& td) -> std::shared_ptr<const spiffe::JWTBundle> {
    return set ? set->Get(td) : nullptr;
  };
}

xerrors::Error ValidateToken(const xcontext::Context&, const clock::Clock& clk, std::string_view token,
                             const JWTBundleSource& bundles, const std::vector<std::string>& audiences,
                             Validated* out) {
  jwtverify::Token t;
  if (xerrors::Error err = jwtverify::ParseSigned(token, kAllowedAlgorithms, &t); err) {
    return xerrors::Wrap(err, "unable to parse JWT token");
  }
  // The compact form carries exactly one signature.
  if (t.kid.empty()) return xerrors::New("token header missing key id");
  json claims;
  if (!ParseClaims(t.payload, &claims)) {
    return xerrors::Wrap(xerrors::New("token claims are not a JSON object"), "parsing unverified claims");
  }
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return xerrors::New("token missing subject claim");
  }
  spiffe::ID id;
  if (xerrors::Error err = spiffe::IDFromString(sub->get<std::string>(), &id); err) {
    return xerrors::Wrap(err, "token has in invalid subject claim");
  }
  const std::string td = id.trust_domain().Name();
  auto bundle = bundles ? bundles(id.trust_domain()) : nullptr;
  if (!bundle) return xerrors::Newf("no keys found for trust domain %q", td);
  // Looked up only in the bundle of the subject's own trust domain, so a key id known to another
  // domain does not help.
  spiffe::KeyPtr key = bundle->FindJWTAuthority(t.kid);
  if (!key) return xerrors::Newf("public key %q not found in trust domain %q", core::TruncateValue(t.kid), td);
  jwtverify::JWK jwk;
  jwk.key = key;
  if (xerrors::Error err = jwtverify::VerifySignature(t, jwk); err)
    return xerrors::Wrap(err, "parsing verified claims");
  // The claims came from the same t whose signature has just been verified, so they need no second
  // parse.
  if (xerrors::Error err = ValidateClaims(claims, audiences, clk.Now()); err) return err;
  out->id = std::move(id);
  out->claims = std::make_shared<const json>(std::move(claims));
  return xerrors::Error();
}

}  // namespace kelto::jwtsvid
