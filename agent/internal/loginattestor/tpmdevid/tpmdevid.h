// Pieces of the tpm_devid attestor that both its device layer and its
// payloads use: the nonce message the DevID key signs, the packing of a TPM
// signature into the response, the signing scheme of a public area, the
// optional TPM2B size prefix of key files, and the names of algorithms.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::tpmdevid {

// The 20-byte tag in front of the nonce; the central service uses the same
// constant when it checks the signature.
inline constexpr std::string_view kNonceTag = "KELTO DEVID NONCE v1";
static_assert(kNonceTag.size() == 20);

// The tag followed by the nonce.
std::string NonceMessage(std::string_view nonce);

// The signature as the response carries it: RSA (RSASSA, RSAPSS) as the bare
// value; ECDSA as a DER SEQUENCE of r and s. "nil signature",
// "marshal ECDSA signature: ..." or "unrecognized signature algorithm".
xerrors::Error PackSignature(const TPMT_SIGNATURE* sig, std::string* out);

// Drops a leading big-endian 16-bit size that equals the count of the bytes
// after it; otherwise the bytes stay as they are.
std::string StripTPM2BPrefix(std::string_view bytes);

// The signing scheme of a key: "key does not have signing attribute",
// "malformed RSA key: missing sign scheme", "malformed ECC key: missing sign
// scheme" or "unsupported key type 0x%04x".
xerrors::Error SigScheme(const TPMT_PUBLIC& pub, TPMT_SIG_SCHEME* out);

// "RSA", "SHA256", ..., "AlgUnknown" for 0, "Alg?<n>" for identifiers
// without a name.
std::string AlgName(uint16_t alg);

// TPM encoding of a public area, and back (all bytes must be used).
xerrors::Error MarshalPublic(const TPMT_PUBLIC& pub, std::string* out);
xerrors::Error UnmarshalPublic(std::string_view bytes, TPMT_PUBLIC* out);

}  // namespace kelto::tpmdevid
