/*
 * Builds and checks proofs that tie two nonces and the caller's data to one Ed25519 key. SignProof
 * rejects a bad key or server nonce, draws an agent nonce, and signs the digest of all three parts
 * under kProofContext. VerifyProof rebuilds that digest from the parts it is handed, so both
 * directions depend on ComputeProofHash feeding them in the same order.
 */
#include "common/clusterversionkey/proof.h"

#include <openssl/rand.h>
#include <sodium.h>

#include "common/core/format.h"

namespace kelto::clusterversionkey {
namespace {

// Views the characters in place without a copy, so the span is valid only as long as the storage
// behind s.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::array<uint8_t, kPreHashSize> ComputeProofHash(std::string_view agent_nonce, std::string_view server_nonce,
                                                   std::string_view data) {
  std::array<uint8_t, kPreHashSize> out{};
  // Three updates give the same digest as one SHA-512 over the joined string, without building
  // that string.
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, Bytes(agent_nonce).data(), agent_nonce.size());
  crypto_hash_sha512_update(&st, Bytes(server_nonce).data(), server_nonce.size());
  crypto_hash_sha512_update(&st, Bytes(data).data(), data.size());
  crypto_hash_sha512_final(&st, out.data());
  return out;
}

namespace {

xerrors::Error checkNonceSize(std::string_view nonce) {
  if (nonce.empty()) return xerrors::New("nonce is empty");
  if (nonce.size() != kNonceSize) {
    return xerrors::Newf("expected nonce length %d but got %d", kNonceSize, nonce.size());
  }
  return {};
}

}  // namespace

xerrors::Error NewProofNonce(std::string* out) {
  std::string nonce(kNonceSize, '\0');
  // RAND_bytes reports success only as 1; its failures are 0 or -1, so a plain truth test would
  // let -1 through.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return xerrors::New("random source failed");
  }
  *out = std::move(nonce);
  return {};
}

xerrors::Error SignProof(std::span<const uint8_t> private_key, std::string_view server_nonce, std::string_view data,
                         SignedProof* out) {
  // A key of the wrong length is as unusable as an empty one.
  if (private_key.size() != kPrivateKeySize) return xerrors::New("invalid private key");
  // Checked before a nonce is drawn, so bad input uses no random bytes.
  if (auto err = checkNonceSize(server_nonce)) return xerrors::Wrap(err, "invalid server nonce");
  std::string agent_nonce;
  if (auto err = NewProofNonce(&agent_nonce)) return xerrors::Wrap(err, "failed to generate proof nonce");
  const auto digest = ComputeProofHash(agent_nonce, server_nonce, data);
  Signature sig;
  if (!Ed25519phSign(private_key, digest, kProofContext, &sig)) {
    return xerrors::Wrap(xerrors::New("the private key's public half does not match its seed"),
                         "failed to sign key proof");
  }
  // *out is first written here, after signing has succeeded; every error return above leaves the
  // caller's proof as it was.
  out->server_nonce = std::string(server_nonce);
  out->agent_nonce = std::move(agent_nonce);
  out->data = std::string(data);
  out->signature.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
  return {};
}

bool VerifyProof(std::span<const uint8_t> public_key, std::string_view server_nonce, std::string_view agent_nonce,
                 std::string_view data, std::string_view signature) {
  const auto digest = ComputeProofHash(agent_nonce, server_nonce, data);
  return Ed25519phVerify(public_key, digest, kProofContext, Bytes(signature));
}

}  // namespace kelto::clusterversionkey
