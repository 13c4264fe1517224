/*
 * Converts between OpenSSL keys and JSON Web Keys, one at a time or as a set. Writing runs from
 * MarshalJWK or MarshalJWKS through ToJSON and KeyToJSON, which reads the key's numbers out of
 * OpenSSL, and ends in Dump. Reading runs from ParseJWK or ParseJWKS through FromJSON to the
 * parser for the "kty" value; RSA and EC keys are then built and checked in FromData, while
 * Ed25519 keys are built from raw bytes. The parsers fill local objects and assign the caller's
 * output as the last step, so a failed parse leaves it as it was.
 */
#include "common/spiffe/jwk.h"

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "common/core/base64.h"

namespace kelto::spiffe {
namespace {

using core::Base64Decode;
using core::Base64Encode;
using core::Base64URLDecode;
using core::Base64URLEncode;
using pemutil::KeyPtr;

using BNPtr = pemutil::Owned<BIGNUM>;
using PkeyCtxPtr = pemutil::Owned<EVP_PKEY_CTX>;

// Ties a JWK curve name to OpenSSL's group name and to the fixed width of one coordinate. The
// width is the field size rounded up to whole bytes: 521 bits need 66 bytes, since 65 hold just
// 520.
struct Curve {
  const char* jwk_name;
  const char* group_name;  // OpenSSL's name
  size_t size;             // bytes per coordinate
};
// Both directions look curves up here, so a new row enables a curve for writing and for parsing at
// once.
constexpr Curve kCurves[] = {
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
};

// The result points into the static table and needs no freeing; null means the curve is not
// supported, which KeyToJSON turns into an error.
const Curve* CurveByGroup(std::string_view group) {
  for (const Curve& c : kCurves) {
    if (group == c.group_name) return &c;
  }
  return nullptr;
}
const Curve* CurveByJWKName(std::string_view name) {
  for (const Curve& c : kCurves) {
    if (name == c.jwk_name) return &c;
  }
  return nullptr;
}

// OpenSSL allocates the number because bn starts out null, and the returned pointer owns it. A
// null result means the key does not have that component, and HasPrivateKey relies on this to tell
// public keys from private ones.
BNPtr GetBN(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BNPtr(bn);
}

// Big-endian bytes, left-padded to size when size > 0.
std::string BNBytes(const BIGNUM* bn, size_t size = 0) {
  // BIGNUM drops leading zeros, so about one coordinate in 256 is shorter than its curve's width.
  // With size 32 and a 31-byte value, len is 32 and the output starts with one zero byte. With
  // size 0 the value keeps its minimal length, which is the form JWK asks for in RSA numbers. A
  // value longer than size is written whole, not cut.
  const size_t n = static_cast<size_t>(BN_num_bytes(bn));
  const size_t len = size > n ? size : n;
  std::string out(len, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(len));
  return out;
}

// Gives an empty string when the group cannot be read; CurveByGroup finds no row for that, so the
// caller reports an unsupported curve.
std::string GroupName(const EVP_PKEY* key) {
  char buf[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, buf, sizeof buf, &len) != 1) return {};
  return std::string(buf, len);
}

// Adds the key's members to j, the private ones too whenever the key holds its private half. On an
// error j may already hold some members, so callers must drop it.
xerrors::Error KeyToJSON(const EVP_PKEY* key, nlohmann::json& j) {
  const bool priv = HasPrivateKey(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      BNPtr n = GetBN(key, OSSL_PKEY_PARAM_RSA_N), e = GetBN(key, OSSL_PKEY_PARAM_RSA_E);
      if (!n || !e) return xerrors::New("unable to read RSA public key");
      j["kty"] = "RSA";
      j["n"] = Base64URLEncode(BNBytes(n.get()));
      j["e"] = Base64URLEncode(BNBytes(e.get()));
      if (priv) {
        BNPtr d = GetBN(key, OSSL_PKEY_PARAM_RSA_D);
        if (!d) return xerrors::New("unable to read RSA private key");
        j["d"] = Base64URLEncode(BNBytes(d.get()));
        BNPtr p = GetBN(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = GetBN(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        BNPtr dp = GetBN(key, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = GetBN(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        BNPtr qi = GetBN(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        // The five factor members are written together or not at all, because ParseRSA refuses a
        // partial set.
        if (p && q && dp && dq && qi) {
          j["p"] = Base64URLEncode(BNBytes(p.get()));
          j["q"] = Base64URLEncode(BNBytes(q.get()));
          j["dp"] = Base64URLEncode(BNBytes(dp.get()));
          j["dq"] = Base64URLEncode(BNBytes(dq.get()));
          j["qi"] = Base64URLEncode(BNBytes(qi.get()));
        }
      }
      return {};
    }
    case EVP_PKEY_EC: {
      const std::string group = GroupName(key);
      const Curve* curve = CurveByGroup(group);
      if (curve == nullptr) return xerrors::Newf("unsupported elliptic curve %q", group);
      BNPtr x = GetBN(key, OSSL_PKEY_PARAM_EC_PUB_X), y = GetBN(key, OSSL_PKEY_PARAM_EC_PUB_Y);
      if (!x || !y) return xerrors::New("unable to read EC public key");
      j["kty"] = "EC";
      j["crv"] = curve->jwk_name;
      // EC values are padded to the curve's width because ParseEC compares lengths exactly: an
      // unpadded 31-byte P-256 coordinate would be refused when read back.
      j["x"] = Base64URLEncode(BNBytes(x.get(), curve->size));
      j["y"] = Base64URLEncode(BNBytes(y.get(), curve->size));
      if (priv) {
        BNPtr d = GetBN(key, OSSL_PKEY_PARAM_PRIV_KEY);
        if (!d) return xerrors::New("unable to read EC private key");
        j["d"] = Base64URLEncode(BNBytes(d.get(), curve->size));
      }
      return {};
    }
    case EVP_PKEY_ED25519: {
      unsigned char pub[32];
      // len is the buffer's capacity on the way in and the number of bytes written on the way out,
      // hence the second test against 32.
      size_t len = sizeof pub;
      if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub) {
        return xerrors::New("unable to read Ed25519 public key");
      }
      j["kty"] = "OKP";
      j["crv"] = "Ed25519";
      j["x"] = Base64URLEncode(std::string_view(reinterpret_cast<char*>(pub), len));
      if (priv) {
        unsigned char seed[32];
        size_t slen = sizeof seed;
        if (EVP_PKEY_get_raw_private_key(key, seed, &slen) != 1 || slen != sizeof seed) {
          return xerrors::New("unable to read Ed25519 private key");
        }
        j["d"] = Base64URLEncode(std::string_view(reinterpret_cast<char*>(seed), slen));
        // Wipes the stack copy of the seed with a call the compiler may not drop, as it could with
        // a plain memset on a buffer that is about to go out of scope.
        OPENSSL_cleanse(seed, sizeof seed);
      }
      return {};
    }
    default:
      // Key kinds that HasPrivateKey knows but JWK output does not, such as X25519, end here. The
      // type name can be null, and an empty string then stands in for it.
      return xerrors::Newf("unsupported key type %q", EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "");
  }
}

// An optional member that is absent succeeds and leaves *out untouched, so the caller's default
// stays. A member that is there must be a string even when optional: "kid": null is an error, not
// an absent value.
xerrors::Error Member(const nlohmann::json& j, const char* name, bool required, std::string* out) {
  auto it = j.find(name);
  if (it == j.end()) {
    if (required) return xerrors::Newf("JWK is missing %q", name);
    return {};
  }
  if (!it->is_string()) return xerrors::Newf("JWK member %q is not a string", name);
  *out = it->get<std::string>();
  return {};
}

// Reads a base64url member into raw bytes. Empty bytes count as an error, so after a success
// *present set to true also promises at least one byte in *out. When an optional member is absent,
// *out is left alone and *present is false.
xerrors::Error B64Member(const nlohmann::json& j, const char* name, bool required, std::string* out, bool* present) {
  std::string text;
  if (auto err = Member(j, name, required, &text)) return err;
  *present = j.contains(name);
  if (!*present) return {};
  if (!Base64URLDecode(text, out) || out->empty()) return xerrors::Newf("JWK member %q is not valid base64url", name);
  return {};
}

// Reads the bytes as an unsigned big-endian number. Leading zeros do not survive, so any length
// check has to be made on the bytes beforehand, as ParseEC does.
BNPtr ToBN(const std::string& bytes) {
  return BNPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Turns collected parameters into a key and checks it before handing it out. The type string is
// both the OpenSSL algorithm name and the text used in errors. priv must be true only when the
// private value was pushed, as it picks both the import selection and the kind of check.
xerrors::Error FromData(const char* type, OSSL_PARAM_BLD* bld, bool priv, KeyPtr* out) {
  pemutil::Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return xerrors::New("unable to build key parameters");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return xerrors::Newf("invalid %s key: %s", type, pemutil::TakeOpenSSLError("unable to build key"));
  }
  // Takes ownership before the check, so a key that fails it is freed on return.
  KeyPtr key(pkey, pemutil::EvpPkeyDeleter());
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Importing alone does not prove the numbers fit together. The pairwise check tests that the
  // private half belongs to the public one; a public key gets the check of its public values. A
  // context that could not be made counts as a failure.
  const int ok = !check ? 0 : priv ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get());
  if (ok != 1) return xerrors::Newf("invalid %s key: %s", type, pemutil::TakeOpenSSLError("key check failed"));
  *out = std::move(key);
  return {};
}

// Needs n and e. The presence of d decides whether a private key is built, and the factor members
// are looked at only in that case.
xerrors::Error ParseRSA(const nlohmann::json& j, KeyPtr* out) {
  std::string n, e, d;
  bool has_n = false, has_e = false, has_d = false;
  if (auto err = B64Member(j, "n", true, &n, &has_n)) return err;
  if (auto err = B64Member(j, "e", true, &e, &has_e)) return err;
  if (auto err = B64Member(j, "d", false, &d, &has_d)) return err;
  pemutil::Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The builder stores pointers to the numbers and copies them only when FromData turns it into
  // parameters. That is why bn_d is declared out here and not inside the block that fills it.
  BNPtr bn_n = ToBN(n), bn_e = ToBN(e), bn_d;
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  // Keeps the factor numbers alive past the loop, again until FromData has read them.
  std::vector<BNPtr> keep;
  if (has_d) {
    bn_d = ToBN(d);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get());
    static const std::pair<const char*, const char*> kFactors[] = {
        {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},       {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},    {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    size_t found = 0;
    for (const auto& [member, param] : kFactors) {
      std::string bytes;
      bool present = false;
      if (auto err = B64Member(j, member, false, &bytes, &present)) return err;
      if (!present) continue;
      ++found;
      keep.push_back(ToBN(bytes));
      OSSL_PARAM_BLD_push_BN(bld.get(), param, keep.back().get());
    }
    // The factors must come as a full set or not at all. A JWK with p and q but without dp, dq and
    // qi gives found == 2 and stops here.
    if (found != 0 && found != std::size(kFactors)) return xerrors::New("JWK has an incomplete set of RSA factors");
  }
  return FromData("RSA", bld.get(), has_d, out);
}

xerrors::Error ParseEC(const nlohmann::json& j, KeyPtr* out) {
  std::string crv;
  if (auto err = Member(j, "crv", true, &crv)) return err;
  const Curve* curve = CurveByJWKName(crv);
  if (curve == nullptr) return xerrors::Newf("unsupported elliptic curve %q", crv);
  std::string x, y, d;
  bool has_x = false, has_y = false, has_d = false;
  if (auto err = B64Member(j, "x", true, &x, &has_x)) return err;
  if (auto err = B64Member(j, "y", true, &y, &has_y)) return err;
  if (auto err = B64Member(j, "d", false, &d, &has_d)) return err;
  // Lengths must match exactly, leading zeros included. This also guarantees that the point joined
  // from x and y below splits in the right place. For P-256 an x of "AA" decodes to one byte, not
  // 32, and is refused.
  if (x.size() != curve->size || y.size() != curve->size || (has_d && d.size() != curve->size)) {
    return xerrors::Newf("JWK coordinates have the wrong length for %s", crv);
  }
  // The uncompressed point encoding: the byte 0x04, then x, then y. For P-256 that makes 1 + 32 +
  // 32 = 65 bytes. Whether the point lies on the curve is left to the check in FromData.
  std::string point = "\x04" + x + y;
  pemutil::Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // A length of 0 tells the builder to measure the string itself.
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group_name, 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  BNPtr bn_d;
  if (has_d) {
    bn_d = ToBN(d);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn_d.get());
  }
  // point and bn_d have to live until this call, which is where the builder's pointers are read.
  auto err = FromData("EC", bld.get(), has_d, out);
  // Runs after FromData on success and on failure alike, which is why the result is held in err
  // and not returned directly. For a public key d is empty and nothing is wiped.
  OPENSSL_cleanse(d.data(), d.size());
  return err;
}

// Ed25519 keys skip the parameter builder, since OpenSSL takes their 32 raw bytes directly. A
// private key is built from the seed in d alone, and x is compared afterwards.
xerrors::Error ParseOKP(const nlohmann::json& j, KeyPtr* out) {
  std::string crv;
  if (auto err = Member(j, "crv", true, &crv)) return err;
  if (crv != "Ed25519") return xerrors::Newf("unsupported OKP curve %q", crv);
  std::string x, d;
  bool has_x = false, has_d = false;
  if (auto err = B64Member(j, "x", true, &x, &has_x)) return err;
  if (auto err = B64Member(j, "d", false, &d, &has_d)) return err;
  if (x.size() != 32 || (has_d && d.size() != 32)) return xerrors::New("JWK Ed25519 key has the wrong length");
  EVP_PKEY* pkey = has_d ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                        reinterpret_cast<const unsigned char*>(d.data()), 32)
                         : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                       reinterpret_cast<const unsigned char*>(x.data()), 32);
  // d is not needed once the key exists; wiping it before the null test covers both outcomes.
  OPENSSL_cleanse(d.data(), d.size());
  if (pkey == nullptr)
    return xerrors::Newf("invalid Ed25519 key: %s", pemutil::TakeOpenSSLError("unable to build key"));
  KeyPtr key(pkey, pemutil::EvpPkeyDeleter());
  // OpenSSL derived the public half from the seed and never saw x. Without this comparison a JWK
  // whose x belongs to another key would be accepted under the derived public key.
  if (has_d) {
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(pkey, pub, &len) != 1 || std::memcmp(pub, x.data(), 32) != 0) {
      return xerrors::New("invalid Ed25519 key: the private and public halves disagree");
    }
  }
  *out = std::move(key);
  return {};
}

