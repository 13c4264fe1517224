// Property checks of the agent attestors' decoders of outside input (the
// central service's challenge payloads, the settings map, SSH key and
// certificate text, an extension child's output, HTTP challenge fetches),
// shared by the libFuzzer target and a deterministic pass in the unit tests.
#pragma once

#include <string>
#include <string_view>

namespace kelto::loginattestor::fuzz {

// The first byte picks the decoder, the rest is its input:
//   0 static_key challenge, 1 x509pop challenge to an RSA key,
//   2 x509pop challenge to an ECDSA key, 3 ssh_pop challenge,
//   4 a settings map (JSON text) for the settings decoder,
//   5 authorized-keys text, 6 an SSH host private key file,
//   7 an extension child's output, 8 an HTTP challenge (serialized) or a
//   fetch path.
// Nothing crashes or throws; an answer that is made is compact JSON with
// the members of its attestor. Returns "" when every property holds, else
// the first that failed.
std::string CheckInput(std::string_view data);

}  // namespace kelto::loginattestor::fuzz
