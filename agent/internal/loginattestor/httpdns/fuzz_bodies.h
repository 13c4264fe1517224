// Property checks on arbitrary challenges and fetch paths, shared by the
// attestation libFuzzer target (agent/internal/loginattestor/fuzz,
// selector 8) and a bounded deterministic pass in the unit tests.
// Returns the empty text when every property holds, else a description of
// the first that failed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::httpdns::fuzz {

// The input is read as a serialized challenge and as a fetch path. The
// checks never crash and fail only with their own texts; an accepted
// challenge's bytes are served exactly once under its identifier and never
// under another path; an arbitrary path takes nothing from the store unless
// it is exactly the prefix and a stored identifier.
std::string CheckChallenge(std::string_view data);

}  // namespace kelto::httpdns::fuzz
