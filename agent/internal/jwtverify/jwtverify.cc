/*
 * Takes a compact token from text to checked claims. ParseSigned splits and decodes it and
 * enforces the algorithm list, but its Token is still unverified. VerifyToken then checks the
 * signature, decodes the payload and calls ValidateClaims, in that order, so no claim is read from
 * a payload whose signature failed. VerifyWithKeys repeats this for each candidate key until one
 * passes. The functions keep no state between calls and report failures as returned errors.
 */
#include "agent/internal/jwtverify/jwtverify.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/core/truncate.h"
#include "common/pemutil/openssl.h"

namespace kelto::jwtverify {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 9> kAllowed = {"RS256", "RS384", "RS512", "ES256", "ES384",
                                                      "ES512", "PS256", "PS384", "PS512"};

// Returns null for a name with none of the three suffixes, such as EdDSA. The suffix alone
// decides, so RS256, PS256 and ES256 share SHA-256.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

// Raw r||s (RFC 7518 section 3.4) to the DER form OpenSSL checks.
bool RawToDER(std::string_view raw, std::string* der) {
  // The caller has already checked that the length is exactly two coordinates, so the halves are
  // equal. Both numbers are unsigned and big-endian.
  const size_t half = raw.size() / 2;
  const pemutil::Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  pemutil::Owned<BIGNUM> r(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr));
  pemutil::Owned<BIGNUM> s(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, static_cast<int>(half), nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // The signature owns the numbers now.
  (void)r.release();
  (void)s.release();
  // The first call measures and the second writes. The length varies even for one curve, because
  // DER drops leading zero bytes and adds one where the top bit is set.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  bool ok = len > 0;
  if (ok) {
    der->resize(static_cast<size_t>(len));
    // i2d_ECDSA_SIG advances the pointer it is given, so it gets a copy and not the string's own
    // pointer.
    auto* p = reinterpret_cast<unsigned char*>(der->data());
    ok = i2d_ECDSA_SIG(sig.get(), &p) == len;
  }
  return ok;
}

xerrors::Error NumericDate(const json& v, const char* name, std::optional<int64_t>* out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    // The parser stores integers above INT64_MAX as unsigned; without this check the conversion
    // would turn them into negative times.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return xerrors::Newf("json: claim %q out of range", name);
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double that int64_t cannot hold is undefined behaviour. The bound lies a little
    // below 2^63, which is about 9.223e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return xerrors::Newf("json: claim %q out of range", name);
    *out = static_cast<int64_t>(d);
    return {};
  }
  return xerrors::Newf("json: cannot unmarshal %s into claim %q of type NumericDate", std::string(v.type_name()), name);
}

// A missing or null member leaves out unset and is no error; any other type than string is.
xerrors::Error OptString(const json& obj, const char* name, std::optional<std::string>* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return xerrors::Newf("json: cannot unmarshal %s into claim %q of type string", std::string(it->type_name()), name);
  *out = it->get<std::string>();
  return {};
}

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::span<const std::string_view> AllowedAlgorithms() {
  return kAllowed;
}

