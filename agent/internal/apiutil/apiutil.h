// Conversions from the agent credential API's wire messages into the
// agent's own types.
#pragma once

#include <set>
#include <string>

#include "common/spiffe/bundle.h"
#include "common/xerrors/errors.h"

namespace com::kelto::agent::v1::agent {
class Bundle;
}

namespace kelto::apiutil {

namespace agentapi = ::com::kelto::agent::v1::agent;

// The tainted key-set identifiers of one trust domain.
using KeySetIDs = std::set<std::string>;

// The SPIFFE bundle of a wire bundle (null counts as an empty one):
//  - the trust domain from trust_domain_name ("failed to parse bundle trust
//    domain" wrapping the cause);
//  - the sequence number and the refresh hint (seconds) when not zero;
//  - every X.509 authority's DER certificate ("failed to parse bundle
//    certificate" wrapping the cause);
//  - every JWT and WIT authority: a key ID is required ("JWT authority missing
//    key ID", "WIT authority missing key ID"), the key is PKIX DER ("failed to
//    parse JWT authority public key", ... wrapping the cause), and added under
//    its ID ("failed to add JWT authority to bundle", ... wrapping the cause).
// The authorities' tainted flags are not read.
xerrors::Error BundleFromProto(const agentapi::Bundle* in, spiffe::Bundle* out);

// The set of a bundle's tainted key-set identifiers.
KeySetIDs TaintedKeySetIDsFromProto(const agentapi::Bundle& in);

}  // namespace kelto::apiutil
