// The puller against the test central service over TLS on loopback, and the
// agent's own source serving a local client over a Unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/clock/fake.h"
#include "common/grpcfallback/clientconn.h"
#include "common/grpcruntime/server.h"
#include "common/middleware/options.h"
#include "common/resource/puller.h"
#include "common/resource/source.h"
#include "common/resource/synctest.h"
#include "common/xlog/sink.h"
#include "tests/centralservice/central.h"
#include "tests/centralservice/credentials.h"
#include "tests/centralservice/methods.h"
#include "tests/testutil/central_session.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/threads.h"

namespace kelto::resource {
namespace {

namespace cs = ::kelto::centralservice;
using synctest::OneChunkContainer;
using synctest::RandomContainer;
using synctest::ReactorPuller;
using synctest::RecordingTarget;
using synctest::SourceServer;
using synctest::Zlib;
using ::testing::HasSubstr;

// The defaults are a 20 s deadline and a 5 ms poll; the 20 s covers the TLS session and
// multi-megabyte transfers, and a few callers pass a shorter one.
bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
  return testutil::Eventually(cond, std::chrono::milliseconds(ms), std::chrono::milliseconds(5));
}

// MemStore hands its version out as an int64_t inside std::any, so the cast must name exactly that
// type or it throws. The count starts at 0, so 1 means the first container was committed.
int64_t Generation(MemStore& store) {
  std::shared_ptr<const Container> c;
  std::any v;
  EXPECT_FALSE(store.GetContainer(xcontext::Context(), &c, &v));
  return std::any_cast<int64_t>(v);
}

// Rebuilds a container in the form the test service publishes, keeping the order of resources and
// of their keys. Chunk data goes in by key, so a chunk that several resources share is stored
// once.
cs::ResourceSet SetOf(const Container& c) {
  cs::ResourceSet set;
  for (const Metadata& md : c.resources) {
    cs::resource::ResourceMetadata m;
    m.set_kind(md.kind);
    m.set_version(md.version);
    for (const auto& k : md.chunk_keys) m.add_chunk_keys(k);
    set.resources.push_back(m);
  }
  for (const auto& [k, v] : c.chunk_data) set.chunks.emplace(k, std::string(v.view()));
  return set;
}

// Runs a real Puller on its own thread against the test service, with a captured log and a fake
// clock. Tests publish before or after Start, then learn of progress only from the store's
// generation and the log lines, both of which can be read while the thread runs.
class CentralPull : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testutil::CentralSession>(testutil::CentralSessionOptions{.tls = true});
    central_ = &env_->central();
    creds_ = &env_->creds();

    xlog::Options o;
    // Run logs an expected end of a stream at debug, so a higher level would hide the lines that
    // the Aborted check waits for.
    o.level = xlog::Level::kDebug;
    o.sink = capture_;
    store_ = NewMemStore();
    agent_ = std::make_shared<RecordingTarget>("agent");
    PullerConfig pc;
    pc.log = xlog::New(o);
    pc.sink = NewSink(store_, {agent_, std::make_shared<RecordingTarget>("workloadconfig")});
    // Back-off time passes only when a test advances this clock, so after a failed stream the
    // puller stays put until the test lets it go on.
    pc.clock = clock::Clock(fake_);
    // The callback holds a plain pointer into env_, so env_ has to outlive each run of the puller.
    pc.with_session = [s = &env_->session()](const xcontext::Context& ctx, const SessionCallback& cb) {
      return s->WithSession(ctx, cb);
    };
    // An Error converts to true when it holds a failure, so ASSERT_FALSE is the success check.
    ASSERT_FALSE(Puller::New(std::move(pc), &puller_));
  }

  void TearDown() override {
    // The puller thread must be joined before the session it uses goes away. Stopping here also
    // covers a test that left early through a failed ASSERT, where destroying a joinable
    // std::thread would terminate the process.
    Stop();
    env_.reset();
  }

  void Start() {
    // The context is set before the thread starts, because the thread reads ctx_ without a lock.
    std::tie(ctx_, cancel_) = xcontext::WithCancel(xcontext::Context());
    run_ = std::thread([this] { run_err_ = puller_->Run(ctx_); });
  }
  void Stop() {
    // Makes Stop repeatable and harmless without Start: the first test calls it itself, and
    // TearDown calls it again.
    if (!run_.joinable()) return;
    // Run returns only once its context ends, so joining before the cancel would block forever.
    cancel_();
    run_.join();
  }

  // Parses each captured line as JSON and keeps those whose msg matches exactly, in log order, so
  // back() is the latest one.
  std::vector<nlohmann::json> Lines(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : capture_->Lines()) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] == msg) out.push_back(std::move(j));
    }
    return out;
  }

  std::unique_ptr<testutil::CentralSession> env_;
  cs::CentralService* central_ = nullptr;
  cs::CredentialBackend* creds_ = nullptr;
  std::shared_ptr<xlog::CaptureSink> capture_ = std::make_shared<xlog::CaptureSink>();
  std::shared_ptr<clock::FakeBackend> fake_ = std::make_shared<clock::FakeBackend>();
  std::shared_ptr<MemStore> store_;
  std::shared_ptr<RecordingTarget> agent_;
  std::unique_ptr<Puller> puller_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::thread run_;
  // Written by the puller thread as Run returns; read it only after Stop, whose join orders the
  // write before the read.
  xerrors::Error run_err_;
};