// Dispatches on "kty" and then reads the members shared by the key kinds. *unknown_type becomes
// true only when "kty" is a string other than the three handled here; ParseJWKS uses it to tell an
// entry to skip from a broken one.
xerrors::Error FromJSON(const nlohmann::json& j, JWK* out, bool* unknown_type) {
  *unknown_type = false;
  if (!j.is_object()) return xerrors::New("JWK is not a JSON object");
  std::string kty;
  if (auto err = Member(j, "kty", true, &kty)) return err;
  JWK jwk;
  xerrors::Error err;
  if (kty == "RSA") {
    err = ParseRSA(j, &jwk.Key);
  } else if (kty == "EC") {
    err = ParseEC(j, &jwk.Key);
  } else if (kty == "OKP") {
    err = ParseOKP(j, &jwk.Key);
  } else {
    *unknown_type = true;
    return xerrors::Newf("unsupported key type %q", kty);
  }
  if (err) return err;
  if (auto e = Member(j, "kid", false, &jwk.KeyID)) return e;
  if (auto e = Member(j, "alg", false, &jwk.Algorithm)) return e;
  if (auto e = Member(j, "use", false, &jwk.Use)) return e;
  if (auto it = j.find("x5c"); it != j.end()) {
    if (!it->is_array()) return xerrors::New("JWK member \"x5c\" is not an array");
    for (const auto& entry : *it) {
      std::string der;
      // "x5c" entries use standard base64, unlike the other binary members, which are base64url.
      if (!entry.is_string() || !Base64Decode(entry.get<std::string>(), &der)) {
        return xerrors::New("JWK member \"x5c\" holds an entry that is not base64");
      }
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      pemutil::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      // d2i_X509 moves p past the certificate it read. If p stops short of the end, the entry
      // holds extra bytes after the certificate and is refused.
      if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return xerrors::Newf("JWK member \"x5c\" holds an invalid certificate: %s",
                             pemutil::TakeOpenSSLError("trailing data"));
      }
      jwk.Certificates.emplace_back(std::move(cert));
    }
  }
  *out = std::move(jwk);
  return {};
}

