// The X.509-SVID credential stream: one per workload connection. It attests
// the caller, has an X.509-SVID minted for the caller's attributes, follows
// the X.509 trust bundles, and keeps the SVID fresh for as long as the
// connection lasts, sending an X509SVIDUpdate whenever the SVID or the
// bundles change.
//
// A stream rotates its SVID when it has none (after trying the store), when
// the caller's attributes changed, at half-life, some random time after the
// issuing key set was tainted (passing the source's token bucket first), and
// when a new bundle state no longer verifies it. A freshly minted SVID that
// the held bundles do not verify (the central service signs with keys whose
// bundle has not reached the agent yet) is held back, the previous one
// staying current, until a bundle state verifies it or for 30 s at most; then
// it is sent all the same with a warning. It wakes at least every 60 s
// and backs off from 500 ms by 1.5 up to 60 s after a failed rotation. It
// ends with its context, with a failed attestation, or with a rotation that
// failed with FailedPrecondition.
//
//   auto source = credstream::NewX509SVIDSource(log, attestor, minter, cache, 30min, clk,
//                                               cache_metrics, attestation_recorder, nullptr, nullptr, nullptr);
//   auto [stream, close] = source->OpenUpdateStream(ctx);
//   while (auto item = stream.Recv(ctx)) {
//     if (item->Err) break;            // the stream's final item
//     serve(*item->Update);            // SVID and X.509 bundles
//   }
//   close();
#pragma once

#include <memory>

#include "agent/internal/attestor/attestor.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/gate.h"
#include "agent/internal/credstream/metrics.h"
#include "common/telemetry/telemetry.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"

namespace kelto::credstream {

using X509SVIDSource = updatestream::Source<credrecords::X509SVIDUpdate>;

// Absent options take their defaults: jitter uniform in [0, 60 s); gate a
// token bucket of 20 permits per second with a burst of 20, full at start,
// shared by all streams of this source; store one that keeps nothing. A
// re-attestation interval of 0 or less attests once per stream. The cache
// metrics and the attestation recorder may be absent (null, missing).
//
// A stream of a source without attestor, minter or bundle cache ends at once
// with an error naming what is missing. The rotations run on executors (the
// agent's, which it stops when it stops; absent: the source's own).
std::shared_ptr<X509SVIDSource> NewX509SVIDSource(
    xlog::ContextLogger log, std::shared_ptr<attestor::CallerAttestor> attestor,
    std::shared_ptr<credrecords::X509SVIDMinter> minter, std::shared_ptr<bundlecache::Cache> bundle_cache,
    core::Duration reattest_interval, clock::Clock clk, std::shared_ptr<CacheMetrics> cache_metrics,
    telemetry::OperationRecorder attestation_recorder, TaintJitter taint_jitter, TaintGate taint_gate,
    std::shared_ptr<credrecords::X509SVIDStore> store, std::shared_ptr<MintExecutors> executors = nullptr);

}  // namespace kelto::credstream
