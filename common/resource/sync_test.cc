/*
 * Tests the pull protocol end to end and each side alone. A pipe joins a real source and a real
 * sink for the round trip; elsewhere a scripted stream plays the peer, and the end of its script
 * is what ends the stream, so a good session shows in the stats or the store rather than in the
 * returned error. The source runs in a blocking and an event-driven form, and both are fed the
 * same scripts and must give the same bytes and errors. The rest covers the cache, the error
 * conversions and the store's generation check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/grpcerror/grpcerror.h"
#include "common/grpcruntime/chain.h"
#include "common/grpcruntime/testing.h"
#include "common/resource/puller.h"
#include "common/resource/sink.h"
#include "common/resource/sink_fuzz_bodies.h"
#include "common/resource/source.h"
#include "common/resource/synctest.h"
#include "common/resource/zlibio.h"
#include "tests/testutil/eventually.h"

namespace kelto::resource {
namespace {

using synctest::Pipe;
using synctest::RandomContainer;
using synctest::RecordingTarget;
using synctest::ScriptedSinkStream;
using synctest::Zlib;
using ::testing::HasSubstr;

// Reads the store's version, which the tests use as a commit counter: 0 for a fresh store, one
// more after each accepted write. any_cast throws if the version is of a type other than int64_t,
// so a changed version type fails here at once.
int64_t Generation(MemStore& store) {
  std::shared_ptr<const Container> c;
  std::any v;
  EXPECT_FALSE(store.GetContainer(xcontext::Context(), &c, &v));
  return std::any_cast<int64_t>(v);
}

// Packs a whole container into one response. Keys, sizes and bytes are appended in the same loop
// because they are matched by position: the second size tells how many bytes of the inflated data,
// after the first chunk's, belong to the second key. The more flag stays unset, so the response
// also ends its session.
pb::SourceResponse Response(const Container& c, bool with_resources = true) {
  pb::SourceResponse r;
  std::string data;
  if (with_resources) {
    for (const Metadata& md : c.resources) {
      auto* m = r.add_resources();
      m->set_kind(md.kind);
      m->set_version(md.version);
      for (const auto& k : md.chunk_keys) m->add_chunk_keys(k);
    }
  }
  for (const auto& [k, v] : c.chunk_data) {
    r.add_new_chunk_keys(k);
    r.add_new_chunk_sizes(static_cast<int32_t>(v.size()));
    data += v.view();
  }
  r.set_compressed_new_chunk_data(Zlib(data));
  return r;
}

TEST(SourceAndSink, BackToBackReproduceRandomContainersAndSendOnlyWhatChanged) {
  // The fixed seed makes the containers the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(17);
  auto cache = NewSourceCache();
  auto store = NewMemStore();
  auto agent = std::make_shared<RecordingTarget>("agent");
  auto relay = std::make_shared<RecordingTarget>("workloadconfig");
  auto sink = NewSink(store, {agent, relay});

  Pipe pipe{xcontext::Context()};
  xerrors::Error source_err, sink_err;
  SyncStats source_stats, sink_stats;
  // Both ends block on their own thread until the pipe is cancelled. The errors and stats they
  // write are plain variables, so the test may read them only after the joins; while the threads
  // run it looks at the store and the pipe instead.
  std::thread source([&] { source_err = HandleSourceStream(xlog::NewNop(), pipe.source(), *cache, &source_stats); });
  std::thread sinker([&] { sink_err = HandleSinkStream(xlog::NewNop(), pipe.sink(), *sink, &sink_stats); });

  // A container over 3 MiB arrives split; its first response alone carries
  // the resources.
  Container big = RandomContainer(rng, 4, 400000, 16);
  cache->SetSource(std::make_shared<Container>(big));
  ASSERT_TRUE(testutil::Eventually([&] { return Generation(*store) == 1; }));
  EXPECT_TRUE(store->Contents()->Equal(&big));
  const auto first = pipe.Received();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front().resources_size(), 4);
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i].resources_size(), 0);
  // The flag is set on each response but the last: with three responses it reads true, true,
  // false.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].more(), i + 1 < first.size());

  // One changed chunk: only it travels.
  Container changed = big;
  // Swaps one referenced chunk for 5000 fresh bytes under their own key, so a sink that holds the
  // rest lacks exactly one chunk.
  std::string fresh = synctest::Random(5000, rng);
  std::string key = CalculateChunkKey(fresh);
  changed.chunk_data.erase(changed.resources[0].chunk_keys.at(0));
  changed.resources[0].chunk_keys[0] = key;
  changed.chunk_data.emplace(key, Bytes(fresh));
  // Drop chunks that are no longer referenced, as the sink will.
  Container expected = changed;
  expected.chunk_data.clear();
  for (const auto& md : changed.resources) {
    for (const auto& k : md.chunk_keys) {
      if (changed.chunk_data.count(k)) expected.chunk_data.emplace(k, changed.chunk_data.at(k));
    }
  }
  cache->SetSource(std::make_shared<Container>(expected));
  ASSERT_TRUE(testutil::Eventually([&] { return Generation(*store) == 2; }));
  EXPECT_TRUE(store->Contents()->Equal(&expected));
  const auto all = pipe.Received();
  // A 5000-byte chunk is far below the split threshold, so the change adds exactly one response to
  // those counted before, and that one names only the new key.
  ASSERT_EQ(all.size(), first.size() + 1);
  EXPECT_THAT(all.back().new_chunk_keys(), ::testing::ElementsAre(key));

  // Random containers, each reproduced exactly.
  for (int i = 0; i < 20; ++i) {
    Container c = RandomContainer(rng, 1 + static_cast<int>(rng() % 5));
    cache->SetSource(std::make_shared<Container>(c));
    // Two commits came before the loop, so container i should become generation 3 + i. Equal
    // contents are accepted as well, since a container equal to the stored one does not raise the
    // generation.
    ASSERT_TRUE(testutil::Eventually([&] { return store->Contents()->Equal(&c) || Generation(*store) == 3 + i; })) << i;
    // Waits until this container was answered before the next is set. The cache keeps only the
    // newest value, so without the wait a container could be replaced before it was ever sent.
    ASSERT_TRUE(testutil::Eventually([&] { return pipe.Received().size() >= all.size() + 1 + i; }));
    ASSERT_TRUE(testutil::Eventually([&] { return store->Contents()->Equal(&c); })) << i;
  }

  // Cancelling while the source waits ends it without an error.
  pipe.Cancel();
  // The same cancellation looks different at the two ends: the source is idle between sessions and
  // returns no error, while the sink is inside a session and reports it as Canceled.
  source.join();
  sinker.join();
  EXPECT_FALSE(source_err) << source_err.Message();
  EXPECT_TRUE(xerrors::Is(sink_err, xcontext::Canceled())) << sink_err.Message();
  EXPECT_EQ(source_stats.sessions, sink_stats.sessions);
  EXPECT_GE(sink_stats.sessions, 3);
  EXPECT_EQ(agent->Committed().size(), relay->Committed().size());
}

// Runs scripted responses against a fresh store and compares the generation, the number of
// decodes, the stats and the sink's next request. Each script ends with Unavailable, so a good
// session also ends in an error and is told apart by the session count.
TEST(Sink, SessionsAndTheirEffects) {
  std::mt19937_64 rng(3);
  const Container c = RandomContainer(rng, 3);

  struct Case {
    const char* name;
    std::function<void(MemStore&, RecordingTarget&)> setup;
    std::vector<pb::SourceResponse> script;
    int64_t want_generation;
    int want_decodes;
    const char* want_error;  // after the script runs out (Unavailable) unless set
    SessionStats want_stats;
  };
  // Puts the container in the store before the session, which takes the generation from 0 to 1. A
  // case with this setup that still expects generation 1 therefore proves that the session wrote
  // nothing.
  auto stored = [&](MemStore& s, RecordingTarget&) { ASSERT_FALSE(s.SetContainer({}, c, int64_t{0})); };
  pb::SourceResponse whole = Response(c);
  pb::SourceResponse metadata_only = Response(c);
  metadata_only.clear_new_chunk_keys();
  metadata_only.clear_new_chunk_sizes();
  metadata_only.set_compressed_new_chunk_data(Zlib(""));
  // The stored chunks' keys sent again with other bytes: what the sink
  // builds shows where it took them from.
  Container forged = c;
  // The replacement is three bytes longer and all x, so both the length and the content give away
  // a sink that took the resent bytes: the stored container would no longer equal the original and
  // the total bytes would be off.
  for (auto& [k, v] : forged.chunk_data) v = Bytes(std::string(v.size() + 3, 'x'));
  pb::SourceResponse resent = Response(forged);
  pb::SourceResponse empty;
  int64_t total_bytes = 0;
  for (const auto& [k, v] : c.chunk_data) total_bytes += static_cast<int64_t>(v.size());
  const int64_t n = static_cast<int64_t>(c.chunk_data.size());
  // The last column lists resources, total chunks, total bytes, new chunks and known chunks.
  // Chunks sent again count as both new and known, so with n chunks the stale figure is n + n - n
  // = n, whereas metadata alone gives n + 0 - n = 0. A refusing target is asked to decode once,
  // yet nothing is stored and no session is counted.
  const Case cases[] = {
      {"new container", nullptr, {whole}, 1, 1, nullptr, {3, n, total_bytes, n, 0}},
      {"equal to the stored one", stored, {metadata_only}, 1, 0, nullptr, {3, n, total_bytes, 0, n}},
      {"chunks sent again come from the store", stored, {resent}, 1, 0, nullptr, {3, n, total_bytes, n, n}},
      {"empty source on an empty store", nullptr, {empty}, 0, 0, nullptr, {0, 0, 0, 0, 0}},
      {"target refuses",
       [](MemStore&, RecordingTarget& t) { t.fail = true; },
       {whole},
       0,
       1,
       "set resources: target \"agent\": malformed: bad value",
       {}},
  };
  for (const Case& tc : cases) {
    auto store = NewMemStore();
    auto target = std::make_shared<RecordingTarget>("agent");
    if (tc.setup) tc.setup(*store, *target);
    // Two targets share the kind agent, which gives the check that a request lists a kind once
    // something to catch.
    auto sink = NewSink(store, {target, std::make_shared<RecordingTarget>("agent")});
    ScriptedSinkStream stream(tc.script, xerrors::Status(xerrors::Code::kUnavailable, "gone"));
    SyncStats stats;
    xerrors::Error err = HandleSinkStream(xlog::NewNop(), stream, *sink, &stats);
    EXPECT_EQ(Generation(*store), tc.want_generation) << tc.name;
    // In cases that expect generation 0 the store stays empty, so comparing it with the container
    // would fail there.
    if (tc.want_generation == 1) {
      EXPECT_TRUE(store->Contents()->Equal(&c)) << tc.name;
    }
    EXPECT_EQ(target->decodes, tc.want_decodes) << tc.name;
    if (tc.want_error) {
      EXPECT_EQ(err.Message(), tc.want_error) << tc.name;
      EXPECT_TRUE(xerrors::Is(err, ErrMalformed())) << tc.name;
      EXPECT_EQ(stats.sessions, 0) << tc.name;
      // A refused session ends the stream, so there are no stats and no second request to look at.
      continue;
    }
    // No error was expected from the session itself, so what comes back is the end of the script,
    // wrapped as a failed receive in the next session.
    EXPECT_THAT(err.Message(), HasSubstr("recv source response")) << tc.name;
    ASSERT_EQ(stats.sessions, 1) << tc.name;
    const SessionStats& s = stats.last_session;
    EXPECT_EQ((std::vector<int64_t>{s.resources, s.total_chunks, s.total_bytes, s.new_chunks, s.known_chunks}),
              (std::vector<int64_t>{tc.want_stats.resources, tc.want_stats.total_chunks, tc.want_stats.total_bytes,
                                    tc.want_stats.new_chunks, tc.want_stats.known_chunks}))
        << tc.name;
    // The next session's request lists every key now held, once per kind.
    ASSERT_EQ(stream.requests.size(), 2u) << tc.name;
    EXPECT_THAT(stream.requests[0].supported_kinds(), ::testing::ElementsAre("agent")) << tc.name;
    EXPECT_FALSE(stream.requests[1].more());
    EXPECT_EQ(static_cast<size_t>(stream.requests[1].known_chunk_keys_size()), store->Contents()->chunk_data.size())
        << tc.name;
  }
}

// Each case must end with InvalidArgument and leave the store at generation 0 without a single
// decode, which shows that a response is checked before a target sees its data.
TEST(Sink, MalformedResponsesEndTheStreamWithInvalidArgumentAndStoreNothing) {
  std::mt19937_64 rng(5);
  const Container c = RandomContainer(rng, 2, 3000, 4);
  const pb::SourceResponse good = Response(c);
  // Applies one edit to a copy of a valid response, so a case differs from good input only in what
  // its name says and the error can be put down to that edit.
  auto with = [&](auto edit) {
    pb::SourceResponse r = good;
    edit(r);
    return std::vector<pb::SourceResponse>{r};
  };
  std::string fdict = Zlib("abc");
  // Bit 0x20 of the second zlib header byte announces a preset dictionary, which the reader has to
  // refuse.
  fdict[1] = static_cast<char>(fdict[1] | 0x20);
  // A zlib header read as a big-endian 16-bit number must be a multiple of 31, or it is refused as
  // a bad header before the dictionary bit counts. The bit just set changed that number, so the
  // missing amount is added. Starting from 0x78 0x01, the bit gives 0x7821 = 30753, which leaves
  // 1, so 30 is added and 0x783f = 30783 = 31 * 993.
  fdict[1] = static_cast<char>(
      fdict[1] + (31 - ((static_cast<unsigned char>(fdict[0]) << 8 | static_cast<unsigned char>(fdict[1])) % 31)) % 31);
  const std::string first_key = good.new_chunk_keys(0);
  struct Case {
    const char* name;
    std::vector<pb::SourceResponse> script;
    const char* want;
  };
  pb::SourceResponse split_first = good;
  // Leaves the session open, so the next response is read as its continuation. That one carries
  // resources again, which only the first response of a session may do.
  split_first.set_more(true);
  Container other;
  other.resources.push_back(Metadata{"agent", "v9", {}});
  pb::SourceResponse later = Response(other);
  // A few KiB of zlib that inflate to 16 MiB of zeros.
  const std::string bomb = Zlib(std::string(kMaxResponseChunkBytes, '\0'), 9);
  // Four times 2147483647 is 8589934588, the figure in the expected error. It does not fit in 32
  // bits, so a sum kept in an int32_t would wrap and could slip under the bound.
  pb::SourceResponse largest_sizes;  // four chunks at the largest 32-bit size
  for (int i = 0; i < 4; ++i) {
    largest_sizes.add_new_chunk_keys("k" + std::to_string(i));
    largest_sizes.add_new_chunk_sizes(INT32_MAX);
  }
  largest_sizes.set_compressed_new_chunk_data(bomb);
  // Responses at the response bound, until the session's bound is passed.
  std::vector<pb::SourceResponse> session_flood;
  // The bounds are 16 MiB per response and 128 MiB per session, so the loop runs for i = 0 to 8.
  // Eight responses announce exactly 128 MiB and the ninth goes past it, although none exceeds the
  // bound for a single response.
  for (size_t i = 0; i * kMaxResponseChunkBytes <= kMaxSessionChunkBytes; ++i) {
    pb::SourceResponse r;
    r.add_new_chunk_keys("flood" + std::to_string(i));
    r.add_new_chunk_sizes(static_cast<int32_t>(kMaxResponseChunkBytes));
    r.set_compressed_new_chunk_data(bomb);
    // With more set on each response the session never completes, so the sizes keep adding up in
    // one session instead of starting again from zero.
    r.set_more(true);
    session_flood.push_back(std::move(r));
  }
  // The last column is a part of the message, not all of it. The texts tell apart checks that
  // share the InvalidArgument code, so a case that fails for another reason than the intended one
  // is noticed.
  const Case cases[] = {
      {"largest announced sizes over a small stream",
       {largest_sizes},
       "new chunk data of one response exceeds 16777216 bytes (8589934588 announced)"},
      {"responses past the session's bound", session_flood,
       "new chunk data and resources of one session exceed 134217728 bytes"},
      {"bad zlib header", with([](auto& r) { r.set_compressed_new_chunk_data("\x12\x34zz"); }),
       "decompress chunk data: failed to read compressed chunk data header: zlib: invalid header"},
      {"bad zlib body", with([](auto& r) {
         std::string z = r.compressed_new_chunk_data();
         z[4] = static_cast<char>(z[4] ^ 0xff);
         // Byte 2 is the first one after the two-byte zlib header. The low three bits of 0x07 are
         // all set, which in deflate means a final block of type 3, the type no valid stream uses.
         z[2] = '\x07';  // a reserved block type
         r.set_compressed_new_chunk_data(z);
       }),
       "decompress chunk data: failed to decompress chunk data: flate: corrupt input"},
      {"preset dictionary", with([&](auto& r) { r.set_compressed_new_chunk_data(fdict); }),
       "decompress chunk data: failed to read compressed chunk data header: zlib: invalid dictionary"},
      {"truncated stream",
       with([](auto& r) { r.set_compressed_new_chunk_data(r.compressed_new_chunk_data().substr(0, 40)); }),
       "decompress chunk data: failed to decompress chunk data: unexpected EOF"},
      {"sizes past the end", with([](auto& r) {
         // Raises the first announced size while the data inflates to only 100 bytes, so slicing
         // the chunks by their sizes would run past the end of the buffer.
         r.set_new_chunk_sizes(0, r.new_chunk_sizes(0) + 10);
         r.set_compressed_new_chunk_data(Zlib(std::string(100, 'x')));
       }),
       "exceed uncompressed chunk length (100)"},
      {"negative size", with([](auto& r) { r.set_new_chunk_sizes(0, -1); }), "has negative size (-1)"},
      {"missing size", with([](auto& r) { r.mutable_new_chunk_sizes()->RemoveLast(); }), "has no size"},
      {"chunk referenced but never sent", with([](auto& r) {
         // The resources still name their chunks, but the response brings none and the store is
         // empty, so there is no place left to take them from.
         r.clear_new_chunk_keys();
         r.clear_new_chunk_sizes();
         r.set_compressed_new_chunk_data(Zlib(""));
       }),
       "is missing chunk"},
      {"resources in a later response", {split_first, later}, "malformed resp: resources in a later response"},
      {"output beyond the announced sizes",
       with([](auto& r) { r.set_compressed_new_chunk_data(Zlib(std::string(1 << 20, '\0'), 9)); }),
       "failed to decompress chunk data: output exceeds the announced chunk sizes"},
  };
  for (const Case& tc : cases) {
    auto store = NewMemStore();
    auto target = std::make_shared<RecordingTarget>("agent");
    auto sink = NewSink(store, {target});
    ScriptedSinkStream stream(tc.script, xerrors::Status(xerrors::Code::kUnavailable, "gone"));
    SyncStats stats;
    xerrors::Error err = HandleSinkStream(xlog::NewNop(), stream, *sink, &stats);
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInvalidArgument) << tc.name << ": " << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(Generation(*store), 0) << tc.name;
    EXPECT_EQ(target->decodes, 0) << tc.name;
  }
  // Empty data with a key of size 0 is a valid empty chunk.
  pb::SourceResponse zero;
  // One resource names one chunk of size 0, and the compressed data is left unset. The sink must
  // tell a chunk that is empty from a chunk that was never sent: the key has to end up in the
  // store.
  auto* md = zero.add_resources();
  md->set_kind("agent");
  md->add_chunk_keys("k0");
  zero.add_new_chunk_keys("k0");
  zero.add_new_chunk_sizes(0);
  auto store = NewMemStore();
  auto sink = NewSink(store, {std::make_shared<RecordingTarget>("agent")});
  ScriptedSinkStream stream({zero}, xerrors::Status(xerrors::Code::kUnavailable, "gone"));
  SyncStats stats;
  (void)HandleSinkStream(xlog::NewNop(), stream, *sink, &stats);
  EXPECT_EQ(stats.sessions, 1);
  EXPECT_EQ(store->Contents()->chunk_data.count("k0"), 1u);
}

// Feeds 5000 random strings of 0 to 199 bytes to the fuzz body, which returns an empty string when
// it finds nothing wrong. The seed is fixed and a failing input is printed, so it can be replayed.
TEST(Sink, FuzzBodyOnRandomResponseSequences) {
  std::mt19937 rng(1717);
  for (int i = 0; i < 5000; ++i) {
    std::string in(rng() % 200, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    ASSERT_EQ(fuzz::CheckSink(in), "") << ::testing::PrintToString(in);
  }
}

// ---- source side ----

class ScriptedSourceStream final : public SourceStream {
 public:
  ScriptedSourceStream(const xcontext::Context& ctx, std::vector<pb::SinkRequest> reqs)
      : ctx_(ctx), reqs_(reqs.begin(), reqs.end()) {}
  const xcontext::Context& Context() const override { return ctx_; }
  // Hands out the scripted requests in order and then fails with Canceled. A test whose source
  // starts one session more than the script covers ends there, without having to cancel the
  // context.
  xerrors::Error Recv(pb::SinkRequest* r) override {
    if (reqs_.empty()) return xerrors::Status(xerrors::Code::kCanceled, "client went away");
    *r = std::move(reqs_.front());
    reqs_.pop_front();
    return {};
  }
  // Records the response, then runs on_last inline when it closes the session. A value set by that
  // callback is therefore in the subscriber's queue before the source goes back to waiting, so the
  // next session starts at once.
  xerrors::Error Send(const pb::SourceResponse& r) override {
    sent.push_back(r);
    if (!r.more() && on_last) on_last();
    return {};
  }
  std::vector<pb::SourceResponse> sent;
  // Runs after the last response of a session.
  std::function<void()> on_last;

 private:
  xcontext::Context ctx_;
  std::deque<pb::SinkRequest> reqs_;
};

// Builds one sink request. With more set, the source must merge it with the request that follows
// before it answers; the last request of a session leaves it unset.
pb::SinkRequest Request(std::vector<std::string> kinds, std::vector<std::string> known, bool more = false) {
  pb::SinkRequest r;
  for (auto& k : kinds) r.add_supported_kinds(k);
  for (auto& k : known) r.add_known_chunk_keys(k);
  r.set_more(more);
  return r;
}

TEST(Source, SessionAnswers) {
  std::mt19937_64 rng(9);
  Container c;
  std::vector<std::string> keys;
  // Random bytes hardly compress, so each chunk adds about 1 MiB to the compressed output and the
  // 3 MiB threshold is reached after the third. That is why the full answer is expected as
  // responses of three and two chunks.
  for (int i = 0; i < 5; ++i) {  // five 1 MiB chunks
    std::string d = synctest::Random(1 << 20, rng);
    keys.push_back(CalculateChunkKey(d));
    c.chunk_data.emplace(keys.back(), Bytes(d));
  }
  c.resources.push_back(Metadata{"agent", "v1", keys});
  // Shares its only chunk with the first resource. In the merged case both kinds are asked for and
  // keys 0, 1 and 2 are known across the two requests, so two resources travel with just chunks 3
  // and 4.
  c.resources.push_back(Metadata{"other", "v1", {keys[0]}});
  auto cache = NewSourceCache();
  auto value = std::make_shared<Container>(c);
  cache->SetSource(value);

  struct Case {
    const char* name;
    std::vector<pb::SinkRequest> requests;
    std::vector<int> new_per_response;  // new chunk keys per response
    int resources;
  };
  const Case cases[] = {
      {"everything, split after 3 MiB", {Request({"agent"}, {})}, {3, 2}, 1},
      {"merged requests", {Request({"agent"}, {keys[0], keys[1]}, true), Request({"other"}, {keys[2]})}, {2}, 2},
      {"all known", {Request({"agent"}, keys)}, {0}, 1},
      {"kind not held", {Request({"nothing"}, {})}, {0}, 0},
  };
  for (const Case& tc : cases) {
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    ScriptedSourceStream stream(ctx, tc.requests);
    // A new value starts a second session, whose receive ends the stream.
    stream.on_last = [&] { cache->SetSource(value); };
    SyncStats stats;
    xerrors::Error err = HandleSourceStream(xlog::NewNop(), stream, *cache, &stats);
    // The one scripted session is used up by now. The value set after its last response starts
    // another, whose receive finds the script empty and returns the Canceled seen here.
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kCanceled) << tc.name;
    EXPECT_THAT(err.Message(), HasSubstr("recv sink request")) << tc.name;
    ASSERT_EQ(stream.sent.size(), tc.new_per_response.size()) << tc.name;
    for (size_t i = 0; i < stream.sent.size(); ++i) {
      const auto& r = stream.sent[i];
      EXPECT_EQ(r.new_chunk_keys_size(), tc.new_per_response[i]) << tc.name << " " << i;
      EXPECT_EQ(r.resources_size(), i == 0 ? tc.resources : 0) << tc.name;
      EXPECT_EQ(r.more(), i + 1 < stream.sent.size()) << tc.name;
      std::string data;
      int64_t announced = 0;
      // The sum of the sizes is passed as the limit for inflating, and the length is compared
      // afterwards. Together they show that the data is neither longer nor shorter than announced.
      for (int32_t s : r.new_chunk_sizes()) announced += s;
      ASSERT_FALSE(InflateBounded(r.compressed_new_chunk_data(), static_cast<size_t>(announced), &data));
      EXPECT_EQ(static_cast<int64_t>(data.size()), announced);
      EXPECT_FALSE(r.compressed_new_chunk_data().empty());  // even an empty stream is framed
    }
    cancel();
  }
}

TEST(Source, RequestMergingIsBounded) {
  const std::string big(4'000'000, 'k');
  // Each request names two new keys of 4 MB: the second request passes 8 MiB.
  std::vector<pb::SinkRequest> long_keys;
  for (int i = 0; i < 5; ++i) {
    // Each key counts 4,000,001 + 64 bytes, so a request adds 8,000,130. That is still under the
    // limit of 8,388,608, and the first key of the second request goes over it. The numbers differ
    // between requests because a repeated key would not be counted again.
    long_keys.push_back(Request({"agent"}, {big + std::to_string(2 * i), big + std::to_string(2 * i + 1)}, true));
  }
  std::vector<std::string> tiny_keys, tiny_kinds;
  // The names alone come to about 1.7 MB for the keys and 3,290 bytes for the kinds, well inside
  // the limits. Only the 64 bytes added per entry push them over: 300,000 keys cost another 19.2
  // MB, and 1,100 kinds reach 73,690 bytes against 65,536.
  for (int i = 0; i < 300'000; ++i) tiny_keys.push_back(std::to_string(i));
  for (int i = 0; i < 1100; ++i) tiny_kinds.push_back(std::to_string(i));
  struct Case {
    const char* name;
    std::vector<pb::SinkRequest> requests;
    const char* want;  // null: the session is served
  };
  // The first case sends 1001 requests that all announce another, so the count is passed before
  // the session is complete. In the last case one key is named five times but counted once, at
  // 4,000,064 bytes, and so it is served.
  const Case cases[] = {
      {"too many requests", std::vector<pb::SinkRequest>(kMaxSinkRequestsPerSession + 1, Request({"agent"}, {}, true)),
       "too many sink requests in one session (more than 1000)"},
      {"long known keys over requests", long_keys, "known chunk keys exceed 8388608 bytes in one session"},
      {"many small known keys in one request",
       {Request({"agent"}, tiny_keys)},
       "known chunk keys exceed 8388608 bytes in one session"},
      {"many small kinds", {Request(tiny_kinds, {})}, "requested kinds exceed 65536 bytes in one session"},
      // The same key again costs nothing more.
      {"a long key repeated",
       {Request({"agent"}, {big}, true), Request({"agent"}, {big, big}, true), Request({"agent"}, {big, big})},
       nullptr},
  };
  for (const Case& tc : cases) {
    auto cache = NewSourceCache();
    cache->SetSource(std::make_shared<Container>());
    ScriptedSourceStream stream(xcontext::Context(), tc.requests);
    // A new value starts a second session, whose receive ends the stream.
    stream.on_last = [&] { cache->SetSource(std::make_shared<Container>()); };
    SyncStats stats;
    xerrors::Error err = HandleSourceStream(xlog::NewNop(), stream, *cache, &stats);
    if (!tc.want) {
      // Being served is read from the session count, because the stream still ends with an error
      // when the second session finds no more requests.
      EXPECT_EQ(stats.sessions, 1) << tc.name << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInvalidArgument) << tc.name << ": " << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(tc.want)) << tc.name;
    // The refusal already carries its status, so the conversion for the client must leave the text
    // as it is. No response may have been sent either: the limits apply while requests are merged,
    // before an answer is built.
    EXPECT_EQ(ConvertStreamErrorForServer(err).Message(), err.Message()) << tc.name;
    EXPECT_TRUE(stream.sent.empty()) << tc.name;
  }
}

// The subscriber's lists reach the log as their first 16 entries, each cut
// to 256 characters, and their length.
TEST(Source, RequestLineCarriesBoundedLists) {
  auto cache = NewSourceCache();
  cache->SetSource(std::make_shared<Container>());
  std::vector<std::string> keys, kinds;
  // Each key is over 1000 characters long, so the list would put about 10 MB into a single log
  // line if it were written whole.
  for (int i = 0; i < 10000; ++i) keys.push_back(std::to_string(i) + std::string(1000, 'k'));
  for (int i = 0; i < 20; ++i) kinds.push_back("kind" + std::to_string(i));
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  ScriptedSourceStream stream(ctx, {Request(kinds, keys)});
  stream.on_last = cancel;  // answered: the stream would wait for a change next
  grpcruntime::testing::CapturedLog log;
  SyncStats stats;
  (void)HandleSourceStream(log.log(), stream, *cache, &stats);  // ends with the cancellation
  const auto lines = log.WithMessage("Resource source session received request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["knownChunkKeys"].size(), 16u);
  EXPECT_EQ(lines[0]["knownChunkKeysCount"], 10000);
  // The first key is a 0 followed by 1000 letters. The cut keeps 256 characters, the 0 and 255
  // letters, and the mark comes on top of them.
  EXPECT_EQ(lines[0]["knownChunkKeys"][0], "0" + std::string(255, 'k') + "\u2026(truncated)");
  EXPECT_EQ(lines[0]["supportedKinds"].size(), 16u);
  EXPECT_EQ(lines[0]["supportedKindsCount"], 20);
  for (const auto& l : log.Entries()) EXPECT_LT(l.dump().size(), 16u * 1024);
}

// A stream that waits for a value can end in two ways: a deadline is an error, which the client
// sees as Internal, and a cancellation is a normal end without one. The scripts are empty, so the
// message about waiting also shows that no receive was tried.
TEST(Source, WaitingEndsWithTheContext) {
  auto cache = NewSourceCache();  // never set: the stream waits
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context(), std::chrono::milliseconds(50));
  ScriptedSourceStream stream(ctx, {});
  SyncStats stats;
  xerrors::Error err = HandleSourceStream(xlog::NewNop(), stream, *cache, &stats);
  EXPECT_EQ(err.Message(), "waiting for next source change: unexpected");
  EXPECT_EQ(xerrors::StatusCode(ConvertStreamErrorForServer(err)), xerrors::Code::kInternal);
  cancel();

  auto [ctx2, cancel2] = xcontext::WithCancel(xcontext::Context());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  ScriptedSourceStream stream2(ctx2, {});
  EXPECT_FALSE(HandleSourceStream(xlog::NewNop(), stream2, *cache, &stats));
  t.join();
}

// The event-driven form over a scripted stream. Operations complete inline
// unless hold_* is set; then the completion is kept until Complete*.
class AsyncScripted final : public AsyncSourceStream {
 public:
  // Keeps only a reference, so the scripted stream must live until serving is done.
  explicit AsyncScripted(SourceStream& s) : s_(s) {}
  const xcontext::Context& Context() const override { return s_.Context(); }
  // While held, the request is not filled and the script does not advance. Otherwise the
  // completion runs inline, before Recv returns, so the code under test has to cope with being
  // called back from its own call.
  void Recv(pb::SinkRequest* req, Completion cb) override {
    if (hold_recv) {
      std::lock_guard lk(mu_);
      recv_cb_ = std::move(cb);
      return;
    }
    cb(s_.Recv(req));
  }
  // A held response is neither recorded as sent nor counted as the end of a session, since the
  // scripted stream is not called at all.
  void Send(const pb::SourceResponse& resp, Completion cb) override {
    if (hold_send) {
      std::lock_guard lk(mu_);
      send_cb_ = std::move(cb);
      return;
    }
    cb(s_.Send(resp));
  }
  bool SendHeld() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(send_cb_);
  }
  // Moves the completion out under the lock but runs it after the lock is released: it may lead
  // straight to another Send, which takes the same mutex and would deadlock. A send must be held
  // when this is called, as calling an empty std::function throws.
  void CompleteSend(xerrors::Error err) {
    Completion cb;
    {
      std::lock_guard lk(mu_);
      cb = std::exchange(send_cb_, nullptr);
    }
    cb(std::move(err));
  }
  // Read on the threads that serve the stream, hence atomic. The tests set them before serving
  // starts, so that the first operation already sees them.
  std::atomic<bool> hold_recv{false}, hold_send{false};

 private:
  SourceStream& s_;
  std::mutex mu_;
  Completion recv_cb_, send_cb_;
};

// What one way of serving did with a scripted stream.
struct Served {
  xerrors::Error err;
  std::vector<std::string> sent;  // serialized responses
};

// Runs the event-driven form until done; done must run exactly once.
Served ServeAsync(std::shared_ptr<SourceCache> cache, ScriptedSourceStream& stream,
                  const std::function<void(AsyncScripted&)>& setup = nullptr) {
  // The done callback writes to locals of this function by reference, so the function has to wait
  // for it before it returns. It also reads the sent responses only after that, when nothing
  // touches the stream any more.
  auto io = std::make_shared<AsyncScripted>(stream);
  if (setup) setup(*io);
  std::atomic<int> done_calls{0};
  Served out;
  ServeSourceStream(xlog::NewNop(), io, cache, [&](xerrors::Error err) {
    // The error is stored before the counter goes up. A waiter that sees the counter at 1 can then
    // read the error without a lock.
    out.err = std::move(err);
    done_calls.fetch_add(1);
  });
  EXPECT_TRUE(testutil::WaitedFor("done", [&] { return done_calls.load() > 0; }));
  EXPECT_EQ(done_calls.load(), 1);
  for (const auto& r : stream.sent) out.sent.push_back(r.SerializeAsString());
  return out;
}

// Serves on the calling thread and returns the same record as the event-driven helper, so that the
// two can be compared field by field.
Served ServeBlocking(std::shared_ptr<SourceCache> cache, ScriptedSourceStream& stream) {
  SyncStats stats;
  Served out;
  out.err = HandleSourceStream(xlog::NewNop(), stream, *cache, &stats);
  for (const auto& r : stream.sent) out.sent.push_back(r.SerializeAsString());
  return out;
}

TEST(Source, EventDrivenFormServesAsTheBlockingFormDoes) {
  std::mt19937_64 rng(21);
  Container c = RandomContainer(rng, 4, 400000, 16);  // over 3 MiB: split
  std::vector<std::string> some;
  // Takes the first half of the keys in the container's own order. The merged case names the first
  // of them in both requests, which checks duplicates across requests as well.
  for (const auto& [k, v] : c.chunk_data) {
    if (some.size() < c.chunk_data.size() / 2) some.push_back(k);
  }
  auto value = std::make_shared<Container>(c);
  struct Case {
    const char* name;
    std::vector<pb::SinkRequest> requests;
    bool set = true;           // the cache holds a value from the start
    int timeout_ms = 0;        // the stream's deadline, when set
    bool cancel_soon = false;  // the stream's context is cancelled while waiting
    const char* want_err;      // "" for none
  };
  const std::vector<pb::SinkRequest> too_many(kMaxSinkRequestsPerSession + 1, Request({"agent"}, {}, true));
  const Case cases[] = {
      {"split answer, then a receive ends it",
       {Request({"agent", "workloadconfig"}, {})},
       true,
       0,
       false,
       "recv sink request: rpc error: code = Canceled desc = client went away"},
      {"merged requests with known keys",
       {Request({"agent"}, {some.begin(), some.begin() + 1}, true), Request({"workloadconfig"}, some)},
       true,
       0,
       false,
       "recv sink request: rpc error: code = Canceled desc = client went away"},
      {"too many requests", too_many, true, 0, false, "too many sink requests in one session (more than 1000)"},
      {"deadline while waiting", {}, false, 50, false, "waiting for next source change: unexpected"},
      {"cancelled while waiting", {}, false, 0, true, ""},
      {"kind not held", {Request({"nothing"}, {})}, true, 0, false, "recv sink request"},
  };
  for (const Case& tc : cases) {
    Served got[2];
    // Form 0 is the blocking one and form 1 the event-driven one. Each gets its own cache, context
    // and copy of the script, so nothing the first run used up or cancelled reaches the second.
    for (int form = 0; form < 2; ++form) {
      auto cache = NewSourceCache();
      if (tc.set) cache->SetSource(value);
      xcontext::Context ctx;
      xcontext::CancelFunc cancel = [] {};
      if (tc.timeout_ms) {
        std::tie(ctx, cancel) = xcontext::WithTimeout(xcontext::Context(), std::chrono::milliseconds(tc.timeout_ms));
      } else {
        std::tie(ctx, cancel) = xcontext::WithCancel(xcontext::Context());
      }
      ScriptedSourceStream stream(ctx, tc.requests);
      // A new value starts a second session, whose receive ends the stream.
      stream.on_last = [&] { cache->SetSource(value); };
      std::thread canceller;
      if (tc.cancel_soon) {
        canceller = std::thread([cancel] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          cancel();
        });
      }
      got[form] = form == 0 ? ServeBlocking(cache, stream) : ServeAsync(cache, stream);
      if (canceller.joinable()) canceller.join();
      // Checked as soon as serving returned: the subscription must be gone by then, or the cache
      // would keep filling a queue that nobody reads.
      EXPECT_EQ(cache->SubscriberCount(), 0u) << tc.name << " form " << form;
      cancel();
    }
    if (*tc.want_err) {
      EXPECT_THAT(got[0].err.Message(), HasSubstr(tc.want_err)) << tc.name;
    } else {
      EXPECT_FALSE(got[0].err) << tc.name << ": " << got[0].err.Message();
    }
    // The blocking form is held to the table, often by only a part of the text; the other form
    // must then match it in the full message, the code and the serialized responses. The last
    // check covers the order of chunks and the split points too, and on failure prints counts
    // instead of megabytes of data.
    EXPECT_EQ(got[1].err.Message(), got[0].err.Message()) << tc.name;
    EXPECT_EQ(xerrors::StatusCode(got[1].err), xerrors::StatusCode(got[0].err)) << tc.name;
    EXPECT_TRUE(got[1].sent == got[0].sent) << tc.name << ": " << got[1].sent.size() << " vs " << got[0].sent.size();
  }
}

// The call may end while an operation is pending: a read that never
// completes does not hold the end back, a send in flight does (its message
// must live until it completed).
TEST(Source, EventDrivenFormEndsWithTheCallWhateverIsPending) {
  auto value = std::make_shared<Container>();
  value->resources.push_back(Metadata{"agent", "v1", {}});
  for (const bool hold_send : {false, true}) {
    const char* name = hold_send ? "send in flight" : "read pending";
    auto cache = NewSourceCache();
    cache->SetSource(value);
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    // With a held send, one complete request is needed to get as far as a response. With a held
    // read, the script can stay empty, because the receive never reaches it.
    ScriptedSourceStream stream(
        ctx, hold_send ? std::vector<pb::SinkRequest>{Request({"agent"}, {})} : std::vector<pb::SinkRequest>{});
    auto io = std::make_shared<AsyncScripted>(stream);
    io->hold_recv = !hold_send;
    io->hold_send = hold_send;
    std::atomic<int> done_calls{0};
    xerrors::Error result;
    ServeSourceStream(xlog::NewNop(), io, cache, [&](xerrors::Error err) {
      result = std::move(err);
      done_calls.fetch_add(1);
    });
    // Cancelling before the stream has subscribed could end it in another state than the one meant
    // here, so the test first waits until it is in place.
    ASSERT_TRUE(testutil::WaitedFor("the stream subscribed", [&] { return cache->SubscriberCount() == 1; })) << name;
    if (hold_send) {
      ASSERT_TRUE(testutil::WaitedFor("a send in flight", [&] { return io->SendHeld(); }));
    }
    cancel();
    if (hold_send) {
      // Gives a done that comes too early 30 ms to show itself. The response belongs to the driver
      // and must stay alive until its send completes, so done has to wait for CompleteSend.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(done_calls.load(), 0) << "done before the send completed";
      io->CompleteSend(xerrors::Wrap(xcontext::Canceled(), "stream over"));
    }
    ASSERT_TRUE(testutil::WaitedFor("done", [&] { return done_calls.load() == 1; })) << name;
    EXPECT_TRUE(xerrors::Is(result, xcontext::Canceled())) << name << ": " << result.Message();
    // The message names the operation that was pending. Unlike a cancellation between sessions,
    // which gives no error, one in the middle of a session is reported as Canceled.
    EXPECT_THAT(result.Message(), HasSubstr(hold_send ? "send source response" : "recv sink request")) << name;
    EXPECT_EQ(cache->SubscriberCount(), 0u) << name;
  }
}

// Follows the one-slot queue through its cases: empty at first, a value replaced before it was
// taken, a cleared cache, a late subscriber and a cancelled one.
TEST(SourceCache, NewestValueOnly) {
  auto cache = NewSourceCache();
  auto [ch, cancel] = cache->Subscribe();
  EXPECT_FALSE(ch->TryRecv());
  auto a = std::make_shared<Container>();
  auto b = std::make_shared<Container>();
  cache->SetSource(a);
  cache->SetSource(b);
  // The two containers have equal contents, so it is the pointer that proves the second value
  // replaced the first. The next receive finds nothing, as the slot held one value and not two.
  EXPECT_EQ(ch->TryRecv().value(), b);
  EXPECT_FALSE(ch->TryRecv());
  cache->SetSource(nullptr);  // clears, wakes nobody
  EXPECT_FALSE(ch->TryRecv());
  auto [late, late_cancel] = cache->Subscribe();
  // The cache was cleared before this subscription, so it starts empty; the earlier value must not
  // come back for a newcomer.
  EXPECT_FALSE(late->TryRecv());
  cache->SetSource(a);
  EXPECT_EQ(late->TryRecv().value(), a);
  EXPECT_EQ(ch->TryRecv().value(), a);
  cancel();
  cache->SetSource(b);
  EXPECT_FALSE(ch->TryRecv());  // cancelled: nothing more
  late_cancel();
}

// ---- error conversions and the store ----

TEST(Errors, Conversions) {
  using xerrors::Code;
  // Wrapped on purpose: the conversions have to find the cancellation inside another error and not
  // only when it is the outermost one.
  const xerrors::Error canceled_wrap = xerrors::Wrap(xcontext::Canceled(), "recv");
  struct Case {
    const char* name;
    xerrors::Error err;
    Code server;   // after ConvertStreamErrorForServer (kOK: no error)
    bool aborted;  // IsAbortedErr after ConvertStreamErrorForClient
  };
  // Runs each error through both conversions. Unknown in the server column stands for the end of
  // the stream, which is checked by identity below instead of by code. An Internal status counts
  // as aborted for the client when its text speaks of RST_STREAM, while a plain error, which is
  // Internal for the server, does not.
  const Case cases[] = {
      {"none", {}, Code::kOK, false},
      {"cancellation", canceled_wrap, Code::kCanceled, true},
      {"end of stream", xerrors::Wrap(grpcruntime::EndOfStream(), "recv sink request"), Code::kUnknown, true},
      {"aborted sentinel", xerrors::Newf("mem: %w: expected generation 1 but got 0", ErrAborted()), Code::kAborted,
       true},
      {"malformed", xerrors::Newf("target %q: %w: %w", "agent", ErrMalformed(), xerrors::New("x")),
       Code::kInvalidArgument, false},
      {"plain", xerrors::New("boom"), Code::kInternal, false},
      {"status Aborted", xerrors::Status(Code::kAborted, "later"), Code::kAborted, true},
      {"status Unavailable", xerrors::Status(Code::kUnavailable, "down"), Code::kUnavailable, true},
      {"RST_STREAM", xerrors::Status(Code::kInternal, "stream terminated by RST_STREAM with error code: 2"),
       Code::kInternal, true},
      {"status InvalidArgument", xerrors::Status(Code::kInvalidArgument, "bad"), Code::kInvalidArgument, false},
  };
  for (const Case& tc : cases) {
    const xerrors::Error s = ConvertStreamErrorForServer(tc.err);
    if (tc.server == Code::kOK) {
      EXPECT_FALSE(s) << tc.name;
    } else if (tc.server == Code::kUnknown) {
      EXPECT_TRUE(xerrors::Is(s, grpcruntime::EndOfStream())) << tc.name;
    } else {
      EXPECT_EQ(xerrors::StatusCode(s), tc.server) << tc.name;
    }
    EXPECT_EQ(IsAbortedErr(ConvertStreamErrorForClient(tc.err)), tc.aborted) << tc.name;
  }
  // A stream that ended because the client finished sending reaches the
  // client as Unknown with the error's text.
  const grpc::Status eos = grpcerror::ToGRPCStatus(
      ConvertStreamErrorForServer(xerrors::Wrap(grpcruntime::EndOfStream(), "recv sink request")));
  EXPECT_EQ(eos.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(eos.error_message(), "recv sink request: " + grpcruntime::EndOfStream().Message());
  const xerrors::Error aborted = ConvertStreamErrorForClient(xerrors::Status(Code::kAborted, "later"));
  // The original status stays readable behind the prefix, and the sentinel can still be found with
  // Is, so a caller can test for it without parsing the text.
  EXPECT_EQ(aborted.Message(), "aborted: rpc error: code = Aborted desc = later");
  EXPECT_TRUE(xerrors::Is(aborted, ErrAborted()));
}

// A write must name the generation it was based on. The first one passes with 0 and moves the
// store to 1, so a second write that still says 0 is refused as aborted instead of overwriting
// what came between.
TEST(MemStore, GenerationCheck) {
  MemStore store;
  std::shared_ptr<const Container> c;
  std::any v;
  ASSERT_FALSE(store.GetContainer({}, &c, &v));
  EXPECT_TRUE(c->resources.empty());
  EXPECT_EQ(std::any_cast<int64_t>(v), 0);

  Container one;
  one.resources.push_back(Metadata{"agent", "v1", {}});
  ASSERT_FALSE(store.SetContainer({}, one, int64_t{0}));
  EXPECT_EQ(Generation(store), 1);
  xerrors::Error stale = store.SetContainer({}, Container(), int64_t{0});
  EXPECT_EQ(stale.Message(), "mem: aborted: expected generation 1 but got 0");
  EXPECT_TRUE(xerrors::Is(stale, ErrAborted()));
  // A version of the wrong type has a message of its own, naming both types, and is not taken for
  // a stale generation.
  EXPECT_EQ(store.SetContainer({}, Container(), std::string("1")).Message(),
            "mem: expected version type int64 but got string");
  // Neither refused write may have touched the contents, although both tried to store an empty
  // container.
  EXPECT_TRUE(store.Contents()->Equal(&one));
  // The store keeps its own copy: changing the writer's leaves it alone.
  one.resources.clear();
  ASSERT_FALSE(store.GetContainer({}, &c, &v));
  EXPECT_EQ(c->resources.size(), 1u);
}

}  // namespace
}  // namespace kelto::resource
