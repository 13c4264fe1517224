/*
 * Exercises the http_dns attestor from both ends: tests call Create, ProvideProof and
 * RespondToChallenge directly, or reach them through the registry and the agent's attestor list,
 * then fetch stored challenges over loopback with a small HTTP client. The thread through them is
 * that an answer carries a raw identifier, and the hex of that identifier under kChallengePrefix
 * is the path that serves the challenge content once. Nearly all cases bind the same real port, so
 * an attestor must be destroyed before the next one is built. The store's limits are checked
 * separately with a fake clock, and fuzz-style inputs close the file.
 */
#include "agent/internal/loginattestor/httpdns/httpdns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <set>
#include <vector>

#include "agent/internal/loginattestor/httpdns/fuzz_bodies.h"
#include "agent/internal/loginattestor/table.h"
#include "agent/internal/signersession/authmethod.h"
#include "common/clock/fake.h"
#include "common/core/format.h"
#include "common/httpserver/testclient.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::httpdns {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Do;
using ::testing::HasSubstr;

// The only unprivileged port that passes validation; the tests run in a
// network namespace of their own.
constexpr int64_t kPort = 1024;

// Turns identifier bytes into the text used in a fetch path, two digits per byte, so 0x0a gives
// "0a". The loop variable is unsigned because a negative char would index outside the digit table.
// The upper-case form exists to show that such a path is not found.
std::string Hex(const std::string& raw, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// With with_data false the data message stays unset, which the attestor reports differently from
// data that is set but empty; version and data are then ignored.
sessionapi::Challenge MakeChallenge(std::string type, std::string version, std::string data, bool with_data = true) {
  sessionapi::Challenge ch;
  ch.set_type(std::move(type));
  if (with_data) {
    ch.mutable_data()->set_version(std::move(version));
    ch.mutable_data()->set_data(std::move(data));
  }
  return ch;
}

// Negative ports are not caught by the <=1024 rule and fail only at the listen step. The row
// -64512 equals 1024 modulo 65536, so it would bind a valid port if the number were cut to 16 bits
// before being checked.
TEST(HTTPChallenge, ConfigTable) {
  struct Case {
    Config cfg;
    std::string want;  // empty: builds
  } cases[] = {
      {{.Port = 0}, "parse config: port is required"},
      {{.Port = 1025}, "parse config: port 1025 is not a privileged port (must be <=1024)"},
      {{.Port = -1}, "listen: listen tcp: address :-1: invalid port"},
      {{.Port = -64512}, "listen: listen tcp: address :-64512: invalid port"},
      {{.Hostname = "node-1.example", .Port = kPort}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg.Port);
    std::unique_ptr<Attestor> a;
    EXPECT_EQ(Attestor::Create(c.cfg, &a).Message(), c.want);
    // A failed Create must leave the pointer null, so a caller never holds an attestor that has no
    // listener.
    EXPECT_EQ(a != nullptr, c.want.empty());
  }
}

TEST(HTTPChallenge, ProofNamesHostAndPort) {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the name is terminated
  // even when it fills the space.
  char system_name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  // An empty Hostname falls back to the system's name and an unset AdvertisedPort to Port. The
  // advertised port goes into the proof without a range check, as the row with -7 shows.
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{.Hostname = "node-1.example", .Port = kPort}, R"({"hostname":"node-1.example","port":1024})"},
      {{.Hostname = "n", .Port = kPort, .AdvertisedPort = 8443}, R"({"hostname":"n","port":8443})"},
      {{.Port = kPort, .AdvertisedPort = -7}, R"({"hostname":")" + std::string(system_name) + R"(","port":-7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Declared inside the loop so that the listener is gone before the next row binds the same
    // port.
    std::unique_ptr<Attestor> a;
    ASSERT_FALSE(Attestor::Create(c.cfg, &a));
    EXPECT_EQ(a->ListenPort(), kPort) << "the listener stays on port";
    sessionapi::Proof proof;
    ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
    EXPECT_EQ(proof.type(), "http_dns");
    EXPECT_EQ(proof.data().version(), "1.0");
    EXPECT_EQ(proof.data().proof(), c.want);
  }
}

