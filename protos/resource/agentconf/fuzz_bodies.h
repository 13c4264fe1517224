// Property checks on arbitrary input for the decoders of the resource
// container and the agent configuration, shared by the libFuzzer targets and
// a bounded deterministic pass in the unit tests. Each returns the empty text
// when every property holds, else a description of the first that failed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::agentconf::fuzz {

// The container's binary and JSON readers never crash; a refusal leaves the
// container unchanged; what they accept writes back to bytes that read back
// to an equal container and write again to the same bytes.
std::string CheckContainer(std::string_view data);

// The same for the agent configuration record's CBOR and JSON readers:
// refusals leave the record unchanged, and what is accepted encodes to
// bytes that decode to a record encoding to the same bytes.
std::string CheckV1(std::string_view data);

}  // namespace kelto::agentconf::fuzz
