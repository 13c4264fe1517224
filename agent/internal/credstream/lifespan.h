// The lifetime of an X.509-SVID as the X.509-SVID stream's rotation reads it.
#pragma once

#include <chrono>
#include <utility>

#include "common/pemutil/openssl.h"
#include "common/spiffe/svid.h"

namespace kelto::credstream {

using TimePoint = std::chrono::system_clock::time_point;

// notBefore and notAfter of a certificate; two zero times for null.
std::pair<TimePoint, TimePoint> CertLifespan(const x509_st* cert);

// notBefore and notAfter of the SVID's leaf (its first certificate); two zero
// times when there is no SVID or no certificate.
std::pair<TimePoint, TimePoint> Lifespan(const spiffe::X509SVID* svid);

// True when now is at or after notBefore + (notAfter - notBefore) / 2 of the
// leaf, the halved span truncated towards zero to whole nanoseconds. An
// absent SVID or an empty chain is always past its half-life.
bool IsPastHalfLife(TimePoint now, const spiffe::X509SVID* svid);

}  // namespace kelto::credstream