TEST_F(CentralPull, LargeContainerSplitThenOnlyTheChangedChunk) {
  // The fixed seed gives the same container on each run, so a failure can be repeated.
  std::mt19937_64 rng(1);
  Container big = RandomContainer(rng, 4, 400000, 16);
  size_t total = 0;
  for (const auto& [k, v] : big.chunk_data) total += v.size();
  // 3 << 20 is 3,145,728 bytes. A response carries about 3 MiB of chunk data, so a smaller
  // container might travel in one response and the split would go untested.
  ASSERT_GT(total, 3u << 20);
  creds_->resources().Publish(SetOf(big));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Generation(*store_) == 1; }));
  EXPECT_TRUE(store_->Contents()->Equal(&big));
  // Kept as the baseline: the change published later must add exactly one line to this count.
  const auto first = Lines("Resource sink session received response");
  ASSERT_GE(first.size(), 2u);  // split over several responses
  EXPECT_EQ(first.back()["more"], false);

  // The second session waits until the service has something new; then only
  // the changed chunk travels.
  ASSERT_TRUE(WaitFor([&] {
    // One call but two requests means that the next session was opened on the same stream, not on
    // a new one.
    return central_->state().Calls(cs::methods::kPullResources).size() == 1 &&
           Lines("Resource sink session sent request").size() == 2;
  }));
  Container changed = big;
  const std::string old_key = changed.resources[0].chunk_keys.at(0);
  const std::string fresh = synctest::Random(3000, rng);
  const std::string key = CalculateChunkKey(fresh);
  // The key is replaced in each resource that lists it, since chunks can be shared. A reference
  // left behind would name a chunk whose data is erased on the next line.
  for (auto& md : changed.resources) std::replace(md.chunk_keys.begin(), md.chunk_keys.end(), old_key, key);
  changed.chunk_data.erase(old_key);
  changed.chunk_data.emplace(key, Bytes(fresh));
  creds_->resources().Publish(SetOf(changed));
  ASSERT_TRUE(WaitFor([&] { return Generation(*store_) == 2; }));
  EXPECT_TRUE(store_->Contents()->Equal(&changed));
  const auto all = Lines("Resource sink session received response");
  // The 3000 new bytes fit in one response, so any further line would mean that chunks already
  // held were sent again.
  ASSERT_EQ(all.size(), first.size() + 1);
  EXPECT_EQ(all.back()["newChunkKeys"], nlohmann::json::array({key}));
  EXPECT_EQ(agent_->Committed().size(), 2u);

  // The requests the service saw: sorted kinds, then every key held.
  const auto calls = central_->state().Calls(cs::methods::kPullResources);
  // Still a single call after both commits: the change arrived without a reconnect.
  ASSERT_EQ(calls.size(), 1u);
  Stop();
  // Stop has joined the thread, so run_err_ is settled. A cancelled run reports the context's own
  // error and logs no failure on the way out.
  EXPECT_TRUE(xerrors::Is(run_err_, xcontext::Canceled())) << run_err_.Message();
  EXPECT_TRUE(Lines("Resource pull failed").empty());
}

