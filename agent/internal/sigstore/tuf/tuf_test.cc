/*
 * Runs the TUF client against a throwaway repository whose keys and metadata the tests make
 * themselves. A test signs an initial root, puts or publishes further metadata, then fetches and
 * compares either the target's bytes or the error text. The repository answers from its current
 * files, so the order of Publish and fetch calls decides what the client meets, and a shared cache
 * directory is what links one fetch to the next. An xerrors::Error is true on failure, so
 * ASSERT_FALSE around a fetch demands success.
 */
#include "agent/internal/sigstore/tuf/tuf.h"
#include "agent/internal/sigstore/tuf/tuftest.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigverify/encoding.h"
#include "common/clock/fake.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"

namespace kelto::sigstore::tuf {
namespace {

using namespace tuftest;

// Lets a test judge metadata expiry at a chosen date instead of the day it happens to run.
clock::Clock ClockAt(int64_t unix_seconds) {
  return clock::Clock(std::make_shared<clock::FakeBackend>(clock::TimePoint(std::chrono::seconds(unix_seconds))));
}

using testutil::TempDir;

TEST(CanonicalJSONTest, Form) {
  bool ok = true;
  // Keys come out sorted at both levels and without spaces. Only the quote and the backslash stay
  // escaped: the \n escape of the input becomes a raw newline byte in the output.
  EXPECT_EQ(CanonicalJSON(R"({"b":1,"a":["x\ny","q\"\\"],"c":{"z":null,"y":true}})", &ok),
            "{\"a\":[\"x\ny\",\"q\\\"\\\\\"],\"b\":1,\"c\":{\"y\":true,\"z\":null}}");
  EXPECT_TRUE(ok);
  // The canonical form has no fractions. ok is still true from the call above, so CanonicalJSON
  // itself has to clear it.
  CanonicalJSON(R"({"f":1.5})", &ok);
  EXPECT_FALSE(ok);
}

TEST(TUFClientTest, RotationTargetsCacheAndRefusals) {
  Key root1 = NewKey(), root2 = NewKey(), online = NewKey();
  Repo repo;
  // The root role belongs to root1 alone, while the online key holds the other three roles, so the
  // rotation below leaves timestamp, snapshot and targets signatures valid.
  const json r1 = Repo::Root(1, {&root1}, 1, online);
  const std::string initial = Sign(r1, {&root1});
  repo.Put("1.root.json", initial);
  // Version 2 hands the root role to a new key; both keys sign it.
  repo.Put("2.root.json", Sign(Repo::Root(2, {&root2}, 1, online), {&root1, &root2}));
  repo.Publish(online, 1, "{\"mediaType\":\"trusted root v1\"}");
  TempDir cache;
  Options o{.repository_url = repo.url(), .initial_root = initial, .cache_dir = cache.path(), .tls = repo.tls()};
  std::string out;
  ASSERT_FALSE(FetchTrustedRoot(xcontext::Context(), o, &out));
  EXPECT_EQ(out, "{\"mediaType\":\"trusted root v1\"}");
  EXPECT_TRUE(std::filesystem::exists(cache.path() + "/root.json"));

  // A new version of the target is picked up.
  repo.Publish(online, 2, "{\"mediaType\":\"trusted root v2\"}");
  ASSERT_FALSE(FetchTrustedRoot(xcontext::Context(), o, &out));
  EXPECT_EQ(out, "{\"mediaType\":\"trusted root v2\"}");

  // The cache serves while the repository is unreachable.
  repo.Stop();
  // Cleared so that the comparison below proves the cached target was written again, not left over
  // from the fetch before.
  out.clear();
  ASSERT_FALSE(FetchTrustedRoot(xcontext::Context(), o, &out));
  EXPECT_EQ(out, "{\"mediaType\":\"trusted root v2\"}");
  // Without a cache there is nothing to fall back on.
  o.cache_dir.clear();
  EXPECT_TRUE(FetchTrustedRoot(xcontext::Context(), o, &out));
}

