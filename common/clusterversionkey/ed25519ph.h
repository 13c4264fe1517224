// Ed25519ph (RFC 8032, section 5.1, with the pre-hash flag and a context
// string) over libsodium's low-level group operations: neither OpenSSL 3.0
// nor libsodium's high-level API offers the pre-hashed variant with a
// context.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelto::clusterversionkey {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
// The private key in its common 64-byte form: the seed, then the public key.
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kSignatureSize = 64;
// The pre-hash is a SHA-512 digest.
inline constexpr size_t kPreHashSize = 64;
// RFC 8032 limits the context string to 255 bytes.
inline constexpr size_t kMaxContextSize = 255;

using Signature = std::array<uint8_t, kSignatureSize>;

// Signs the 64-byte pre-hash under the context. False only for arguments of
// the wrong size (a private key other than 64 bytes, a pre-hash other than 64
// bytes, a context over 255 bytes) or a private key whose public half does
// not belong to its seed.
bool Ed25519phSign(std::span<const uint8_t> private_key, std::span<const uint8_t> prehash, std::string_view context,
                   Signature* out);

// True when the signature is a valid Ed25519ph signature of the pre-hash
// under the context by the public key.
bool Ed25519phVerify(std::span<const uint8_t> public_key, std::span<const uint8_t> prehash, std::string_view context,
                     std::span<const uint8_t> signature);

namespace internal {
// The scheme of RFC 8032 section 5.1 that a signature is made under: plain
// Ed25519 (no dom2 prefix), Ed25519ctx (dom2 with flag 0) or Ed25519ph (dom2
// with flag 1, the message being the pre-hash).
enum class Variant { kPure, kCtx, kPh };

bool Sign(Variant v, std::span<const uint8_t> private_key, std::span<const uint8_t> message, std::string_view context,
          Signature* out);
bool Verify(Variant v, std::span<const uint8_t> public_key, std::span<const uint8_t> message, std::string_view context,
            std::span<const uint8_t> signature);
}  // namespace internal

}  // namespace kelto::clusterversionkey
