// The cluster-version-key proof: the agent signs the central service's nonce,
// a nonce of its own and the platform's identity data with the key that the
// central service registered for the cluster version. The static-key agent
// attestor signs its challenge answer with the same proof.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/clusterversionkey/ed25519ph.h"
#include "common/xerrors/errors.h"

namespace kelto::clusterversionkey {

// The context string of every proof signature. Agent, static-key attestor
// and central service must all use this one value.
inline constexpr std::string_view kProofContext = "kelto-cvk-proof-1";
static_assert(kProofContext.size() == 17);

inline constexpr size_t kNonceSize = 32;

struct SignedProof {
  std::string server_nonce;
  std::string agent_nonce;  // kNonceSize random bytes
  std::string data;         // the additional (provider identity) data
  std::string signature;    // kSignatureSize bytes
};

// Signs a proof with a 64-byte Ed25519 private key (seed, then public key).
// Fails with "invalid private key", "invalid server nonce: ..." ("nonce is
// empty" or "expected nonce length 32 but got N"), "failed to generate proof
// nonce: ..." or "failed to sign key proof: ...".
xerrors::Error SignProof(std::span<const uint8_t> private_key, std::string_view server_nonce, std::string_view data,
                         SignedProof* out);

// True when signature is the proof signature of the nonces and data by the
// 32-byte public key.
bool VerifyProof(std::span<const uint8_t> public_key, std::string_view server_nonce, std::string_view agent_nonce,
                 std::string_view data, std::string_view signature);

// SHA-512 of agent nonce, server nonce and data, concatenated.
std::array<uint8_t, kPreHashSize> ComputeProofHash(std::string_view agent_nonce, std::string_view server_nonce,
                                                   std::string_view data);

// kNonceSize bytes from the system's cryptographic random source.
xerrors::Error NewProofNonce(std::string* out);

}  // namespace kelto::clusterversionkey