// These cases set no cache_dir, so cached metadata cannot cover up a refusal.
TEST(TUFClientTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Repo&, const Key& root1, const Key& online)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"new root signed only by its own key",
       [](Repo& r, const Key&, const Key& online) {
         // The new root meets its own threshold through its own key but lacks a signature by
         // root1, the key that version 1 trusts for the root role.
         Key other = NewKey();
         r.Put("2.root.json", Sign(Repo::Root(2, {&other}, 1, online), {&other}));
         r.Publish(online, 1, "t");
       },
       "new root not signed by the trusted root"},
      {"new root with a skipped version",
       [](Repo& r, const Key& root1, const Key& online) {
         // The file name says 2 and the signed content says 3. root1 signs it properly, so the
         // version is the only thing left to refuse.
         r.Put("2.root.json", Sign(Repo::Root(3, {&root1}, 1, online), {&root1}));
         r.Publish(online, 1, "t");
       },
       "root version 3, expected 2"},
      {"expired timestamp", [](Repo& r, const Key&, const Key& online) { r.Publish(online, 1, "t", -10); },
       "timestamp metadata has expired"},
      {"target replaced", [](Repo& r, const Key&, const Key& online) { r.Publish(online, 1, "t", 86400, "evil"); },
       "target trusted_root.json has the wrong length"},
      {"timestamp signed by another key",
       [](Repo& r, const Key&, const Key&) {
         // The whole chain is signed by a key the root does not list, and the timestamp is the
         // first of the three to be checked.
         Key other = NewKey();
         r.Publish(other, 1, "t");
       },
       "timestamp metadata has 0 valid signatures of role timestamp, needs 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key root1 = NewKey(), online = NewKey();
    Repo repo;
    std::string initial = Sign(Repo::Root(1, {&root1}, 1, online), {&root1});
    c.setup(repo, root1, online);
    std::string out;
    auto err = FetchTrustedRoot(xcontext::Context(),
                                {.repository_url = repo.url(), .initial_root = initial, .tls = repo.tls()}, &out);
    ASSERT_TRUE(err);
    // Only a part of the message is compared, which leaves room for context wrapped around it.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
  // A root threshold of two is not met by one signature.
  Key a = NewKey(), b = NewKey(), online = NewKey();
  Repo repo;
  std::string initial = Sign(Repo::Root(1, {&a, &b}, 2, online), {&a});
  std::string out;
  auto err = FetchTrustedRoot(xcontext::Context(),
                              {.repository_url = repo.url(), .initial_root = initial, .tls = repo.tls()}, &out);
  ASSERT_TRUE(err);
  // Nothing was published, so the text must name the initial root to show that the refusal came
  // from there and not from an absent file.
  EXPECT_NE(err.Message().find("initial root"), std::string::npos) << err.Message();
}

TEST(TUFClientTest, BuiltInPublicRootVerifiesItself) {
  // Against an empty repository: the built-in root passes its own
  // signature threshold (a check of our canonical form on published
  // metadata) and is then refused only because it has since expired.
  Repo repo;
  // initial_root keeps its default, the built-in root. The clock stands at 2030-01-01 UTC.
  Client c({.repository_url = repo.url(), .tls = repo.tls(), .clock = ClockAt(1893456000)});
  auto err = c.Refresh(xcontext::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "root metadata has expired");
  // At 2025-01-01 UTC the same root is still valid, so the client gets as far as timestamp.json,
  // which the empty repository answers with 404.
  Client early({.repository_url = repo.url(), .tls = repo.tls(), .clock = ClockAt(1735689600)});
  err = early.Refresh(xcontext::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fetching timestamp.json: status 404");
}

TEST(TUFClientTest, RollbackOfTheTimestampIsRefused) {
  Key root1 = NewKey(), online = NewKey();
  Repo repo;
  std::string initial = Sign(Repo::Root(1, {&root1}, 1, online), {&root1});
  repo.Publish(online, 3, "t3");
  TempDir cache;
  Options o{.repository_url = repo.url(), .initial_root = initial, .cache_dir = cache.path(), .tls = repo.tls()};
  std::string out;
  ASSERT_FALSE(FetchTrustedRoot(xcontext::Context(), o, &out));
  // Version 2 is well signed and unexpired, so only the version 3 remembered in the cache
  // directory can cause the refusal.
  repo.Publish(online, 2, "t2");
  Client c(o);
  auto err = c.Refresh(xcontext::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "timestamp metadata rolled back");
}

}  // namespace
}  // namespace kelto::sigstore::tuf
