/*
 * Turns JSON Web Keys into OpenSSL public keys. ParseJWK and ParseJWKS hand each JSON object to
 * ParseKeyObject, which reads the common members and then picks a reader by kty. The RSA and EC
 * readers assemble OpenSSL parameters and pass them to FromData, while the OKP reader builds its
 * key from raw bytes. A reader stores the key only after OpenSSL has accepted it, and
 * ParseKeyObject writes to its caller only once the whole key was read, so a refused key leaves no
 * half-filled JWK.
 */
#include "agent/internal/jwtverify/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/pemutil/openssl.h"

namespace kelto::jwtverify {
namespace {

using json = nlohmann::json;

// An optional member that is absent or null is no error and leaves *out as it was, so callers pass
// a string that starts empty.
xerrors::Error StringMember(const json& j, const char* name, bool required, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    if (required) return xerrors::Newf("jwk: missing %s in JWK", name);
    return {};
  }
  if (!it->is_string()) return xerrors::Newf("json: member %q of a JWK must be a string", name);
  *out = it->get<std::string>();
  return {};
}

// An empty value is refused like an undecodable one, so the readers below never work on
// zero-length numbers or coordinates.
xerrors::Error BytesMember(const json& j, const char* name, std::string* out) {
  std::string text;
  if (auto err = StringMember(j, name, true, &text)) return err;
  if (!Base64URLDecode(text, out) || out->empty())
    return xerrors::Newf("invalid base64url value in JWK member %q", name);
  return {};
}

// Null stands for a failure at any step, which callers turn into their own error.
pemutil::EvpPkeyPtr FromData(const char* type, OSSL_PARAM_BLD* bld) {
  const pemutil::Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  EVP_PKEY* pkey = nullptr;
  const pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) pkey = nullptr;
  }
  return pemutil::EvpPkeyPtr(pkey);
}

xerrors::Error ParseRSA(const json& j, JWK* out) {
  std::string n, e;
  if (auto err = BytesMember(j, "n", &n)) return err;
  if (auto err = BytesMember(j, "e", &e)) return err;
  // The builder refers to these numbers until FromData turns it into parameters, so they must
  // outlive that call.
  const pemutil::Owned<BIGNUM> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  const pemutil::Owned<BIGNUM> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  const pemutil::Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  pemutil::EvpPkeyPtr pkey;
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1) {
    pkey = FromData("RSA", bld.get());
  }
  if (!pkey) return xerrors::New("jwk: invalid RSA key in JWK");
  out->key = std::move(pkey);
  return {};
}

xerrors::Error ParseEC(const json& j, JWK* out) {
  std::string crv, x, y;
  if (auto err = StringMember(j, "crv", true, &crv)) return err;
  const char* group = nullptr;
  // Coordinate width in whole bytes: 521 bits need 66, because 65 bytes hold only 520.
  size_t size = 0;
  if (crv == "P-256")
    group = "prime256v1", size = 32;
  else if (crv == "P-384")
    group = "secp384r1", size = 48;
  else if (crv == "P-521")
    group = "secp521r1", size = 66;
  else
    return xerrors::Newf("jwk: unsupported elliptic curve '%s'", crv);
  if (auto err = BytesMember(j, "x", &x)) return err;
  if (auto err = BytesMember(j, "y", &y)) return err;
  // The point carries no lengths, so only the fixed width tells where x ends and y begins; 31 and
  // 33 bytes would add up correctly yet split in the wrong place.
  if (x.size() != size || y.size() != size) return xerrors::New("jwk: invalid EC key, wrong coordinate length");
  // Uncompressed form: the byte 4, then x, then y, so P-256 gives 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + x + y;
  const pemutil::Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  pemutil::EvpPkeyPtr pkey;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
    pkey = FromData("EC", bld.get());
  }
  if (!pkey) return xerrors::New("jwk: invalid EC key, point not on curve");
  // fromdata does not check the point; a key off the curve must not verify.
  const pemutil::Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  const bool on_curve = check && EVP_PKEY_public_check(check.get()) == 1;
  if (!on_curve) return xerrors::New("jwk: invalid EC key, point not on curve");
  out->key = std::move(pkey);
  return {};
}

xerrors::Error ParseOKP(const json& j, JWK* out) {
  std::string crv, x;
  if (auto err = StringMember(j, "crv", true, &crv)) return err;
  if (crv != "Ed25519") return xerrors::Newf("jwk: unsupported OKP curve '%s'", crv);
  if (auto err = BytesMember(j, "x", &x)) return err;
  pemutil::EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                       reinterpret_cast<const unsigned char*>(x.data()), x.size()));
  // Null also when x is not the 32 bytes of an Ed25519 key, which is why the length has no check
  // of its own.
  if (!pkey) return xerrors::New("jwk: invalid Ed25519 key");
  out->key = std::move(pkey);
  return {};
}

xerrors::Error ParseKeyObject(const json& j, JWK* out) {
  if (!j.is_object()) return xerrors::New("json: a JWK must be an object");
  JWK k;
  if (auto err = StringMember(j, "kty", true, &k.kty)) return err;
  if (auto err = StringMember(j, "kid", false, &k.kid)) return err;
  if (auto err = StringMember(j, "alg", false, &k.alg)) return err;
  if (auto err = StringMember(j, "use", false, &k.use)) return err;
  xerrors::Error err;
  if (k.kty == "RSA")
    err = ParseRSA(j, &k);
  else if (k.kty == "EC")
    err = ParseEC(j, &k);
  else if (k.kty == "OKP")
    err = ParseOKP(j, &k);
  else if (k.kty == "oct") {
    // Decoded only to check that the member is well formed, then dropped; the key stays null and
    // parsing still succeeds.
    std::string secret;
    err = BytesMember(j, "k", &secret);
  } else
    err = xerrors::Newf("jwk: unknown json web key type '%s'", k.kty);
  if (err) return err;
  *out = std::move(k);
  return {};
}

}  // namespace

// Stream extraction stops after the first value, so "{} x" yields the empty object.
xerrors::Error DecodeFirstValue(std::string_view text, nlohmann::json* out) {
  std::istringstream in{std::string(text)};
  try {
    in >> *out;
  } catch (const json::exception& e) {
    return xerrors::Newf("json: %s", e.what());
  }
  return {};
}

xerrors::Error ParseJWK(std::string_view text, JWK* out) {
  // With exceptions off, malformed text gives a discarded value. This parse must use up the whole
  // text, so "{} x" is refused here.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return xerrors::New("json: invalid JWK");
  return ParseKeyObject(j, out);
}

xerrors::Error ParseJWKS(std::string_view text, std::vector<JWK>* out) {
  out->clear();
  // Blank text is settled first because DecodeFirstValue would report it as a parse error.
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};  // no value at all: an empty set
  // One value; whatever follows it is ignored.
  json j;
  if (auto err = DecodeFirstValue(text, &j)) return err;
  if (!j.is_object()) return xerrors::New("json: cannot unmarshal key set: not an object");
  auto keys = j.find("keys");
  if (keys == j.end() || keys->is_null()) return {};
  if (!keys->is_array()) return xerrors::New("json: cannot unmarshal key set: \"keys\" is not a list");
  for (const json& k : *keys) {
    JWK key;
    // One refused key fails the whole set. Keys read before it are then already in *out, so its
    // content counts only on success.
    if (auto err = ParseKeyObject(k, &key)) return err;
    out->push_back(std::move(key));
  }
  return {};
}

}  // namespace kelto::jwtverify
