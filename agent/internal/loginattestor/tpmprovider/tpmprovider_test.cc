/*
 * Tests the store that keeps an AK between the two halves of a TPM login: it is filed under a
 * session ID when a proof is made and taken out when the answer comes. An AK enters through
 * StorePending or ProveWithPendingAK, and TakePending both reads and removes it. The fixture's
 * tests share a fake clock that they move with Advance; the threaded test gets its provider from
 * NewProvider.
 */
#include "agent/internal/loginattestor/tpmprovider/tpmprovider.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/clock/fake.h"

namespace kelto::tpmprovider {
namespace {

using namespace std::chrono_literals;

class ProviderTest : public ::testing::Test {
 protected:
  // Declared before provider_, whose initializer already uses it; members are built in declaration
  // order.
  std::shared_ptr<clock::FakeBackend> fake_ = std::make_shared<clock::FakeBackend>();
  TPMProvider provider_{clock::Clock(fake_)};
};

TEST_F(ProviderTest, SessionIDsAreFreshLowerHex) {
  std::string a, b;
  ASSERT_FALSE(provider_.NewSessionID(&a));
  ASSERT_FALSE(provider_.NewSessionID(&b));
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  provider_.StorePending(a, "ak-a");
  provider_.StorePending(b, "ak-b");
  EXPECT_EQ(provider_.PendingCount(), 2u);
}

TEST_F(ProviderTest, TakeRemovesAndReplacesByID) {
  provider_.StorePending("s", "first");
  provider_.StorePending("s", "second");
  std::string ak;
  ASSERT_TRUE(provider_.TakePending("s", &ak));
  EXPECT_EQ(ak, "second");
  EXPECT_FALSE(provider_.TakePending("s", &ak));
  // A failed take also clears the output, so "second" from the take before does not linger.
  EXPECT_EQ(ak, "");
}

// Staleness is judged only when something is stored: the boundary is
// exclusive, and an old entry nobody evicted is still handed out.
TEST_F(ProviderTest, StaleEntriesGoOnlyAtTheNextStore) {
  struct Case {
    clock::Duration age;
    bool kept;
  };
  for (const Case& c : {Case{kStaleAfter, true}, Case{kStaleAfter + 1s, false}, Case{kStaleAfter - 1s, true}}) {
    SCOPED_TRACE(c.age.count());
    // A new provider for each age keeps out the entries of earlier cases. The clock runs on
    // between cases, but only the time between the two stores counts.
    TPMProvider p{clock::Clock(fake_)};
    p.StorePending("old", "x");
    fake_->Advance(c.age);
    p.StorePending("new", "y");
    std::string ak;
    EXPECT_EQ(p.TakePending("old", &ak), c.kept);
  }

  TPMProvider p{clock::Clock(fake_)};
  p.StorePending("old", "x");
  fake_->Advance(kStaleAfter + 1h);
  std::string ak;
  ASSERT_TRUE(p.TakePending("old", &ak));
  EXPECT_EQ(ak, "x");
}

// A proof that failed leaves nothing behind: its AK would wait for an
// answer that never comes and, under a reused ID, shadow a good one.
TEST_F(ProviderTest, OnlyAProofMadeFilesItsAK) {
  std::string made_for;
  ASSERT_FALSE(ProveWithPendingAK(provider_, [&](const std::string& id, std::string* ak) {
    made_for = id;
    *ak = "ak";
    // An empty Error converts to false and means success, so the AK is filed under the ID this
    // callback was given.
    return xerrors::Error();
  }));
  std::string ak;
  ASSERT_TRUE(provider_.TakePending(made_for, &ak));
  EXPECT_EQ(ak, "ak");

  std::string failed_for;
  const xerrors::Error err = ProveWithPendingAK(provider_, [&](const std::string& id, std::string* ak) {
    failed_for = id;
    *ak = "half-made";
    return xerrors::New("generate attestation data: tpm gone");
  });
  EXPECT_EQ(err.Message(), "generate attestation data: tpm gone");
  EXPECT_NE(failed_for, made_for);
  EXPECT_FALSE(provider_.TakePending(failed_for, &ak));
  EXPECT_EQ(provider_.PendingCount(), 0u);
}

TEST(Provider, SharedAcrossThreads) {
  auto p = NewProvider();
  std::vector<std::thread> threads;
  // Four threads make 800 rounds on one provider. Each stores its own number, so a lost or swapped
  // entry shows as a failed take or a wrong digit.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 200; ++i) {
        std::string id;
        ASSERT_FALSE(p->NewSessionID(&id));
        p->StorePending(id, std::to_string(t));
        std::string ak;
        ASSERT_TRUE(p->TakePending(id, &ak));
        ASSERT_EQ(ak, std::to_string(t));
      }
    });
  }
  // The threads hold p by reference, so they must end before it goes out of scope.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kelto::tpmprovider