// Starts from a fresh object, so earlier content of j is lost. Empty optional fields are left out,
// and parsing gives them back as empty strings.
xerrors::Error ToJSON(const JWK& jwk, nlohmann::json& j) {
  if (!jwk.Key) return xerrors::New("JWK holds no key");
  j = nlohmann::json::object();
  if (auto err = KeyToJSON(jwk.Key.get(), j)) return err;
  if (!jwk.KeyID.empty()) j["kid"] = jwk.KeyID;
  if (!jwk.Algorithm.empty()) j["alg"] = jwk.Algorithm;
  if (!jwk.Use.empty()) j["use"] = jwk.Use;
  if (!jwk.Certificates.empty()) {
    nlohmann::json x5c = nlohmann::json::array();
    for (const auto& cert : jwk.Certificates) {
      unsigned char* der = nullptr;
      const int len = i2d_X509(cert.get(), &der);
      // Takes the buffer OpenSSL allocated before the length test, so it is freed on each way out
      // of this loop body.
      const pemutil::Owned<unsigned char> owned(der);
      if (len <= 0) return xerrors::New("unable to encode certificate");
      x5c.push_back(Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len))));
    }
    j["x5c"] = std::move(x5c);
  }
  return {};
}

// The JSON text of a key or key set. A key ID comes from outside and may
// hold bytes that are not UTF-8: that key set fails instead of ending the
// thread with the library's exception.
xerrors::Error Dump(const nlohmann::json& j, std::string* out) {
  try {
    *out = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return xerrors::Newf("encode JWK: %s", e.what());
  }
  return {};
}

}  // namespace