TEST(HTTPChallenge, ChallengeCheckOrder) {
  // The rows pin the order type, presence of data, version, then emptiness. The "2.0" row also has
  // empty data, yet the version is what gets reported.
  struct Case {
    sessionapi::Challenge ch;
    std::string want;
  } cases[] = {
      // A wrong type is reported before anything about the data.
      {MakeChallenge("x509pop", "", "", false), R"(unexpected challenge type "x509pop", expected "http_dns")"},
      {MakeChallenge("http_dns", "", "", false), "challenge.Data is nil"},
      {MakeChallenge("http_dns", "2.0", ""), R"(unexpected challenge version "2.0", expected "1.0")"},
      {MakeChallenge("http_dns", "", "b"), R"(unexpected challenge version "", expected "1.0")"},
      {MakeChallenge("http_dns", "1.0", ""), "challenge data is empty"},
  };
  std::unique_ptr<Attestor> a;
  ASSERT_FALSE(Attestor::Create({.Hostname = "h", .Port = kPort}, &a));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sessionapi::ChallengeResponse rsp;
    EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), c.ch, &rsp).Message(), c.want);
    // Checked after each row on the one shared attestor, so a rejected challenge that left an
    // entry behind would show at once.
    EXPECT_EQ(a->store().Size(), 0u) << "nothing stored";
  }
}

// The whole exchange over loopback: answer, fetch once, then 404.
TEST(HTTPChallenge, ServedOnceOverLoopback) {
  std::unique_ptr<Attestor> a;
  ASSERT_FALSE(Attestor::Create({.Hostname = "h", .Port = kPort}, &a));
  // The explicit length is needed because the content starts with a NUL. It covers the 14 written
  // bytes plus the literal's own terminator, so the body has to survive a NUL at both ends and a
  // byte that is not UTF-8.
  const std::string content("\x00\x01 challenge \xff", 15);
  sessionapi::ChallengeResponse r1, r2;
  ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), MakeChallenge("http_dns", "1.0", content), &r1));
  ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), MakeChallenge("http_dns", "1.0", "second"), &r2));
  EXPECT_EQ(r1.type(), "http_dns");
  EXPECT_EQ(r1.data().version(), "1.0");
  ASSERT_EQ(r1.data().data().size(), 32u) << "raw identifier bytes, not hex";
  // Needed for the last fetch below: with equal identifiers the two contents could not be told
  // apart by path.
  ASSERT_NE(r1.data().data(), r2.data().data());

  const std::string path = std::string(kChallengePrefix) + Hex(r1.data().data());
  // Must come before the real fetch. It shows that the upper-case spelling is not found and, since
  // the lower-case path still works afterwards, that a miss does not use up the challenge.
  auto upper = Do(kPort, "GET", std::string(kChallengePrefix) + Hex(r1.data().data(), true));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->status, 404);

  // Neither the POST method nor the query string keeps the content from being served, and this
  // request is the one that consumes it.
  auto got = Do(kPort, "POST", path + "?ignored=1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers["cache-control"], "no-store");
  EXPECT_EQ(got->body, content);

  auto again = Do(kPort, "GET", path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "");

  // The bare prefix, with no identifier after it, gets the same empty 404 as a used one, so the
  // reply does not tell the two cases apart.
  auto bare = Do(kPort, "GET", std::string(kChallengePrefix));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  EXPECT_EQ(bare->body, "");
  auto outside = Do(kPort, "GET", "/other");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);

  // The second challenge is fetched last to show that taking the first, and the misses in between,
  // left it in place.
  auto second = Do(kPort, "GET", std::string(kChallengePrefix) + Hex(r2.data().data()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "second");
}

// A listener belongs to its attestor: while one lives, another on the same
// port fails to listen; once it is gone the port is free again.
TEST(HTTPChallenge, ListenerLivesAndDiesWithItsAttestor) {
  std::unique_ptr<Attestor> first, second;
  ASSERT_FALSE(Attestor::Create({.Hostname = "h", .Port = kPort}, &first));
  auto err = Attestor::Create({.Hostname = "h", .Port = kPort}, &second);
  EXPECT_THAT(err.Message(), HasSubstr("listen: listen tcp :1024: bind: address already in use"));
  first.reset();
  // No response at all, as opposed to a 404, is what tells a closed listener from one that has
  // nothing to serve.
  auto refused = Do(kPort, "GET", std::string(kChallengePrefix));
  EXPECT_FALSE(refused);
  // Reuses the pointer whose Create failed above, so an earlier failure does not stand in the way
  // of a later success.
  ASSERT_FALSE(Attestor::Create({.Hostname = "h", .Port = kPort}, &second));
}