xerrors::Error VerifySignature(const Token& t, const JWK& key) {
  // A malformed signature, a failed OpenSSL call and a plain mismatch all give this one error, so
  // callers cannot tell them apart.
  static const xerrors::Error kInvalid = xerrors::New("jwk: error in cryptographic primitive");
  EVP_PKEY* pkey = key.key.get();
  if (!pkey) return xerrors::New("jwk: unexpected type of verification key");
  const EVP_MD* md = DigestFor(t.alg);
  // The first letter picks the key family: RS and PS need an RSA key, everything else is treated
  // as ECDSA.
  const bool rsa = t.alg[0] == 'R' || t.alg[0] == 'P';
  // Declared out here because sig may come to point into it, and it must live until
  // EVP_DigestVerify has run.
  std::string der;
  std::string_view sig = t.signature;
  if (rsa) {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return xerrors::New("jwk: unexpected type of verification key");
  } else {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return xerrors::New("jwk: unexpected type of verification key");
    const int bits = EVP_PKEY_get_bits(pkey);
    // Each ES algorithm is tied to one curve size. ES512 goes with P-521: the 512 names the hash,
    // not the curve.
    const int want = t.alg == "ES256" ? 256 : t.alg == "ES384" ? 384 : 521;
    if (bits != want) return xerrors::New("jwk: unexpected type of verification key");
    // ES256 needs exactly 64 signature bytes and ES512 needs 132, since (521 + 7) / 8 = 66.
    // RawToDER relies on this check for its even split.
    const size_t size = static_cast<size_t>((bits + 7) / 8);
    if (sig.size() != 2 * size || !RawToDER(sig, &der)) return kInvalid;
    sig = der;
  }
  const pemutil::Owned<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
  // Set by the init call and owned by mctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = mctx && EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, pkey) == 1;
  if (ok && t.alg[0] == 'P') {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // EVP_DigestVerify returns 1 only for a match; 0 and negative values both count as failure.
  ok = ok &&
       EVP_DigestVerify(mctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(t.signing_input.data()), t.signing_input.size()) == 1;
  return ok ? xerrors::Error() : kInvalid;
}

xerrors::Error ParseSigned(std::string_view compact, std::span<const std::string_view> algs, Token* out) {
  const size_t d1 = compact.find('.');
  // Searching on from npos + 1 would wrap round to 0, so a missing first dot is passed on as a
  // missing second one. For "a.b.c" the dots are at 1 and 3, and a further dot is refused.
  const size_t d2 = d1 == std::string_view::npos ? d1 : compact.find('.', d1 + 1);
  if (d2 == std::string_view::npos || compact.find('.', d2 + 1) != std::string_view::npos)
    return xerrors::New("jws: compact JWS format must have three parts");
  Token t;
  std::string_view h64 = compact.substr(0, d1);
  std::string_view p64 = compact.substr(d1 + 1, d2 - d1 - 1);
  std::string_view s64 = compact.substr(d2 + 1);
  if (!Base64URLDecode(h64, &t.header_json)) return xerrors::New("jws: illegal base64 data in protected header");
  if (!Base64URLDecode(p64, &t.payload)) return xerrors::New("jws: illegal base64 data in payload");
  if (!Base64URLDecode(s64, &t.signature)) return xerrors::New("jws: illegal base64 data in signature");
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // for.
  json header = json::parse(t.header_json, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return xerrors::New("jws: invalid protected header");
  t.has_header = !header.empty();
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return xerrors::New("jws: missing or invalid algorithm in header");
  t.alg = alg->get<std::string>();
  // The header names its own algorithm, so this list is what keeps "none" and HMAC tokens from
  // reaching signature checks when callers pass AllowedAlgorithms.
  if (std::find(algs.begin(), algs.end(), t.alg) == algs.end()) {
    std::string list;
    for (auto a : algs) list += (list.empty() ? "" : " ") + std::string(a);
    return xerrors::Newf("jws: unexpected signature algorithm %q; expected [%s]", core::TruncateValue(t.alg), list);
  }
  if (auto kid = header.find("kid"); kid != header.end()) {
    if (!kid->is_string()) return xerrors::New("jws: invalid kid in header");
    t.kid = kid->get<std::string>();
  }
  // crit lists extensions that a verifier must understand. None are supported here, so its mere
  // presence refuses the token.
  if (auto crit = header.find("crit"); crit != header.end()) return xerrors::New("jws: unsupported crit header");
  // The signature covers the encoded text exactly as received. Encoding the decoded parts again
  // could give other bytes.
  t.signing_input = std::string(compact.substr(0, d2));
  *out = std::move(t);
  return {};
}

// Absent claims are left out of the log entry, and several audiences are joined with commas into
// one field.
xerrors::Error RegisteredClaims::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  if (issuer) enc.AddString("iss", *issuer);
  if (subject) enc.AddString("sub", *subject);
  if (!audience.empty()) {
    std::string aud;
    for (const auto& a : audience) aud += (aud.empty() ? "" : ",") + a;
    enc.AddString("aud", aud);
  }
  if (expiry) enc.AddInt64("exp", *expiry);
  if (not_before) enc.AddInt64("nbf", *not_before);
  if (issued_at) enc.AddInt64("iat", *issued_at);
  if (id) enc.AddString("jti", *id);
  return {};
}

xerrors::Error DecodeRegisteredClaims(std::string_view payload, RegisteredClaims* out) {
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("json: token payload is not a JSON object");
  // Filled locally and moved at the end, so out stays untouched when a member has the wrong type.
  RegisteredClaims c;
  if (auto err = OptString(j, "iss", &c.issuer)) return err;
  if (auto err = OptString(j, "sub", &c.subject)) return err;
  if (auto err = OptString(j, "jti", &c.id)) return err;
  // The claim may be a single string or a list of strings; both end up in the same vector, and
  // null counts as absent.
  if (auto it = j.find("aud"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      c.audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const json& a : *it) {
        if (!a.is_string()) return xerrors::New("json: cannot unmarshal audience: not a string");
        c.audience.push_back(a.get<std::string>());
      }
    } else {
      return xerrors::New("json: cannot unmarshal audience: not a string or a list");
    }
  }
  for (auto [name, dst] : {std::pair{"exp", &c.expiry}, {"nbf", &c.not_before}, {"iat", &c.issued_at}}) {
    if (auto it = j.find(name); it != j.end()) {
      if (auto err = NumericDate(*it, name, dst)) return err;
    }
  }
  *out = std::move(c);
  return {};
}