// False for a missing key too, so a false result does not by itself mean the key is private.
bool JWK::IsPublic() const {
  return Key && !HasPrivateKey(Key.get());
}

// Asks OpenSSL for the private component itself: the number for RSA and EC, the raw bytes for the
// Edwards and Montgomery kinds. A null key gives false.
bool HasPrivateKey(const evp_pkey_st* key) {
  if (key == nullptr) return false;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return GetBN(key, OSSL_PKEY_PARAM_RSA_D) != nullptr;
    case EVP_PKEY_EC:
      return GetBN(key, OSSL_PKEY_PARAM_PRIV_KEY) != nullptr;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
    case EVP_PKEY_X25519:
    case EVP_PKEY_X448: {
      size_t len = 0;
      // With a null buffer the call reports only the length, so the private bytes are not copied
      // out.
      return EVP_PKEY_get_raw_private_key(key, nullptr, &len) == 1 && len > 0;
    }
    default:
      return false;
  }
}

// Drops the private half by encoding the public key to DER and decoding that into a new key, as
// the encoding has no room for private values. A key without a private half takes the short way
// and is handed back unchanged.
xerrors::Error PublicKeyOf(const pemutil::KeyPtr& key, pemutil::KeyPtr* out) {
  if (!key) return xerrors::New("no key");
  if (!HasPrivateKey(key.get())) {
    *out = key;
    return {};
  }
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode public key"));
  const pemutil::Owned<unsigned char> owned(der);
  // d2i_PUBKEY advances the pointer it is given, so it works on a copy and der stays the start of
  // the buffer that is freed.
  const unsigned char* p = der;
  pemutil::EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
  if (pub == nullptr) return xerrors::New(pemutil::TakeOpenSSLError("unable to decode public key"));
  *out = std::move(pub);
  return {};
}

