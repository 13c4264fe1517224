// Property checks on arbitrary child output, shared by the attestation
// libFuzzer target (agent/internal/loginattestor/fuzz, selector 7)
// and a bounded deterministic pass in the unit tests. Returns the empty text
// when every property holds, else a description of the first that failed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::agentextension::fuzz {

// The response reader never crashes; the values it yields and the error
// that ends them do not depend on how the output was split into reads;
// every value is an object; errors are the reader's fixed texts and never
// quote the output; and ProofPayload on each value fails only with its own
// texts.
std::string CheckResponseReader(std::string_view data);

}  // namespace kelto::agentextension::fuzz
