/*
 * Validates a compact JWS token whose subject is a SPIFFE ID and hands back the ID and the claims.
 * ValidateToken supplies the clock to ValidateTokenAt, where ParseCompact splits and decodes the
 * text, the still unverified subject names the trust domain whose bundle is asked for the key,
 * VerifySignature checks the signed text, and ValidateClaims then judges audience and times. What
 * ParseCompact yields proves nothing until the signature holds, so the output is written after the
 * last check.
 */
#include "common/jwtsvid/jwtsvid.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/core/format.h"
#include "common/spiffe/encoding.h"

namespace kelto::jwtsvid {
namespace {

using json = nlohmann::json;
// Clock skew granted in both directions: added to now for "nbf" and "iat", taken from now for
// "exp".
constexpr auto kLeeway = std::chrono::seconds(60);

// An audience mismatch keeps its own text but matches the sentinel.
xerrors::Error InvalidAudience(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  return xerrors::Builder::Make(core::Sprintf("expected audience in %q (audience=%q)", expected, got),
                                {ErrInvalidAudience()}, false, true, std::source_location::current());
}

// Picks the hash by what follows the two-letter family, so "ES384" and "PS384" both give SHA-384.
// alg needs at least two characters, as substr throws past the end; an unknown suffix gives null,
// which VerifySignature refuses.
const EVP_MD* DigestOf(std::string_view alg) {
  std::string_view bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// A token split and decoded but not yet verified; signature holds raw bytes, not base64.
struct Parsed {
  std::string alg, kid, signing_input, signature;
  json header, claims;
};

xerrors::Error ParseCompact(std::string_view token, Parsed* out) {
  size_t d1 = token.find('.');
  // Without a first dot d2 becomes npos too, so one test covers either missing dot. "a.b.c" gives
  // d1 = 1 and d2 = 3.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return xerrors::New("compact JWS format must have three parts");
  }
  std::string header_text, payload_text;
  if (!spiffe::internal::Base64URLDecode(token.substr(0, d1), &header_text) ||
      !spiffe::internal::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), &payload_text) ||
      !spiffe::internal::Base64URLDecode(token.substr(d2 + 1), &out->signature)) {
    return xerrors::New("illegal base64 data in token");
  }
  // With exceptions off, malformed text yields a discarded value, which fails the object test that
  // follows.
  out->header = json::parse(header_text, nullptr, false);
  if (!out->header.is_object()) return xerrors::New("token header is not a JSON object");
  auto alg = out->header.find("alg");
  if (alg == out->header.end() || !alg->is_string()) return xerrors::New("token header has no signature algorithm");
  out->alg = alg->get<std::string>();
  bool allowed = false;
  for (std::string_view a : kAllowedAlgorithms) allowed = allowed || a == out->alg;
  if (!allowed) return xerrors::Newf("unexpected signature algorithm %q", out->alg);
  // A missing or non-text "kid" leaves the field empty, and ValidateTokenAt refuses that.
  if (auto kid = out->header.find("kid"); kid != out->header.end() && kid->is_string()) {
    out->kid = kid->get<std::string>();
  }
  // The signature covers the encoded text as received, so that text is kept; JSON written out
  // again could differ in spacing or key order.
  out->signing_input = std::string(token.substr(0, d2));
  // Depth-limited: the claims come from whoever presents the token.
  size_t depth = 0;
  // Once set this stays set, and the callback then rejects the outermost value too when it closes,
  // which leaves no object in claims. 64 open levels pass; the 65th trips it.
  bool too_deep = false;
  out->claims = json::parse(
      payload_text,
      [&](int, json::parse_event_t ev, json&) {
        if (ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) {
          if (++depth > 64) too_deep = true;
        } else if (ev == json::parse_event_t::object_end || ev == json::parse_event_t::array_end) {
          --depth;
        }
        return !too_deep;
      },
      false);
  // Unreadable claims are not an error yet: ValidateTokenAt finds that they are no object and
  // reports them under its own text.
  return xerrors::Error();
}

// A NumericDate claim in whole seconds, when present and numeric.
bool NumericDate(const json& claims, const char* name, std::optional<double>* out, xerrors::Error* err) {
  auto it = claims.find(name);
  // Absent and null both count as not given: out stays empty and the caller decides whether the
  // claim is required.
  if (it == claims.end() || it->is_null()) return true;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    *err = xerrors::Newf("claim %q is not a number", name);
    return false;
  }
  *out = it->get<double>();
  return true;
}

// Judges the audience before the times, so a token wrong in both reports the audience. One common
// entry is enough; an empty expected list matches nothing and refuses the token.
xerrors::Error ValidateClaims(const json& claims, const std::vector<std::string>& expected,
                              std::chrono::system_clock::time_point now) {
  std::vector<std::string> aud;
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
  for (const std::string& e : expected) {
    for (const std::string& a : aud) match = match || a == e;
  }
  if (!match) return InvalidAudience(expected, aud);

  xerrors::Error err;
  std::optional<double> exp, nbf, iat;
  if (!NumericDate(claims, "exp", &exp, &err) || !NumericDate(claims, "nbf", &nbf, &err) ||
      !NumericDate(claims, "iat", &iat, &err)) {
    return xerrors::Wrap(err, "validating claims");
  }
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double leeway = std::chrono::duration<double>(kLeeway).count();
  // With now at 1000, an "nbf" of 1060 passes and 1061 is refused.
  if (nbf && t + leeway < *nbf) return xerrors::Wrap(xerrors::New("token not valid yet"), "validating claims");
  // A JWT-SVID must expire: a token without "exp" would be good for ever.
  if (!exp) return xerrors::Wrap(xerrors::New("token has no expiry"), "validating claims");
  // With now at 1000, an "exp" of 940 still passes and 939 has expired.
  if (t - leeway > *exp) return ErrTokenExpired();
  if (iat && t + leeway < *iat) return xerrors::Wrap(xerrors::New("token issued in the future"), "validating claims");
  return xerrors::Error();
}

}  // namespace

