// The WIT-SVID credential stream: one per workload subscription to workload
// identity tokens. Each rotation generates a fresh proof-of-possession key,
// has a WIT-SVID minted for its public half and hands the token with the
// private key (as a JSON Web Key) to the workload in a WITSVIDUpdate.
//
// It shares the loop of the X.509-SVID stream (wake at least every 60 s,
// back-off from 500 ms by 1.5 up to 60 s, jittered and token-bucketed
// rotation after a taint) and differs in this: it renews at half of the
// token's lifetime as received, needs no bundles (a bundle state only updates
// the taint information), keeps no store, and ends on FailedPrecondition or
// Unimplemented.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/attestor/attestor.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/gate.h"
#include "agent/internal/credstream/metrics.h"
#include "common/pemutil/openssl.h"
#include "agent/internal/crypto/keytype/keytype.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"

namespace kelto::credstream {

using WITSVIDSource = updatestream::Source<credrecords::WITSVIDUpdate>;

// The kind of proof-of-possession key.
enum class WITConfirmationKeyType : int {
  kECP256 = 0,   // ECDSA on NIST P-256, "ES256"
  kRSA2048 = 1,  // RSA with a 2048-bit modulus, "RS256"
};

// A new private key of the type and its JWS algorithm name. Failures:
// "generate ECDSA key" or "generate RSA key" wrapping the cause;
// "unsupported WIT confirmation key type %d" for other values. The key
// comes from gen (the agent's key pool lane) when given.
xerrors::Error GenerateConfirmationKey(WITConfirmationKeyType t, pemutil::KeyPtr* key, std::string* alg,
                                       keytype::Generator* gen = nullptr);

// Absent jitter and gate take the defaults of the X.509-SVID source; an
// absent key generator makes each confirmation key on the request; absent
// executors are the source's own. A stream of a source without attestor,
// minter or bundle cache ends at once with an error naming what is missing.
std::shared_ptr<WITSVIDSource> NewWITSVIDSource(
    xlog::ContextLogger log, std::shared_ptr<attestor::CallerAttestor> attestor,
    std::shared_ptr<credrecords::WITSVIDMinter> minter, std::shared_ptr<bundlecache::Cache> bundle_cache,
    core::Duration reattest_interval, clock::Clock clk, std::shared_ptr<CacheMetrics> cache_metrics,
    WITConfirmationKeyType key_type, TaintJitter taint_jitter, TaintGate taint_gate,
    std::shared_ptr<keytype::Generator> key_generator = nullptr, std::shared_ptr<MintExecutors> executors = nullptr);

}  // namespace kelto::credstream