// One good container is committed first, so each bad answer has something to damage: the
// generation must stay at 1 and the target's commits at one throughout.
TEST_F(CentralPull, MalformedAnswersEndTheStreamWithAWarningAndCommitNothing) {
  std::mt19937_64 rng(2);
  const Container c = RandomContainer(rng, 2, 3000, 4);
  creds_->resources().Publish(SetOf(c));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Generation(*store_) == 1; }));

  // The base answer that each case breaks in one way. Its resources list keys the puller already
  // holds, plus one new chunk announced with 100 bytes, the length of fresh.
  cs::resource::SourceResponse good;
  std::string data;
  for (const Metadata& md : c.resources) {
    auto* m = good.add_resources();
    m->set_kind(md.kind);
    m->set_version("v-next");
    for (const auto& k : md.chunk_keys) m->add_chunk_keys(k);
  }
  const std::string fresh = synctest::Random(100, rng);
  good.add_new_chunk_keys("v0:fresh");
  good.add_new_chunk_sizes(100);
  good.mutable_resources(0)->add_chunk_keys("v0:fresh");
  good.set_compressed_new_chunk_data(Zlib(fresh));
  // Edits a copy, so a change made for one case does not leak into the next.
  auto with = [&](auto edit) {
    cs::resource::SourceResponse r = good;
    edit(r);
    return std::vector<cs::resource::SourceResponse>{r};
  };
  std::string fdict = Zlib("abc");
  // A zlib header read as a big-endian 16-bit number must divide by 31. 0x7820 is 30752, or 31
  // times 992, so the header check passes and the dictionary flag itself is what gets refused.
  fdict[1] = 0x20;  // 0x78 0x20: FDICT set, check bits valid
  cs::resource::SourceResponse first_part = good;
  // With more set the session stays open for another response, so the copy of good that follows
  // brings its resources where only chunk data may come.
  first_part.set_more(true);
  struct Case {
    const char* name;
    std::vector<cs::resource::SourceResponse> answer;
    const char* want;
  };
  // The second case inflates to 105 bytes where 100 were announced. The third lists a key that is
  // neither held by the puller nor among the new chunks.
  const Case cases[] = {
      {"preset dictionary", with([&](auto& r) { r.set_compressed_new_chunk_data(fdict); }), "zlib: invalid dictionary"},
      {"output beyond the announced sizes",
       with([&](auto& r) { r.set_compressed_new_chunk_data(Zlib(fresh + "extra")); }),
       "output exceeds the announced chunk sizes (100 bytes)"},
      {"chunk never sent", with([](auto& r) { r.mutable_resources(1)->add_chunk_keys("v0:nowhere"); }),
       "is missing chunk \"v0:nowhere\""},
      {"resources in a later response", {first_part, good}, "resources in a later response"},
  };
  size_t warned = 0;
  for (const Case& tc : cases) {
    creds_->resources().InjectAnswer(tc.answer);
    // Waits for exactly one new failure per case; with the clock standing still the puller cannot
    // retry and add a second line meanwhile.
    ASSERT_TRUE(WaitFor([&] { return Lines("Resource pull failed").size() == warned + 1; })) << tc.name;
    const auto line = Lines("Resource pull failed").back();
    ++warned;
    EXPECT_EQ(line["level"], "warn") << tc.name;
    EXPECT_THAT(line["error"].get<std::string>(), HasSubstr("code = InvalidArgument")) << tc.name;
    EXPECT_THAT(line["error"].get<std::string>(), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(Generation(*store_), 1) << tc.name;
    EXPECT_EQ(agent_->Committed().size(), 1u) << tc.name;
    // Run logs the failure before it creates its timer, so the line alone does not show that the
    // timer exists. Advancing too early would leave the later timer unfired and the next case
    // without a stream.
    fake_->BlockUntil(1);  // the back-off
    // 60 s is the ceiling of kPullRetry, so this step covers the wait however many failures came
    // before.
    fake_->Advance(std::chrono::seconds(60));
  }
  // A status chosen by the service: an Aborted end is logged quietly.
  creds_->resources().SetEndStatus(grpc::Status(grpc::StatusCode::ABORTED, "rebalancing"));
  ASSERT_TRUE(WaitFor([&] { return !Lines("Resource pull aborted").empty(); }));
  // The prefix comes from ConvertStreamErrorForClient, which puts ErrAborted in front of an
  // Aborted status.
  EXPECT_THAT(Lines("Resource pull aborted").back()["error"].get<std::string>(), HasSubstr("aborted: "));
}

// ---- the agent's own source on a Unix socket ----

