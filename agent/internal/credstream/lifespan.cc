/*
 * Reads a certificate's validity times through OpenSSL and tests a moment against their midpoint.
 * A missing SVID, an empty chain or an unreadable time becomes the epoch instead of an error, and
 * the half-life test builds on that.
 */
#include "agent/internal/credstream/lifespan.h"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace kelto::credstream {
namespace {

TimePoint FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint();
  // timegm takes the fields as UTC; mktime would shift them by the host's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::pair<TimePoint, TimePoint> CertLifespan(const x509_st* cert) {
  if (cert == nullptr) return {};
  return {FromASN1(X509_get0_notBefore(cert)), FromASN1(X509_get0_notAfter(cert))};
}

std::pair<TimePoint, TimePoint> Lifespan(const spiffe::X509SVID* svid) {
  if (svid == nullptr || svid->Certificates.empty()) return {};
  return CertLifespan(svid->Certificates.front().get());
}

bool IsPastHalfLife(TimePoint now, const spiffe::X509SVID* svid) {
  const auto [not_before, not_after] = Lifespan(svid);
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(not_after - not_before);
  // From 10:00 to 11:00 this gives 10:30. Two zero times give the epoch, which a present-day now
  // has passed.
  const TimePoint half = not_before + std::chrono::duration_cast<TimePoint::duration>(span / 2);
  return now >= half;
}

}  // namespace kelto::credstream