xerrors::Error MarshalJWK(const JWK& jwk, std::string* out) {
  nlohmann::json j;
  if (auto err = ToJSON(jwk, j)) return err;
  return Dump(j, out);
}

xerrors::Error ParseJWK(std::string_view json, JWK* out) {
  // The false argument turns exceptions off: invalid JSON comes back as a discarded value, tested
  // next.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return xerrors::New("JWK is not valid JSON");
  bool unknown = false;
  // The unknown flag is ignored here, because a single key of an unsupported type is an error;
  // only a set may skip it.
  return FromJSON(j, out, &unknown);
}

// One key that cannot be written fails the whole set, and *out is not assigned in that case.
xerrors::Error MarshalJWKS(const std::vector<JWK>& keys, std::string* out) {
  nlohmann::json arr = nlohmann::json::array();
  for (const JWK& k : keys) {
    nlohmann::json j;
    if (auto err = ToJSON(k, j)) return err;
    arr.push_back(std::move(j));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["keys"] = std::move(arr);
  return Dump(doc, out);
}

xerrors::Error ParseJWKS(std::string_view json, std::vector<JWK>* out) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return xerrors::New("JWK set is not a JSON object");
  auto it = doc.find("keys");
  if (it == doc.end() || !it->is_array()) return xerrors::New("JWK set has no \"keys\" array");
  std::vector<JWK> keys;
  for (size_t i = 0; i < it->size(); ++i) {
    JWK jwk;
    bool unknown = false;
    if (auto err = FromJSON((*it)[i], &jwk, &unknown)) {
      if (unknown) continue;
      // The index is the position in the document and counts skipped entries, so it can be larger
      // than the number of keys kept.
      return xerrors::Newf("key %d: %w", i, err);
    }
    keys.push_back(std::move(jwk));
  }
  *out = std::move(keys);
  return {};
}

// Compares public values only, so a private key equals its own public half. EVP_PKEY_eq also has
// negative results, such as for different key types; testing for exactly 1 makes those false.
bool PublicKeysEqual(const evp_pkey_st* a, const evp_pkey_st* b) {
  if (a == nullptr || b == nullptr) return false;
  return EVP_PKEY_eq(a, b) == 1;
}

}  // namespace kelto::spiffe