// Built on first use and kept for the life of the process, so the reference stays valid for
// callers that match errors against it.
const xerrors::Error& ErrTokenExpired() {
  static const xerrors::Error e = xerrors::Sentinel("token has expired");
  return e;
}

const xerrors::Error& ErrInvalidAudience() {
  static const xerrors::Error e = xerrors::Sentinel("invalid audience");
  return e;
}

// The closure owns the set, so lookups answer from it however long the source lives.
JWTBundleSource JWTBundleSourceOf(spiffe::JWTBundleSet set) {
  return [set = std::move(set)](const spiffe::TrustDomain& td) { return set.Get(td); };
}

// Gives the same error for each refusal. The first letter of alg picks the path: 'E' converts the
// signature to DER, 'P' sets PSS padding, and the rest keeps OpenSSL's default RSA padding, PKCS
// #1 v1.5.
xerrors::Error VerifySignature(std::string_view alg, evp_pkey_st* key, std::string_view signing_input,
                               std::string_view signature) {
  const xerrors::Error bad = xerrors::New("error in cryptographic primitive");
  const EVP_MD* md = DigestOf(alg);
  if (md == nullptr || key == nullptr) return bad;
  const int type = EVP_PKEY_get_base_id(key);
  std::string sig(signature);
  if (alg[0] == 'E') {
    // Raw R||S, each the size of the curve's order.
    const size_t want = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
    // 521 bits need 66 bytes a number, since 65 bytes hold only 520; an ES512 signature is
    // therefore 132 bytes long.
    const int bits = alg == "ES256" ? 256 : alg == "ES384" ? 384 : 521;
    if (type != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != bits || sig.size() != 2 * want) return bad;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), want, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + want, want, nullptr);
    // Success hands r and s to the ECDSA_SIG; until then they belong to this function, so the
    // failure path frees them. BN_free accepts null.
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return bad;
    }
    // OpenSSL verifies ECDSA signatures in DER form. A null pointer makes i2d allocate the buffer,
    // which is freed once copied.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es.get(), &der);
    if (len <= 0) return bad;
    sig.assign(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
  } else if (type != EVP_PKEY_RSA) {
    return bad;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return bad;
  if (alg[0] == 'P') {
    // pctx belongs to ctx and exists only after the Init call, so the padding is set between Init
    // and the verification. The salt must be as long as the digest, 32 bytes for PS256.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return bad;
    }
  }
  // A mismatch gives 0 and other failures may give a negative value, so only 1 counts as verified.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return bad;
  }
  return xerrors::Error();
}

xerrors::Error ValidateTokenAt(std::string_view token, const JWTBundleSource& bundles,
                               const std::vector<std::string>& audiences, std::chrono::system_clock::time_point now,
                               Validated* out) {
  Parsed p;
  if (xerrors::Error err = ParseCompact(token, &p); err) return xerrors::Wrap(err, "unable to parse JWT token");
  // The compact form carries exactly one signature.
  if (p.kid.empty()) return xerrors::New("token header missing key id");
  if (!p.claims.is_object()) {
    return xerrors::Wrap(xerrors::New("token claims are not a JSON object"), "parsing unverified claims");
  }
  // Read before the signature is checked, because the subject's trust domain decides where the key
  // is looked up. A false subject merely selects the key that the signature must then satisfy.
  auto sub = p.claims.find("sub");
  if (sub == p.claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return xerrors::New("token missing subject claim");
  }
  spiffe::ID id;
  if (xerrors::Error err = spiffe::IDFromString(sub->get<std::string>(), &id); err) {
    return xerrors::Wrap(err, "token has in invalid subject claim");
  }
  const std::string td = id.trust_domain().Name();
  auto bundle = bundles ? bundles(id.trust_domain()) : nullptr;
  if (!bundle) return xerrors::Newf("no keys found for trust domain %q", td);
  spiffe::KeyPtr key = bundle->FindJWTAuthority(p.kid);
  if (!key) return xerrors::Newf("public key %q not found in trust domain %q", p.kid, td);
  if (xerrors::Error err = VerifySignature(p.alg, key.get(), p.signing_input, p.signature); err) {
    return xerrors::Wrap(err, "parsing verified claims");
  }
  if (xerrors::Error err = ValidateClaims(p.claims, audiences, now); err) return err;
  // Written last, so a refused token leaves *out as it was. sub points into p.claims and must not
  // be used after the move.
  out->id = std::move(id);
  out->claims = std::make_shared<const json>(std::move(p.claims));
  return xerrors::Error();
}

xerrors::Error ValidateToken(const xcontext::Context&, std::string_view token, const JWTBundleSource& bundles,
                             const std::vector<std::string>& audiences, Validated* out) {
  return ValidateTokenAt(token, bundles, audiences, std::chrono::system_clock::now(), out);
}

}  // namespace kelto::jwtsvid
