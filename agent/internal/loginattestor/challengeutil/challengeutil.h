// Nonces of the attestors that sign a challenge: the central service's nonce
// and a fresh one of the agent's are bound together by hashing both.
#pragma once

#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::challengeutil {

inline constexpr size_t kNonceSize = 32;

// 32 bytes from the system's cryptographic random source; a failure is
// wrapped as "generating nonce".
xerrors::Error GenerateNonce(std::string* out);

// SHA-256 over the challenge nonce then the response nonce. Each must hold
// 32 bytes: "invalid challenge nonce" is checked before
// "invalid response nonce".
xerrors::Error CombineNonces(std::string_view challenge, std::string_view response, std::string* out);

}  // namespace kelto::challengeutil