// In the agent's attestor list a later entry of a type replaces an earlier
// one: the earlier is closed once the later is built, so a second entry on
// the same port still fails to listen, and one on another port leaves no
// listener behind.
TEST(HTTPChallenge, LaterListEntryClosesTheEarlier) {
  // Builds one list entry; entries made with different ports still share the type, and that is
  // what makes the later replace the earlier.
  const auto entry = [](int64_t port) {
    return loginattestor::AttestorConfig{.Type = "http_dns", .Config = {{"hostname", "h"}, {"port", port}}};
  };
  std::shared_ptr<signersession::MultiAttestationAuth> auth;
  // The second entry is built while the first still listens, so it collides on the port. The
  // failure then takes the first entry down too, which the fetch below confirms.
  auto err = signersession::NewMultiAttestationAuth(xlog::NewNop(), "cluster", "", {entry(kPort), entry(kPort)}, &auth);
  EXPECT_THAT(err.Message(), HasSubstr("listen: listen tcp :1024: bind: address already in use"));
  EXPECT_FALSE(Do(kPort, "GET", std::string(kChallengePrefix))) << "nothing left listening";

  ASSERT_FALSE(
      signersession::NewMultiAttestationAuth(xlog::NewNop(), "cluster", "", {entry(kPort), entry(1023)}, &auth));
  EXPECT_FALSE(Do(kPort, "GET", std::string(kChallengePrefix))) << "the first entry's listener is closed";
  auto second = Do(1023, "GET", std::string(kChallengePrefix));
  ASSERT_TRUE(second);
  // A 404 for the bare prefix is enough here: it proves that the later entry's listener is up and
  // answering.
  EXPECT_EQ(second->status, 404);
}

// Idle connections beyond the cap do not lock out the fetch.
TEST(HTTPChallenge, ConnectionCapAdmitsTheFetch) {
  std::unique_ptr<Attestor> a;
  ASSERT_FALSE(Attestor::Create({.Hostname = "h", .Port = kPort}, &a));
  // Owns the clients until the test ends; dropping one would close its socket and free a slot, and
  // the cap would no longer be under pressure.
  std::vector<std::unique_ptr<httpserver::testing::RawClient>> idle;
  // Eight more than the cap, so the limit is passed before the real fetch arrives.
  for (size_t i = 0; i < kMaxConnections + 8; ++i) {
    idle.push_back(std::make_unique<httpserver::testing::RawClient>(kPort));
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\n"));  // headers never finished
  }
  sessionapi::ChallengeResponse r;
  ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), MakeChallenge("http_dns", "1.0", "c"), &r));
  auto got = Do(kPort, "GET", std::string(kChallengePrefix) + Hex(r.data().data()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "c");
}

