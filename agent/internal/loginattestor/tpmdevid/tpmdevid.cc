/*
 * Helpers that turn TPM structures into bytes or text and back, without talking to a TPM.
 * PackSignature, SigScheme and AlgName each branch on an algorithm identifier, and in the first
 * two an identifier without a case is an error. MarshalPublic and UnmarshalPublic go through the
 * TSS marshalling library, which is loaded on demand, so both can fail before they look at their
 * input. Failures come back as xerrors values, and the functions keep no state between calls.
 */
#include "agent/internal/loginattestor/tpmdevid/tpmdevid.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <tss2/tss2_mu.h>

#include "agent/internal/loginattestor/tsslib/tsslib.h"
#include "common/core/format.h"
#include "common/pemutil/openssl.h"

namespace kelto::tpmdevid {

std::string NonceMessage(std::string_view nonce) {
  std::string m(kNonceTag);
  m.append(nonce);
  return m;
}

xerrors::Error PackSignature(const TPMT_SIGNATURE* sig, std::string* out) {
  if (!sig) return xerrors::New("nil signature");
  switch (sig->sigAlg) {
    case TPM2_ALG_RSASSA:
    case TPM2_ALG_RSAPSS: {
      // The signature is a union, so sigAlg decides which member may be read; both RSA members
      // hold a sized buffer that is copied unchanged.
      const auto& s = sig->sigAlg == TPM2_ALG_RSASSA ? sig->signature.rsassa.sig : sig->signature.rsapss.sig;
      out->assign(reinterpret_cast<const char*>(s.buffer), s.size);
      return {};
    }
    case TPM2_ALG_ECDSA: {
      const auto& e = sig->signature.ecdsa;
      const pemutil::Owned<ECDSA_SIG> es(ECDSA_SIG_new());
      pemutil::Owned<BIGNUM> r(BN_bin2bn(e.signatureR.buffer, e.signatureR.size, nullptr));
      pemutil::Owned<BIGNUM> s(BN_bin2bn(e.signatureS.buffer, e.signatureS.size, nullptr));
      // The null checks come first because set0 needs all three objects. It takes over r and s
      // only when it returns 1, so on failure the local owners still free them.
      if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) {
        return xerrors::Wrap(xerrors::New("cannot build the signature"), "marshal ECDSA signature");
      }
      // The signature owns both numbers now.
      (void)r.release();
      (void)s.release();
      // With a null pointer i2d_ECDSA_SIG allocates the output itself. The buffer gets an owner
      // before n is checked, so every return frees it. Integers are encoded without padding, so
      // the DER length varies between signatures of the same key.
      unsigned char* der = nullptr;
      const int n = i2d_ECDSA_SIG(es.get(), &der);
      const pemutil::Owned<unsigned char> owned(der);
      if (n <= 0) return xerrors::Wrap(xerrors::New("cannot encode the signature"), "marshal ECDSA signature");
      out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      return {};
    }
    default:
      return xerrors::New("unrecognized signature algorithm");
  }
}

std::string StripTPM2BPrefix(std::string_view bytes) {
  if (bytes.size() >= 2) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended. For example, 00 03 61
    // 62 63 gives n = 3 = 5 - 2 and returns the last three bytes, while 00 04 61 62 63 comes back
    // whole.
    const size_t n = (static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]);
    if (n == bytes.size() - 2) return std::string(bytes.substr(2));
  }
  return std::string(bytes);
}