TEST(LocalSource, ServesAndFollowsAContainerOverAUnixSocket) {
  const testutil::TempDir dir("kelto-src");
  const std::string sock = dir.Path("s.sock");
  auto cache = NewSourceCache();
  {
    SourceServer server(middleware::DefaultGRPCServerOptions(xlog::NewNop()), sock, cache);
    ASSERT_TRUE(server.ok());

    grpcfallback::DialOptions dial;
    // A response may hold about 3 MiB of data plus one more chunk and the metadata, which can pass
    // gRPC's default 4 MiB receive limit; this raises it to kMaxPullMessageSize.
    dial.channel_arguments.push_back(ApplyPullChannelArguments);
    std::unique_ptr<grpcfallback::ClientConn> conn;
    ASSERT_FALSE(
        grpcfallback::ClientConn::NewClientConn({}, {"unix:" + sock}, core::Duration::zero(), dial, {}, &conn));

    auto store = NewMemStore();
    auto sink = NewSink(
        store, {std::make_shared<RecordingTarget>("agent"), std::make_shared<RecordingTarget>("workloadconfig")});
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    xerrors::Error pull_err;
    SyncStats stats;
    // The thread works on its own copy of the context. It writes pull_err and stats, so both are
    // read only after the join.
    std::thread t([&, c = ctx] { pull_err = Pull(c, xlog::NewNop(), *conn, *sink, &stats); });

    std::mt19937_64 rng(4);
    for (int i = 0; i < 8; ++i) {
      // Draws one to four resources. The first round allows much larger chunks than the rest, so a
      // big initial transfer is followed by small ones.
      Container want = RandomContainer(rng, 1 + static_cast<int>(rng() % 4), i == 0 ? 400000 : 20000);
      cache->SetSource(std::make_shared<Container>(want));
      // Each container must arrive before the next is set; otherwise the source could move on and
      // a container might never be seen by the client.
      ASSERT_TRUE(WaitFor([&] { return store->Contents()->Equal(&want); })) << i;
    }
    // Eight containers and one subscriber: the single stream followed all the changes.
    EXPECT_EQ(cache->SubscriberCount(), 1u);
    cancel();
    t.join();
    EXPECT_TRUE(IsAbortedErr(pull_err)) << pull_err.Message();
    // The bound is one below the eight containers, so a last session that the cancel cuts off
    // before it is counted does not fail the test.
    EXPECT_GE(stats.sessions, 7);
    // The server's handler notices the cancel and lets go of its subscription.
    EXPECT_TRUE(WaitFor([&] { return cache->SubscriberCount() == 0; }, 5000));
    conn->Close();
    server.Shutdown();
  }
}

// A client that shares none of our code: Python's grpcio with stubs made
// from the .proto at test time, checking every chunk against its key.
TEST(LocalSource, AnIndependentClientPullsVerifiedChunks) {
  const testutil::TempDir dir("kelto-py");
  const std::string sock = dir.Path("s.sock");
  std::mt19937_64 rng(6);
  Container c;
  // 7 << 19 is 3,670,016 bytes. Sizes are random, so containers are drawn until one is large
  // enough; the generator moves on each time, so the draws differ. The check for at least two
  // responses below relies on this size.
  for (size_t total = 0; total < (7u << 19);) {  // over 3.5 MiB
    c = RandomContainer(rng, 3, 500000, 16);
    total = 0;
    for (const auto& [k, v] : c.chunk_data) total += v.size();
  }
  auto cache = NewSourceCache();
  cache->SetSource(std::make_shared<Container>(c));
  SourceServer server(middleware::DefaultGRPCServerOptions(xlog::NewNop()), sock, cache);
  ASSERT_TRUE(server.ok());

  // Runs the client once and returns its JSON report. The arguments after the kinds are the keys
  // it claims to hold already, so an empty list asks for everything.
  auto run = [&](const std::vector<std::string>& known) {
    std::string cmd = std::string("/usr/bin/python3 ") + KELTO_SOURCE_DIR +
                      "/common/resource/testdata/pull_client.py " + KELTO_SOURCE_DIR + "/protos " + sock +
                      " agent,workloadconfig";
    for (const auto& k : known) cmd += " " + k;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives 0 only for a normal exit with code 0, and a failed popen counts as -1, so
    // either problem fails here with the output shown.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
    // With exceptions turned off, bad output yields a discarded value that the caller can check
    // instead of a throw.
    return nlohmann::json::parse(out, nullptr, false);
  };

  std::set<std::string> all_keys;
  for (const auto& [k, v] : c.chunk_data) all_keys.insert(k);
  const nlohmann::json full = run({});
  ASSERT_FALSE(full.is_discarded());
  EXPECT_EQ(full["errors"], nlohmann::json::array());
  EXPECT_GE(full["responses"].get<int>(), 2);  // over 3 MiB: split
  EXPECT_EQ(full["more"].back(), false);
  EXPECT_EQ(full["newChunks"].get<size_t>(), all_keys.size());
  ASSERT_EQ(full["resources"].size(), c.resources.size());
  for (size_t i = 0; i < c.resources.size(); ++i) {
    std::string whole;
    // Joins the chunks in the order the resource lists them, which gives the full content that the
    // client should have put together.
    for (const auto& k : c.resources[i].chunk_keys) whole += c.chunk_data.at(k).view();
    EXPECT_EQ(full["resources"][i]["kind"], c.resources[i].kind);
    // The first three characters of a key are its version prefix, as in v0:, and the client
    // reports the digest without them.
    EXPECT_EQ(full["resources"][i]["digest"], CalculateChunkKey(whole).substr(3)) << i;
  }

  std::vector<std::string> known(all_keys.begin(), all_keys.end());
  // Keeps the first half in sorted order, rounded down: of 13 keys the client would claim 6, and
  // exactly the other 7 must be sent.
  known.resize(known.size() / 2);
  const nlohmann::json partial = run(known);
  EXPECT_EQ(partial["errors"], nlohmann::json::array());
  EXPECT_EQ(partial["newChunks"].get<size_t>(), all_keys.size() - known.size());

  EXPECT_TRUE(WaitFor([&] { return cache->SubscriberCount() == 0; }, 5000));
  server.Shutdown();
}