// Returns the first mismatch, with identity and audience checked before the times. Time claims are
// optional here: a token without exp passes, so a caller that demands one must check for it.
xerrors::Error ValidateClaims(const RegisteredClaims& c, const Expected& want) {
  // An absent claim reads as an empty string, which can never equal a non-empty expectation.
  if (!want.issuer.empty() && c.issuer.value_or("") != want.issuer)
    return xerrors::New("jwt: validation failed, invalid issuer claim (iss)");
  if (!want.subject.empty() && c.subject.value_or("") != want.subject)
    return xerrors::New("jwt: validation failed, invalid subject claim (sub)");
  if (!want.id.empty() && c.id.value_or("") != want.id)
    return xerrors::New("jwt: validation failed, invalid ID claim (jti)");
  if (!want.audiences.empty()) {
    bool found = std::any_of(want.audiences.begin(), want.audiences.end(), [&](const std::string& a) {
      return std::find(c.audience.begin(), c.audience.end(), a) != c.audience.end();
    });
    if (!found) return xerrors::New("jwt: validation failed, invalid audience claim (aud)");
  }
  const int64_t now = Unix(want.clock.Now());
  // The leeway is applied to the clock and not to the claim, so an extreme claim value cannot
  // overflow. At now = 1700000000 an exp of 1699999940 still passes and 1699999939 is expired.
  const int64_t leeway = kLeeway.count();
  if (c.not_before && now + leeway < *c.not_before)
    return xerrors::New("jwt: validation failed, token not valid yet (nbf)");
  if (c.expiry && now - leeway > *c.expiry) return xerrors::New("jwt: validation failed, token is expired (exp)");
  if (c.issued_at && now + leeway < *c.issued_at)
    return xerrors::New("jwt: validation failed, token issued in the future (iat)");
  return {};
}

xerrors::Error VerifyToken(const Token& token, json* claims, RegisteredClaims* registered, const JWK& key,
                           const Expected& want) {
  RegisteredClaims rc;
  auto decode = [&]() -> xerrors::Error {
    if (auto err = VerifySignature(token, key)) return err;
    json j = json::parse(token.payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return xerrors::New("json: token payload is not a JSON object");
    if (auto err = DecodeRegisteredClaims(token.payload, &rc)) return err;
    *claims = std::move(j);
    return {};
  };
  if (auto err = decode()) return xerrors::Wrap(err, "failed to verify JWT signature");
  // Written before the claims are validated, so a caller gets the decoded claims even when
  // validation then fails. The same holds for claims, which decode has filled.
  if (registered) *registered = rc;
  if (auto err = ValidateClaims(rc, want)) return xerrors::Wrap(err, "failed to validate JWT claims");
  return {};
}

xerrors::Error VerifyWithKeys(const Token& token, std::span<const JWK> keys, RegisteredClaims* registered,
                              const Expected& want, json* claims) {
  if (keys.empty()) return xerrors::New("no keys available for verification");
  xerrors::Group errs;
  for (const JWK& key : keys) {
    // A fresh object for each key keeps the caller's claims untouched unless a key passes
    // completely. registered has no such buffer and may be filled by an attempt whose claims
    // failed.
    json m = json::object();
    if (auto err = VerifyToken(token, &m, registered, key, want); err) {
      // A claims failure also moves on to the next key, so the joined error can mix signature and
      // claims errors.
      errs.Add(err);
      continue;
    }
    *claims = std::move(m);
    return {};
  }
  return errs.Join();
}

}  // namespace kelto::jwtverify