// The agent builds the attestor through the registry from the entry's
// settings map.
TEST(HTTPChallenge, BuiltByTheRegistryFromSettings) {
  loginattestor::Registry reg(xlog::NewNop(), tpmprovider::NewProvider());
  // The settings are looser than the struct: a port may be a number or a decimal string, key case
  // does not matter, and "0x50" is read as hex, giving 80. An unknown key is an error, so a
  // misspelt setting does not pass unnoticed.
  struct Case {
    nlohmann::json settings;
    std::string want;  // the proof, or the construction error
  } cases[] = {
      {{{"hostname", "h"}, {"port", "1024"}}, R"({"hostname":"h","port":1024})"},
      {{{"Hostname", "h"}, {"port", 1024}, {"advertisedport", "0x50"}}, R"({"hostname":"h","port":80})"},
      {{{"hostname", "h"}}, "parse config: port is required"},
      {{{"hostname", "h"}, {"port", 2048}}, "parse config: port 2048 is not a privileged port (must be <=1024)"},
      {{{"hostname", "h"}, {"port", -2}}, "listen: listen tcp: address :-2: invalid port"},
      {{{"port", 1024}, {"host", "h"}},
       "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    std::shared_ptr<loginattestor::LoginAttestor> a;
    auto err = reg.NewAttestor(attestortype::Type("http_dns"), c.settings, &a);
    // Proofs are JSON objects and the error texts do not begin with a brace, so the first
    // character tells which outcome the row expects.
    if (c.want.starts_with("{")) {
      ASSERT_FALSE(err) << err.Message();
      sessionapi::Proof proof;
      ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
      EXPECT_EQ(proof.data().proof(), c.want);
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// A login's challenges are bounded in count and size, and what waits to be
// fetched in bytes: through the agent's attestor list, each row a session
// challenge of `count` http_dns challenges of `size` bytes.
TEST(HTTPChallenge, ChallengesAreBoundedInCountAndBytes) {
  // How many challenges of the largest size fit in the store's byte budget; the last row sends
  // eight more than this.
  const size_t per_store = kMaxStoredBytes / kMaxChallengeBytes;
  struct Case {
    const char* name;
    int count;
    size_t size;
    std::string want;  // the error; empty: answered
    size_t fetchable;  // of the answers, the last ones still fetchable
  } cases[] = {
      {"at the count bound", signersession::kMaxAttestationChallenges, 32, "",
       size_t(signersession::kMaxAttestationChallenges)},
      {"over the count bound", signersession::kMaxAttestationChallenges + 1, 32,
       core::Sprintf("too many agent attestation challenges: %d, at most %d",
                     signersession::kMaxAttestationChallenges + 1, signersession::kMaxAttestationChallenges),
       0},
      {"a large login", 150000, 32,
       core::Sprintf("too many agent attestation challenges: 150000, at most %d",
                     signersession::kMaxAttestationChallenges),
       0},
      {"over the size bound", 1, kMaxChallengeBytes + 1,
       core::Sprintf("responding to attestation challenge: challenge data is too large: %d bytes, at most %d",
                     kMaxChallengeBytes + 1, kMaxChallengeBytes),
       0},
      // Only the newest that fit in kMaxStoredBytes wait to be fetched.
      {"over the byte bound", int(per_store) + 8, kMaxChallengeBytes, "", per_store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<signersession::MultiAttestationAuth> auth;
    ASSERT_FALSE(signersession::NewMultiAttestationAuth(
        xlog::NewNop(), "cluster", "",
        {loginattestor::AttestorConfig{.Type = "http_dns", .Config = {{"hostname", "h"}, {"port", kPort}}}}, &auth));
    sessionapi::SessionChallenge sc;
    for (int i = 0; i < c.count; ++i) {
      std::string data(c.size, 'x');
      // Stamps the index into the first eight bytes, such as "00000005", so that every body
      // differs and a fetch that returned another challenge's content would be noticed.
      data.replace(0, std::min(data.size(), size_t(8)), core::Sprintf("%08d", i).substr(0, data.size()));
      *sc.add_agent_attestation_challenges() = MakeChallenge("http_dns", "1.0", std::move(data));
    }
    sessionapi::Authorization authz;
    const auto start = std::chrono::steady_clock::now();
    xerrors::Error err = auth->HandleChallenge(xcontext::Context::Background(), sc, "", &authz);
    const auto took = std::chrono::steady_clock::now() - start;
    // A generous ceiling that mainly matters for the 150000 row, where refusing by count has to be
    // cheap.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(err.Message(), c.want);
    if (err) {
      // Too many challenges must be refused before the first is answered, not after some have been
      // stored.
      if (c.count > signersession::kMaxAttestationChallenges) {
        EXPECT_EQ(authz.attestation_challenge_responses_size(), 0) << "nothing answered";
      }
      continue;
    }
    ASSERT_EQ(authz.attestation_challenge_responses_size(), c.count);
    // The oldest are dropped first, so the survivors are the tail. In the byte row this is
    // per_store + 8 - per_store = 8: answers 0 to 7 are gone and 8 is the first that is served.
    const size_t first_kept = size_t(c.count) - c.fetchable;
    // Probes both ends and the two sides of the boundary. It is a set because the indexes can
    // coincide, as 0 and first_kept do when nothing was dropped, and a second fetch of the same
    // answer would give 404.
    std::set<size_t> probes = {0, first_kept, size_t(c.count) - 1};
    if (first_kept > 0) probes.insert(first_kept - 1);
    for (size_t i : probes) {
      auto got = Do(kPort, "GET",
                    std::string(kChallengePrefix) + Hex(authz.attestation_challenge_responses(int(i)).data().data()));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, i >= first_kept ? 200 : 404) << "answer " << i;
      if (i >= first_kept) {
        // Compared as a boolean so that a mismatch does not print a body of up to
        // kMaxChallengeBytes.
        EXPECT_TRUE(got->body == sc.agent_attestation_challenges(int(i)).data().data()) << "answer " << i;
      }
    }
  }
}

// Drives the store directly with a fake clock. An entry aged exactly kChallengeTTL can still be
// taken, while one second more makes it expired.
TEST(ChallengeStore, BoundedInTimeAndSize) {
  auto fake = std::make_shared<clock::FakeBackend>();
  ChallengeStore store{clock::Clock(fake)};
  std::string out;
  store.Set("kept", "a");
  fake->Advance(kChallengeTTL);
  ASSERT_TRUE(store.Take("kept", &out));
  store.Set("old", "a");
  fake->Advance(kChallengeTTL + 1s);
  EXPECT_FALSE(store.Take("old", &out)) << "expired";
  store.Set("x", "b");
  EXPECT_EQ(store.Size(), 1u) << "expired entries leave at the next store";

  // Together with "x" this stores kMaxChallenges + 4 entries, so four are evicted: x, id0, id1 and
  // id2. That makes id3 the oldest survivor, which the checks below rely on.
  for (size_t i = 0; i < kMaxChallenges + 3; ++i) store.Set("id" + std::to_string(i), "c");
  EXPECT_EQ(store.Size(), kMaxChallenges);
  EXPECT_FALSE(store.Take("x", &out)) << "the oldest went first";
  EXPECT_FALSE(store.Take("id2", &out));
  EXPECT_TRUE(store.Take("id3", &out));
  EXPECT_TRUE(store.Take("id" + std::to_string(kMaxChallenges + 2), &out));
  // Storing under an identifier that is already present replaces its content.
  store.Set("id5", "replaced");
  ASSERT_TRUE(store.Take("id5", &out));
  EXPECT_EQ(out, "replaced");

  // Bytes: the oldest go until the new content fits.
  for (size_t i = 0; i < kMaxChallenges + 3; ++i) store.Take("id" + std::to_string(i), &out);
  // The byte checks need an empty store, since leftover entries would count towards both limits.
  ASSERT_EQ(store.Size(), 0u);
  const std::string big(kMaxChallengeBytes, 'b');
  // The loop runs to and including the quotient, one more body than fits, so exactly big0 has to
  // go.
  for (size_t i = 0; i <= kMaxStoredBytes / kMaxChallengeBytes; ++i) store.Set("big" + std::to_string(i), big);
  EXPECT_LE(store.Bytes(), kMaxStoredBytes);
  EXPECT_EQ(store.Size(), kMaxStoredBytes / kMaxChallengeBytes);
  EXPECT_FALSE(store.Take("big0", &out));
  EXPECT_TRUE(store.Take("big1", &out));
  // Taking an entry gives its bytes back. The exact figure holds because kMaxStoredBytes is a
  // multiple of kMaxChallengeBytes; if either constant changes, that must stay so or this line
  // fails.
  EXPECT_EQ(store.Bytes(), kMaxStoredBytes - kMaxChallengeBytes);
}

TEST(FuzzBodies, ChallengeOnSeedsAndRandomInputs) {
  // The seeds mix request paths and serialized challenges, since CheckChallenge takes either kind
  // as plain bytes. The 64 letters match the hex length of a 32-byte identifier.
  std::vector<std::string> seeds = {"", std::string(kChallengePrefix),
                                    std::string(kChallengePrefix) + std::string(64, 'a'),
                                    std::string(kChallengePrefix) + std::string(64, 'a') + "/"};
  for (const auto& ch : {MakeChallenge("http_dns", "1.0", "x"), MakeChallenge("http_dns", "1.1", "x"),
                         MakeChallenge("http_dns", "", "", false), MakeChallenge("", "1.0", "x")}) {
    seeds.push_back(ch.SerializeAsString());
  }
  for (const auto& s : seeds) ASSERT_EQ(fuzz::CheckChallenge(s), "") << core::Quote(s);
  // A fixed seed gives the same inputs on each run, so a failure can be repeated; the quoted input
  // is printed as well.
  std::mt19937 rng(36);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    // Zero to three mutations per input, so some seeds also go through unchanged.
    for (int m = 0, n = static_cast<int>(rng() % 4); m < n; ++m) {
      // An empty string can only grow: there is no byte to overwrite, and taking a remainder by
      // its size would divide by zero.
      if (s.empty() || rng() % 2) {
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % s.size()), static_cast<char>(rng() % 256));
      } else {
        s[rng() % s.size()] = static_cast<char>(rng() % 256);
      }
    }
    ASSERT_EQ(fuzz::CheckChallenge(s), "") << core::Quote(s);
  }
}

}  // namespace
}  // namespace kelto::httpdns