TEST(LocalSource, OpenStreamsHoldNoThreadEachAndAllFollowAChange) {
  const testutil::TempDir dir("kelto-src");
  const std::string sock = dir.Path("s.sock");
  auto cache = NewSourceCache();
  cache->SetSource(OneChunkContainer("v1"));
  SourceServer server(middleware::DefaultGRPCServerOptions(xlog::NewNop()), sock, cache);
  ASSERT_TRUE(server.ok());
  auto stub = pb::Source::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));

  // True only when each puller reports the version v; one stream that lags keeps the caller
  // waiting.
  auto all_at = [](std::vector<std::unique_ptr<ReactorPuller>>& ps, const std::string& v) {
    for (auto& p : ps) {
      if (p->Version() != v) return false;
    }
    return true;
  };
  // A few streams first, so that the threads every server and client
  // starts once are there before counting.
  std::vector<std::unique_ptr<ReactorPuller>> pullers;
  for (int i = 0; i < 8; ++i) pullers.push_back(std::make_unique<ReactorPuller>(*stub));
  ASSERT_TRUE(testutil::WaitedFor("the first streams served", [&] { return all_at(pullers, "v1"); }));
  const size_t before = testutil::ThreadCount();

  // 300 is far above the 40 extra threads allowed below, so one thread per stream could not pass
  // unnoticed.
  constexpr int kStreams = 300;
  for (int i = 0; i < kStreams; ++i) pullers.push_back(std::make_unique<ReactorPuller>(*stub));
  ASSERT_TRUE(testutil::WaitedFor("every stream served", [&] { return all_at(pullers, "v1"); }));
  // The first eight streams are still open, so the cache must count 308 subscribers, one per
  // stream.
  EXPECT_EQ(cache->SubscriberCount(), pullers.size());
  // Pool threads may grow with the load (the shared executor, grpc++'s
  // callback threads), but not with the number of streams.
  EXPECT_LT(testutil::ThreadCount(), before + 40) << "threads before: " << before;

  cache->SetSource(OneChunkContainer("v2"));
  EXPECT_TRUE(testutil::WaitedFor("the change reaching every stream", [&] { return all_at(pullers, "v2"); }));
  // Counted again after the change, since waking 308 streams at once could start threads that idle
  // streams did not need.
  EXPECT_LT(testutil::ThreadCount(), before + 40) << "threads before: " << before;

  // All streams are cancelled and finished first, so the count below can reach zero and the
  // shutdown meets no open stream.
  for (auto& p : pullers) p->CancelAndWait();
  EXPECT_TRUE(testutil::WaitedFor("every subscription gone", [&] { return cache->SubscriberCount() == 0; }));
  server.Shutdown();
}

}  // namespace
}  // namespace kelto::resource
