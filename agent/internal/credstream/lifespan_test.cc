/*
 * Checks the half-life rule on a certificate issued by a test CA and on SVIDs that have no
 * certificate. The first test pins the exact boundary, the second the fallback to zero times.
 */
#include "agent/internal/credstream/lifespan.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::credstream {
namespace {

using namespace std::chrono_literals;

TEST(X509SVIDLifespanTest, HalfLifeIsInclusive) {
  const auto td = spiffe::RequireTrustDomainFromString("example.org");
  auto ca = spiffetest::CA::New(td);
  // 10:00:00 to 11:00:00 on some day.
  const TimePoint start = std::chrono::system_clock::from_time_t(1700000000 - 1700000000 % 86400 + 10 * 3600);
  spiffetest::CertTemplate t;
  t.uris = {"spiffe://example.org/w"};
  t.key_usage = KU_DIGITAL_SIGNATURE;
  t.not_before = start;
  t.not_after = start + 1h;
  spiffe::X509SVID svid;
  svid.Certificates = {ca.Issue(t, spiffetest::NewKey())};

  // The bounds come back unchanged from the certificate because start falls on a whole second, and
  // certificate times are read in whole seconds.
  auto [nb, na] = Lifespan(&svid);
  EXPECT_EQ(nb, start);
  EXPECT_EQ(na, start + 1h);
  // The midpoint is 10:30:00, so one nanosecond earlier is still false and equality is true.
  EXPECT_FALSE(IsPastHalfLife(start + 30min - 1ns, &svid));
  EXPECT_TRUE(IsPastHalfLife(start + 30min, &svid));
  EXPECT_TRUE(IsPastHalfLife(start + 2h, &svid));
  EXPECT_FALSE(IsPastHalfLife(start, &svid));
}

TEST(X509SVIDLifespanTest, NoSVIDOrNoCertificateIsPastHalfLife) {
  EXPECT_EQ(Lifespan(nullptr), std::make_pair(TimePoint(), TimePoint()));
  const TimePoint now = std::chrono::system_clock::now();
  EXPECT_TRUE(IsPastHalfLife(now, nullptr));
  // An SVID object without certificates takes the other branch of the guard in Lifespan.
  spiffe::X509SVID empty;
  EXPECT_TRUE(IsPastHalfLife(now, &empty));
}

}  // namespace
}  // namespace kelto::credstream