xerrors::Error SigScheme(const TPMT_PUBLIC& pub, TPMT_SIG_SCHEME* out) {
  if (!(pub.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT)) return xerrors::New("key does not have signing attribute");
  switch (pub.type) {
    case TPM2_ALG_RSA: {
      const auto& s = pub.parameters.rsaDetail.scheme;
      if (s.scheme == TPM2_ALG_NULL) return xerrors::New("malformed RSA key: missing sign scheme");
      out->scheme = s.scheme;
      // Only the hash is copied here, through the generic view of the details union, so the same
      // line serves whichever RSA scheme the key names.
      out->details.any.hashAlg = s.details.anySig.hashAlg;
      return {};
    }
    case TPM2_ALG_ECC: {
      const auto& s = pub.parameters.eccDetail.scheme;
      if (s.scheme == TPM2_ALG_NULL) return xerrors::New("malformed ECC key: missing sign scheme");
      out->scheme = s.scheme;
      out->details.any.hashAlg = s.details.anySig.hashAlg;
      // ECDAA carries a counter beside the hash; the other schemes have none to copy.
      if (s.scheme == TPM2_ALG_ECDAA) out->details.ecdaa.count = s.details.ecdaa.count;
      return {};
    }
    default:
      return xerrors::Newf("unsupported key type 0x%s", core::Sprintf("%04x", static_cast<unsigned>(pub.type)));
  }
}

// The value is matched against TPM algorithm identifiers; the fallback prints it in decimal, so
// 0x0099 becomes "Alg?<153>".
std::string AlgName(uint16_t alg) {
  switch (alg) {
    case 0x0000:
      return "AlgUnknown";
    case 0x0001:
      return "RSA";
    case 0x0004:
      return "SHA1";
    case 0x0005:
      return "HMAC";
    case 0x0006:
      return "AES";
    case 0x0008:
      return "KeyedHash";
    case 0x000A:
      return "XOR";
    case 0x000B:
      return "SHA256";
    case 0x000C:
      return "SHA384";
    case 0x000D:
      return "SHA512";
    case 0x0010:
      return "AlgNull";
    case 0x0014:
      return "RSASSA";
    case 0x0015:
      return "RSAES";
    case 0x0016:
      return "RSAPSS";
    case 0x0017:
      return "OAEP";
    case 0x0018:
      return "ECDSA";
    case 0x0019:
      return "ECDH";
    case 0x001A:
      return "ECDAA";
    case 0x0021:
      return "KDF2";
    case 0x0023:
      return "ECC";
    case 0x0025:
      return "SymCipher";
    case 0x0027:
      return "SHA3_256";
    case 0x0028:
      return "SHA3_384";
    case 0x0029:
      return "SHA3_512";
    case 0x0040:
      return "CTR";
    case 0x0041:
      return "OFB";
    case 0x0042:
      return "CBC";
    case 0x0043:
      return "CFB";
    case 0x0044:
      return "ECB";
    default:
      return "Alg?<" + std::to_string(alg) + ">";
  }
}

xerrors::Error MarshalPublic(const TPMT_PUBLIC& pub, std::string* out) {
  // Lib() is used only once Load() has succeeded.
  if (auto err = tsslib::Load()) return err;
  uint8_t buf[sizeof(TPMT_PUBLIC)];
  size_t off = 0;
  if (TSS2_RC rc = tsslib::Lib().Tss2_MU_TPMT_PUBLIC_Marshal(&pub, buf, sizeof buf, &off)) {
    return xerrors::Newf("TPMT_PUBLIC marshalling failed (0x%s)", core::Sprintf("%x", rc));
  }
  // off is the number of bytes written, so the unused tail of buf stays out of the result.
  out->assign(reinterpret_cast<char*>(buf), off);
  return {};
}

xerrors::Error UnmarshalPublic(std::string_view bytes, TPMT_PUBLIC* out) {
  if (auto err = tsslib::Load()) return err;
  size_t off = 0;
  *out = {};
  TSS2_RC rc = tsslib::Lib().Tss2_MU_TPMT_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                           &off, out);
  if (rc) return xerrors::New("malformed TPMT_PUBLIC");
  // The decoder stops at the end of the structure, so leftover input shows only as off being
  // smaller than the input size. By then out is already filled; callers must go by the returned
  // error.
  if (off != bytes.size()) return xerrors::New("trailing bytes after TPMT_PUBLIC");
  return {};
}

}  // namespace kelto::tpmdevid
