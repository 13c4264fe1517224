#include "common/clusterversionkey/ed25519ph.h"

#include <sodium.h>

#include <cstring>

namespace kelto::clusterversionkey {
namespace internal {
namespace {

constexpr char kDomPrefix[] = "SigEd25519 no Ed25519 collisions";

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Wipes a secret buffer when it goes out of scope.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  ~Secret() { sodium_memzero(b.data(), b.size()); }
  uint8_t* data() { return b.data(); }
};

// dom2(F, C) of RFC 8032; nothing for plain Ed25519.
void HashDom(crypto_hash_sha512_state* st, Variant v, std::string_view context) {
  if (v == Variant::kPure) return;
  crypto_hash_sha512_update(st, reinterpret_cast<const uint8_t*>(kDomPrefix), sizeof(kDomPrefix) - 1);
  const uint8_t flag_and_len[2] = {static_cast<uint8_t>(v == Variant::kPh ? 1 : 0),
                                   static_cast<uint8_t>(context.size())};
  crypto_hash_sha512_update(st, flag_and_len, sizeof(flag_and_len));
  crypto_hash_sha512_update(st, reinterpret_cast<const uint8_t*>(context.data()), context.size());
}

bool ArgsValid(Variant v, std::span<const uint8_t> message, std::string_view context) {
  if (v == Variant::kPh && message.size() != kPreHashSize) return false;
  if (v == Variant::kPure && !context.empty()) return false;
  return context.size() <= kMaxContextSize;
}

// k = SHA-512(dom2 || R || A || M) mod L.
void Challenge(Variant v, std::string_view context, const uint8_t* r, const uint8_t* a,
               std::span<const uint8_t> message, uint8_t k[crypto_core_ed25519_SCALARBYTES]) {
  uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  HashDom(&st, v, context);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a, 32);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_final(&st, digest);
  crypto_core_ed25519_scalar_reduce(k, digest);
}

}  // namespace

bool Sign(Variant v, std::span<const uint8_t> private_key, std::span<const uint8_t> message, std::string_view context,
          Signature* out) {
  if (!SodiumReady() || private_key.size() != kPrivateKeySize || !ArgsValid(v, message, context)) {
    return false;
  }
  const uint8_t* seed = private_key.data();
  const uint8_t* public_key = private_key.data() + kSeedSize;

  // The expanded key: the clamped secret scalar s and the nonce prefix.
  Secret<crypto_hash_sha512_BYTES> h;
  crypto_hash_sha512(h.data(), seed, kSeedSize);
  h.b[0] &= 248;
  h.b[31] &= 127;
  h.b[31] |= 64;

  // The public half must be the one of the seed, or the signature would be
  // made for a key nobody holds.
  uint8_t a[32];
  if (crypto_scalarmult_ed25519_base_noclamp(a, h.data()) != 0 || sodium_memcmp(a, public_key, sizeof(a)) != 0) {
    return false;
  }

  // r = SHA-512(dom2 || prefix || M) mod L; R = [r]B.
  Secret<crypto_hash_sha512_BYTES> rh;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  HashDom(&st, v, context);
  crypto_hash_sha512_update(&st, h.data() + 32, 32);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_final(&st, rh.data());
  sodium_memzero(&st, sizeof(st));
  Secret<crypto_core_ed25519_SCALARBYTES> r;
  crypto_core_ed25519_scalar_reduce(r.data(), rh.data());
  uint8_t big_r[32];
  if (crypto_scalarmult_ed25519_base_noclamp(big_r, r.data()) != 0) return false;

  // S = (r + k * s) mod L, with s reduced first.
  uint8_t k[crypto_core_ed25519_SCALARBYTES];
  Challenge(v, context, big_r, a, message, k);
  Secret<crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide_s;
  std::memcpy(wide_s.data(), h.data(), 32);
  Secret<crypto_core_ed25519_SCALARBYTES> s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide_s.data());
  Secret<crypto_core_ed25519_SCALARBYTES> ks;
  crypto_core_ed25519_scalar_mul(ks.data(), k, s.data());
  uint8_t big_s[32];
  crypto_core_ed25519_scalar_add(big_s, r.data(), ks.data());

  std::memcpy(out->data(), big_r, 32);
  std::memcpy(out->data() + 32, big_s, 32);
  return true;
}

bool Verify(Variant v, std::span<const uint8_t> public_key, std::span<const uint8_t> message, std::string_view context,
            std::span<const uint8_t> signature) {
  if (!SodiumReady() || public_key.size() != kPublicKeySize || signature.size() != kSignatureSize ||
      !ArgsValid(v, message, context)) {
    return false;
  }
  const uint8_t* big_r = signature.data();
  const uint8_t* big_s = signature.data() + 32;
  // S must be canonical (below L): reducing it must not change it.
  uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  std::memcpy(wide, big_s, 32);
  uint8_t reduced[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, big_s, 32) != 0) return false;
  // A and R must be points of the main subgroup, neither of small order.
  if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1 || crypto_core_ed25519_is_valid_point(big_r) != 1) {
    return false;
  }

  // [S]B == R + [k]A.
  uint8_t k[crypto_core_ed25519_SCALARBYTES];
  Challenge(v, context, big_r, public_key.data(), message, k);
  uint8_t sb[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, big_s) != 0) return false;
  uint8_t ka[32];
  if (crypto_scalarmult_ed25519_noclamp(ka, k, public_key.data()) != 0) return false;
  uint8_t sum[32];
  if (crypto_core_ed25519_add(sum, big_r, ka) != 0) return false;
  return sodium_memcmp(sum, sb, 32) == 0;
}

}  // namespace internal

bool Ed25519phSign(std::span<const uint8_t> private_key, std::span<const uint8_t> prehash, std::string_view context,
                   Signature* out) {
  return internal::Sign(internal::Variant::kPh, private_key, prehash, context, out);
}

bool Ed25519phVerify(std::span<const uint8_t> public_key, std::span<const uint8_t> prehash, std::string_view context,
                     std::span<const uint8_t> signature) {
  return internal::Verify(internal::Variant::kPh, public_key, prehash, context, signature);
}

}  // namespace kelto::clusterversionkey
