/*
 * Turns arbitrary bytes into a script of at most 16 pull responses, runs the sink over it and
 * checks what the store holds afterwards. NextResponse draws each field from an Input, and Stream
 * replays the finished script. CheckSink seeds the store, lets HandleSinkStream run until a
 * session fails or the script is used up, then tests the stored container.
 */
#include "common/resource/sink_fuzz_bodies.h"

#include <zlib.h>

#include <deque>

#include "common/resource/puller.h"
#include "common/resource/sink.h"
#include "protos/private/common/api/resource/v1/api.pb.h"

namespace kelto::resource::fuzz {
namespace {

class Input {
 public:
  explicit Input(std::string_view d) : d_(d) {}
  bool empty() const { return d_.empty(); }
  // Gives 0 once the input is used up, so a response cut short by the end of the data is still
  // completed.
  uint8_t Byte() {
    if (d_.empty()) return 0;
    const auto b = static_cast<uint8_t>(d_[0]);
    d_.remove_prefix(1);
    return b;
  }
  std::string Bytes(size_t n) {
    n = std::min(n, d_.size());
    std::string out(d_.substr(0, n));
    d_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view d_;
};

std::string Key(uint8_t i) {
  // The pool is small so that keys collide with each other and with the two that CheckSink seeds;
  // 9 gives the same key as 1.
  return "v0:k" + std::to_string(i % 8);
}

std::string Deflate(const std::string& data, int level) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  // n goes in as the buffer's capacity and comes back as the compressed length, hence the resize
  // below.
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(n);
  return out;
}

pb::SourceResponse NextResponse(Input& in) {
  pb::SourceResponse r;
  // From the low end, two bits each give the resource count, the chunk count and the form of the
  // data, and bit 6 is `more`. 0x45 means one resource, one chunk, form 0 and more to come.
  const uint8_t head = in.Byte();
  for (int i = 0; i < (head & 3); ++i) {
    auto* md = r.add_resources();
    md->set_kind(in.Byte() % 2 ? "agent" : "workloadconfig");
    md->set_version("v1");
    const int n = in.Byte() % 5;
    for (int k = 0; k < n; ++k) md->add_chunk_keys(Key(in.Byte()));
  }
  std::string data;
  const int chunks = (head >> 2) & 3;
  for (int i = 0; i < chunks; ++i) {
    r.add_new_chunk_keys(Key(in.Byte()));
    const uint8_t s = in.Byte();
    // The announced size deliberately differs from the s % 32 bytes drawn: 20 announces 12, 40
    // announces 32 for 8 bytes, and 3 announces -5. 0xff adds no size, leaving fewer sizes than
    // keys.
    if (s != 0xff) r.add_new_chunk_sizes(static_cast<int32_t>(s) - 8);  // a few negative ones
    data += in.Bytes(s % 32);
  }
  switch ((head >> 4) & 3) {
    case 0:
      r.set_compressed_new_chunk_data(Deflate(data, 0));
      break;
    case 1:
      r.set_compressed_new_chunk_data(Deflate(data, 9));
      break;
    case 2: {
      std::string z = Deflate(data, static_cast<int>(in.Byte() % 10));
      // The | 1 keeps the mask from being zero, so the chosen byte does change.
      if (!z.empty()) z[in.Byte() % z.size()] ^= static_cast<char>(in.Byte() | 1);
      r.set_compressed_new_chunk_data(z);
      break;
    }
    default:
      r.set_compressed_new_chunk_data(in.Bytes(in.Byte() % 64));
  }
  r.set_more(head & 0x40);
  return r;
}

class Stream final : public SinkStream {
 public:
  explicit Stream(std::deque<pb::SourceResponse> script) : script_(std::move(script)) {}
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error Send(const pb::SinkRequest&) override { return {}; }
  xerrors::Error Recv(pb::SourceResponse* r) override {
    // HandleSinkStream returns only on an error, so this one ends the run.
    if (script_.empty()) return xerrors::Status(xerrors::Code::kUnavailable, "script ended");
    *r = std::move(script_.front());
    script_.pop_front();
    return {};
  }

 private:
  xcontext::Context ctx_;
  std::deque<pb::SourceResponse> script_;
};

class NopTarget final : public Target {
 public:
  explicit NopTarget(std::string kind) : kind_(std::move(kind)) {}
  std::string Kind() const override { return kind_; }
  xerrors::Error Decode(const std::shared_ptr<const Container>&, std::function<void()>* commit) override {
    *commit = [] {};
    return {};
  }

 private:
  std::string kind_;
};

}  // namespace

std::string CheckSink(std::string_view data) {
  Input in(data);
  std::deque<pb::SourceResponse> script;
  while (!in.empty() && script.size() < 16) script.push_back(NextResponse(in));

  auto store = NewMemStore();
  Container start;
  start.resources.push_back(Metadata{"agent", "v1", {Key(0), Key(1)}});
  start.chunk_data.emplace(Key(0), Bytes("zero"));
  start.chunk_data.emplace(Key(1), Bytes("one"));
  if (store->SetContainer({}, start, int64_t{0})) return "store refused the start";
  auto sink = NewSink(store, {std::make_shared<NopTarget>("agent"), std::make_shared<NopTarget>("workloadconfig")});
  Stream stream(std::move(script));
  SyncStats stats;
  const xerrors::Error err = HandleSinkStream(xlog::NewNop(), stream, *sink, &stats);
  if (!err) return "the stream ended without an error";
  const auto stored = store->Contents();
  for (const Metadata& md : stored->resources) {
    for (const std::string& k : md.chunk_keys) {
      if (!stored->chunk_data.count(k)) return "stored a resource whose chunk " + k + " has no data";
    }
  }
  // Once a session has finished, the store may rightly differ from the start, so this comparison
  // applies only when none did.
  if (stats.sessions == 0 && !stored->Equal(&start)) return "a failed first session changed the store";
  return {};
}

}  // namespace kelto::resource::fuzz
