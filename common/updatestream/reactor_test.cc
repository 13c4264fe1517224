// An event-driven stream served by a grpc++ callback reactor, the way the
// workload endpoints serve theirs: the reactor starts its next write from
// OnWriteDone or from the stream's notify callback, and a client's cancel
// ends the producer. No thread waits for either side.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>

#include "common/updatestream/updatestream.h"
#include "testdata/test.grpc.pb.h"
#include "tests/testutil/eventually.h"

namespace kelto::updatestream {
namespace {

using namespace std::chrono_literals;
using xcontext::Context;
namespace pb = ::kelto::middleware::test;

// Sends every value put into its channel; counts the producers alive.
class Feed final : public EventProducer<int> {
 public:
  Feed(std::shared_ptr<xcontext::Chan<int>> in, const WakeFunc& wake, std::atomic<int>* alive)
      : in_(std::move(in)), alive_(alive), watch_(xcontext::OnReady(*in_, wake)) {
    alive_->fetch_add(1);
  }
  ~Feed() override { alive_->fetch_sub(1); }
  std::optional<xerrors::Error> Turn(const Context& ctx, const SendFunc<int>& send) override {
    if (ctx.Done()) return ctx.Err();
    while (auto v = in_->TryRecv()) send(*v);
    return std::nullopt;
  }

 private:
  std::shared_ptr<xcontext::Chan<int>> in_;
  std::atomic<int>* alive_;
  xcontext::Registration watch_;
};

class Writer final : public grpc::ServerWriteReactor<pb::Response> {
 public:
  Writer(Stream<int> s, CloseFunc close) : s_(std::move(s)), close_(std::move(close)) { Next(); }

  void OnWriteDone(bool ok) override {
    // A failed write means the call is over: only the stream's final item
    // (which OnCancel's close brings) is still awaited, to finish.
    if (!ok) broken_ = true;
    Next();
  }
  void OnCancel() override { close_(); }
  void OnDone() override {
    s_.CancelNotify();
    close_();
    delete this;
  }

 private:
  // Runs on one thread at a time: from the constructor, from OnWriteDone
  // after a write, or from the notify callback when nothing was ready.
  void Next() {
    for (;;) {
      if (auto item = s_.TryRecv()) {
        if (broken_ && !item->Err) continue;
        if (item->Err) {
          Finish(grpc::Status(grpc::StatusCode::CANCELLED, item->Err.Message()));
          return;
        }
        resp_.set_text(std::to_string(*item->Update));
        StartWrite(&resp_);
        return;
      }
      if (!s_.NotifyWhenReady([this] { Next(); })) return;
    }
  }

  Stream<int> s_;
  CloseFunc close_;
  pb::Response resp_;
  bool broken_ = false;
};

// Each call gets a stream of its own input; Put feeds them all.
class Service final : public pb::TestService::CallbackService {
 public:
  explicit Service(std::atomic<int>* alive) : alive_(alive) {}
  grpc::ServerWriteReactor<pb::Response>* ServerStream(grpc::CallbackServerContext*, const pb::Request*) override {
    auto in = std::make_shared<xcontext::Chan<int>>(1);
    {
      std::lock_guard lk(mu_);
      ins_.push_back(in);
    }
    auto [s, close] = OpenEvented<int>(Context::Background(), [this, in](const Context&, const WakeFunc& wake) {
      return std::make_unique<Feed>(in, wake, alive_);
    });
    return new Writer(std::move(s), std::move(close));
  }
  void Put(int v) {
    std::lock_guard lk(mu_);
    for (auto& in : ins_) in->SendLatest(v);
  }

 private:
  std::atomic<int>* alive_;
  std::mutex mu_;
  std::vector<std::shared_ptr<xcontext::Chan<int>>> ins_;
};

TEST(ReactorStream, UpdatesFlowToTheClientAndItsCancelEndsTheProducer) {
  char tmpl[] = "/tmp/kelto-reactor-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::atomic<int> alive{0};
  Service svc(&alive);
  grpc::ServerBuilder b;
  const std::string target = "unix:" + dir + "/s.sock";
  b.AddListeningPort(target, grpc::InsecureServerCredentials());
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);

  auto stub = pb::TestService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  constexpr int kClients = 20;
  struct Client {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::Response>> reader;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Client>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    c->reader = stub->ServerStream(&c->ctx, pb::Request());
    clients.push_back(std::move(c));
  }
  testutil::Eventually([&] { return alive.load() >= kClients; }, 1s, 5ms);
  ASSERT_EQ(alive.load(), kClients);

  // Values come faster than the clients read: each client sees some of
  // them, newest first, always increasing.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int v = 1; !stop.load(); ++v) {
      svc.Put(v);
      std::this_thread::sleep_for(200us);
    }
  });
  for (auto& c : clients) {
    int last = 0;
    pb::Response r;
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(c->reader->Read(&r));
      const int v = std::stoi(r.text());
      EXPECT_GT(v, last);
      last = v;
    }
  }
  stop = true;
  feeder.join();

  for (auto& c : clients) c->ctx.TryCancel();
  for (auto& c : clients) {
    pb::Response r;
    while (c->reader->Read(&r)) {
    }
    EXPECT_EQ(c->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  testutil::Eventually([&] { return alive.load() <= 0; }, 2s, 5ms);
  EXPECT_EQ(alive.load(), 0);
  server->Shutdown();
  server->Wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelto::updatestream
