// Test helpers of the pull protocol: an in-memory stream between a sink and
// a source, scripted ends, recording targets, random containers and a raw
// callback-form pull client.
#pragma once

#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/grpcruntime/server.h"
#include "common/resource/chunk.h"
#include "common/resource/sink.h"
#include "common/resource/source.h"
#include "common/xcontext/chan.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"

namespace kelto::resource::synctest {

inline std::string Random(size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A container of n resources over random chunks (some shared between
// resources, some repeated within one), keyed by their digests.
inline Container RandomContainer(std::mt19937_64& rng, int n, size_t max_chunk = 20000, int max_chunks = 12) {
  Container c;
  std::vector<std::string> pool;
  for (int r = 0; r < n; ++r) {
    Metadata md{r % 2 ? "workloadconfig" : "agent", "v" + std::to_string(r), {}};
    const int chunks = static_cast<int>(rng() % max_chunks);
    for (int i = 0; i < chunks; ++i) {
      if (!pool.empty() && rng() % 4 == 0) {
        md.chunk_keys.push_back(pool[rng() % pool.size()]);
        continue;
      }
      std::string data = Random(rng() % max_chunk, rng);
      std::string key = CalculateChunkKey(data);
      c.chunk_data.emplace(key, Bytes(std::move(data)));
      pool.push_back(key);
      md.chunk_keys.push_back(std::move(key));
    }
    c.resources.push_back(std::move(md));
  }
  return c;
}

// A container of one "agent" resource at version, over one chunk.
inline std::shared_ptr<Container> OneChunkContainer(const std::string& version) {
  auto c = std::make_shared<Container>();
  const std::string data = "chunk of " + version;
  const std::string key = CalculateChunkKey(data);
  c->chunk_data.emplace(key, Bytes(data));
  c->resources.push_back(Metadata{"agent", version, {key}});
  return c;
}

// The pull service over cache on the Unix socket at path, behind a chain
// with the options given; ok() is false when it could not listen.
class SourceServer {
 public:
  SourceServer(grpcruntime::ServerOptions opts, const std::string& path, std::shared_ptr<SourceCache> cache)
      : chain_(std::move(opts)), service_(NewPullService(chain_, xlog::NewNop(), std::move(cache))) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
  }
  ~SourceServer() { Shutdown(); }

  bool ok() const { return server_ != nullptr; }
  void Shutdown() {
    if (server_) server_->Shutdown();
  }

 private:
  grpcruntime::ServerChain chain_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

inline std::string Zlib(const std::string& data, int level = Z_NO_COMPRESSION) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(n);
  return out;
}

// Both ends of one in-memory pull stream. Either side's Recv fails with the
// context's error once the stream's context ends.
class Pipe {
 public:
  explicit Pipe(const xcontext::Context& parent) { std::tie(ctx_, cancel_) = xcontext::WithCancel(parent); }
  ~Pipe() { cancel_(); }
  void Cancel() { cancel_(); }

  class SinkEnd final : public SinkStream {
   public:
    explicit SinkEnd(Pipe& p) : p_(p) {}
    const xcontext::Context& Context() const override { return p_.ctx_; }
    xerrors::Error Send(const pb::SinkRequest& r) override {
      p_.requests_.SendLatest(r);  // the sink sends one request per session
      return {};
    }
    xerrors::Error Recv(pb::SourceResponse* r) override {
      auto v = p_.responses_.Recv(p_.ctx_);
      if (!v) return p_.ctx_.Err();
      *r = std::move(*v);
      std::lock_guard lock(p_.mu_);
      p_.received_.push_back(*r);
      return {};
    }

   private:
    Pipe& p_;
  };
  class SourceEnd final : public SourceStream {
   public:
    explicit SourceEnd(Pipe& p) : p_(p) {}
    const xcontext::Context& Context() const override { return p_.ctx_; }
    xerrors::Error Recv(pb::SinkRequest* r) override {
      auto v = p_.requests_.Recv(p_.ctx_);
      if (!v) return p_.ctx_.Err();
      *r = std::move(*v);
      return {};
    }
    xerrors::Error Send(const pb::SourceResponse& r) override {
      if (!p_.responses_.Send(p_.ctx_, r)) return p_.ctx_.Err();
      return {};
    }

   private:
    Pipe& p_;
  };

  SinkEnd& sink() { return sink_; }
  SourceEnd& source() { return source_; }
  // What the sink received so far.
  std::vector<pb::SourceResponse> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  xcontext::Chan<pb::SinkRequest> requests_{16};
  xcontext::Chan<pb::SourceResponse> responses_{16};
  std::mutex mu_;
  std::vector<pb::SourceResponse> received_;
  SinkEnd sink_{*this};
  SourceEnd source_{*this};
};

// A sink stream that answers with a script of responses, then fails with end.
class ScriptedSinkStream final : public SinkStream {
 public:
  ScriptedSinkStream(std::vector<pb::SourceResponse> script, xerrors::Error end)
      : script_(script.begin(), script.end()), end_(std::move(end)) {}
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error Send(const pb::SinkRequest& r) override {
    requests.push_back(r);
    return {};
  }
  xerrors::Error Recv(pb::SourceResponse* r) override {
    if (script_.empty()) return end_;
    *r = std::move(script_.front());
    script_.pop_front();
    return {};
  }
  std::vector<pb::SinkRequest> requests;

 private:
  xcontext::Context ctx_;
  std::deque<pb::SourceResponse> script_;
  xerrors::Error end_;
};

// Records what it was given; fails to decode while fail is set.
class RecordingTarget final : public Target {
 public:
  explicit RecordingTarget(std::string kind) : kind_(std::move(kind)) {}
  std::string Kind() const override { return kind_; }
  xerrors::Error Decode(const std::shared_ptr<const Container>& c, std::function<void()>* commit) override {
    std::lock_guard lock(mu_);
    ++decodes;
    if (fail) return xerrors::New("bad value");
    *commit = [this, c] {
      std::lock_guard l(mu_);
      committed.push_back(c);
    };
    return {};
  }
  std::vector<std::shared_ptr<const Container>> Committed() {
    std::lock_guard lock(mu_);
    return committed;
  }
  std::atomic<bool> fail{false};
  std::atomic<int> decodes{0};

 private:
  std::mutex mu_;
  std::string kind_;
  std::vector<std::shared_ptr<const Container>> committed;
};

// A raw pull client in grpc++'s callback form, so that many of them hold no
// thread either: it asks for the "agent" kind, records the version of each
// value it was sent, counts the session in *sessions (when given) and asks
// again. One write and one read are in flight at a time: the last response
// of a session may arrive before the completion of the write that asked
// for it, and the next request then waits for that completion.
class ReactorPuller final : public grpc::ClientBidiReactor<pb::SinkRequest, pb::SourceResponse> {
 public:
  explicit ReactorPuller(pb::Source::Stub& stub, std::atomic<int64_t>* sessions = nullptr) : sessions_(sessions) {
    req_.add_supported_kinds("agent");
    stub.async()->PullResources(&ctx_, this);
    writing_ = true;
    StartWrite(&req_);
    StartRead(&resp_);
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      if (!ok || !ask_again_) return;
      ask_again_ = false;
      writing_ = true;
    }
    StartWrite(&req_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    bool write = false;
    {
      std::lock_guard lk(mu_);
      if (resp_.resources_size() > 0) version_ = resp_.resources(0).version();
      if (!resp_.more()) {
        if (sessions_) sessions_->fetch_add(1);
        // The next session's request, once the last one is out.
        if (writing_) {
          ask_again_ = true;
        } else {
          writing_ = write = true;
        }
      }
    }
    if (write) StartWrite(&req_);
    StartRead(&resp_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  std::string Version() {
    std::lock_guard lk(mu_);
    return version_;
  }
  void CancelAndWait() {
    ctx_.TryCancel();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  std::atomic<int64_t>* const sessions_;
  grpc::ClientContext ctx_;
  pb::SinkRequest req_;
  pb::SourceResponse resp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string version_;
  bool writing_ = false;    // a write is in flight
  bool ask_again_ = false;  // the next request waits for it
  bool done_ = false;
};

}  // namespace kelto::resource::synctest
