#include "agent/internal/endpoints/sdsv3/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/internal/endpoints/sdsv3/resources.h"
#include "common/grpcruntime/chain.h"
#include "common/grpcruntime/testing.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "protos/envoy/service/discovery/v3/discovery.pb.h"
#include "tests/testutil/eventually.h"

namespace kelto::sdsv3 {
namespace {

using namespace std::chrono_literals;
using envoy::service::discovery::v3::DeltaDiscoveryRequest;
using envoy::service::discovery::v3::DeltaDiscoveryResponse;
using envoy::service::discovery::v3::DiscoveryRequest;
using envoy::service::discovery::v3::DiscoveryResponse;
using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

using testutil::Eventually;

// A credential source whose streams the test feeds. Closing a stream
// counts; the channel stays, so a test can put an item into a closed one.
template <class T>
class FakeSource final : public updatestream::Source<T> {
 public:
  using Chan = xcontext::Chan<updatestream::UpdateOrErr<T>>;
  std::pair<updatestream::Stream<T>, updatestream::CloseFunc> OpenUpdateStream(const xcontext::Context&) override {
    auto ch = std::make_shared<Chan>(1);
    {
      std::lock_guard lk(mu_);
      chans_.push_back(ch);
    }
    opens++;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    return {updatestream::Stream<T>(ch), [this, closed] {
              if (!closed->exchange(true)) closes++;
            }};
  }
  // Into the newest stream (or every stream ever opened).
  void Put(updatestream::UpdateOrErr<T> item, bool all = false) {
    std::vector<std::shared_ptr<Chan>> to;
    {
      std::lock_guard lk(mu_);
      if (chans_.empty()) return;
      if (all) {
        to = chans_;
      } else {
        to.push_back(chans_.back());
      }
    }
    for (auto& c : to) c->SendLatest(item);
  }
  // Whether the newest stream's item was taken.
  bool Taken() {
    std::lock_guard lk(mu_);
    return chans_.empty() || !chans_.back()->Ready();
  }
  std::atomic<int> opens{0}, closes{0};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Chan>> chans_;
};

// The wire: requests the test pushes, responses it collects. Writes are
// held until the test completes them, unless auto_complete (then they
// complete inline, from inside Send).
template <class Req, class Resp>
class FakeIO final : public StreamIO<Req, Resp> {
 public:
  using Completion = typename StreamIO<Req, Resp>::Completion;
  explicit FakeIO(bool auto_complete) : auto_(auto_complete) {
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const xcontext::Context& Context() const override { return ctx_; }
  void Recv(Req* m, Completion cb) override {
    std::unique_lock lk(mu_);
    if (done_) ADD_FAILURE() << "Recv after done";
    EXPECT_FALSE(read_cb_) << "two reads at once";
    read_msg_ = m;
    read_cb_ = std::move(cb);
    Feed(lk);
  }
  void Send(const Resp& m, Completion cb) override {
    std::unique_lock lk(mu_);
    if (done_) ADD_FAILURE() << "Send after done";
    EXPECT_FALSE(write_cb_) << "two writes at once";
    sent_.push_back(m);
    cv_.notify_all();
    if (auto_) {
      lk.unlock();
      cb({});
      return;
    }
    write_cb_ = std::move(cb);
  }

  void Push(Req r) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(r));
    Feed(lk);
  }
  // The peer finished sending.
  void EndPeer() {
    std::unique_lock lk(mu_);
    peer_end_ = true;
    Feed(lk);
  }
  void Cancel() { cancel_(); }
  // Completes the write in flight; false when there is none.
  bool CompleteWrite(xerrors::Error err = {}) {
    Completion cb;
    {
      std::lock_guard lk(mu_);
      cb = std::move(write_cb_);
      write_cb_ = nullptr;
    }
    if (!cb) return false;
    cb(std::move(err));
    return true;
  }
  bool WritePending() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(write_cb_);
  }
  // Waits for the nth response (1-based).
  Resp Sent(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 5s, [&] { return sent_.size() >= n; })) {
      ADD_FAILURE() << "no response " << n;
      return Resp();
    }
    return sent_[n - 1];
  }
  size_t SentCount() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  StreamDone Done() {
    return [this](xerrors::Error err) {
      std::lock_guard lk(mu_);
      dones_++;
      done_ = true;
      result_ = std::move(err);
      cv_.notify_all();
    };
  }
  bool WaitDone() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return done_; });
  }
  int dones() {
    std::lock_guard lk(mu_);
    return dones_;
  }
  xerrors::Error result() {
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  // Completes the pending read when there is something to give it.
  void Feed(std::unique_lock<std::mutex>& lk) {
    if (!read_cb_ || (queue_.empty() && !peer_end_)) return;
    Completion cb = std::move(read_cb_);
    read_cb_ = nullptr;
    xerrors::Error err;
    if (!queue_.empty()) {
      *read_msg_ = std::move(queue_.front());
      queue_.pop_front();
    } else {
      err = grpcruntime::EndOfStream();
    }
    lk.unlock();
    cb(std::move(err));
    lk.lock();
  }

  const bool auto_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Req> queue_;
  bool peer_end_ = false;
  Req* read_msg_ = nullptr;
  Completion read_cb_, write_cb_;
  std::vector<Resp> sent_;
  bool done_ = false;
  int dones_ = 0;
  xerrors::Error result_;
};

struct Fixture {
  spiffetest::CA ca = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  spiffetest::CA other = spiffetest::CA::New(RequireTrustDomainFromString("other.test"));
  std::shared_ptr<FakeSource<credrecords::X509SVIDUpdate>> svids =
      std::make_shared<FakeSource<credrecords::X509SVIDUpdate>>();
  std::shared_ptr<FakeSource<credrecords::X509BundlesUpdate>> bundles =
      std::make_shared<FakeSource<credrecords::X509BundlesUpdate>>();
  grpcruntime::testing::CapturedLog log;

  updatestream::UpdateOrErr<credrecords::X509SVIDUpdate> SVID() {
    credrecords::X509SVIDUpdate u;
    u.X509SVID.ID = RequireIDFromString("spiffe://example.org/envoy");
    u.X509SVID.PrivateKey = spiffetest::NewKey();
    u.X509SVID.Certificates = {ca.IssueSVID(u.X509SVID.ID, u.X509SVID.PrivateKey)};
    return {u, {}};
  }
  updatestream::UpdateOrErr<credrecords::X509BundlesUpdate> Bundles(std::vector<const spiffetest::CA*> cas) {
    auto set = std::make_shared<spiffe::X509BundleSet>();
    for (const auto* c : cas) {
      set->Add(std::make_shared<spiffe::X509Bundle>(c->trust_domain(), std::vector<spiffe::CertPtr>{c->cert()}));
    }
    return {credrecords::X509BundlesUpdate{set}, {}};
  }
  template <class Req, class Resp>
  void Serve(const std::shared_ptr<FakeIO<Req, Resp>>& io) {
    ServeStream<Req, Resp>(io, DriverConfig{.Log = log.log(), .X509SVIDSource = svids, .X509BundlesSource = bundles},
                           io->Done());
  }
  bool Closed() { return svids->opens == svids->closes && bundles->opens == bundles->closes; }
};

DiscoveryRequest Sotw(std::vector<std::string> names, std::string nonce = "") {
  DiscoveryRequest r;
  r.set_type_url(std::string(kSecretTypeURL));
  for (auto& n : names) r.add_resource_names(n);
  r.set_response_nonce(nonce);
  return r;
}

DeltaDiscoveryRequest Delta(std::vector<std::string> sub, std::vector<std::string> unsub, std::string nonce = "") {
  DeltaDiscoveryRequest r;
  r.set_type_url(std::string(kSecretTypeURL));
  for (auto& n : sub) r.add_resource_names_subscribe(n);
  for (auto& n : unsub) r.add_resource_names_unsubscribe(n);
  r.set_response_nonce(nonce);
  return r;
}

std::vector<std::string> NamesOf(const DiscoveryResponse& r) {
  std::vector<std::string> out;
  for (const auto& any : r.resources()) {
    envoy::extensions::transport_sockets::tls::v3::Secret s;
    any.UnpackTo(&s);
    out.push_back(s.name());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// While a response is in flight, nothing else goes out; the changes that
// arrive meanwhile leave together in the next one, computed against what
// was sent, with the next version. An ACK of the response in flight is
// current, not stale.
TEST(Driver, ChangesDuringAWriteLeaveTogetherAfterIt) {
  Fixture f;
  auto io = std::make_shared<FakeIO<DiscoveryRequest, DiscoveryResponse>>(false);
  f.Serve(io);
  io->Push(Sotw({}));
  ASSERT_TRUE(Eventually([&] { return f.svids->opens == 1 && f.bundles->opens == 1; }));

  f.bundles->Put(f.Bundles({&f.ca}));
  DiscoveryResponse first = io->Sent(1);
  EXPECT_EQ(first.version_info(), "1");
  EXPECT_EQ(NamesOf(first), std::vector<std::string>{"ROOTCA"});

  // Three changes while the first response is in flight.
  f.svids->Put(f.SVID());
  ASSERT_TRUE(Eventually([&] { return f.svids->Taken(); }));
  f.bundles->Put(f.Bundles({&f.ca, &f.other}));
  ASSERT_TRUE(Eventually([&] { return f.bundles->Taken(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(io->SentCount(), 1u) << "a response overtook the one in flight";

  // The client ACKs before the write is reported complete.
  io->Push(Sotw({}, first.nonce()));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(io->CompleteWrite());
  DiscoveryResponse second = io->Sent(2);
  EXPECT_EQ(second.version_info(), "2");
  EXPECT_EQ(NamesOf(second), (std::vector<std::string>{"ROOTCA", "default"}));
  EXPECT_NE(second.nonce(), first.nonce());
  EXPECT_TRUE(f.log.WithMessage("Unexpected response nonce; ignoring request").empty());
  ASSERT_TRUE(io->CompleteWrite());

  // The "ROOTCA" that went out is the newest: an unchanged bundle now sends
  // nothing, and the first nonce is stale.
  f.bundles->Put(f.Bundles({&f.ca, &f.other}));
  ASSERT_TRUE(Eventually([&] { return f.bundles->Taken(); }));
  io->Push(Sotw({"ROOTCA"}, first.nonce()));
  ASSERT_TRUE(Eventually([&] { return !f.log.WithMessage("Unexpected response nonce; ignoring request").empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(io->SentCount(), 2u);
  EXPECT_EQ(f.svids->closes, 0) << "the stale request changed the subscription";

  io->EndPeer();
  ASSERT_TRUE(io->WaitDone());
  EXPECT_FALSE(io->result());
  EXPECT_TRUE(f.Closed());
}

// Unsubscribing closes the holder's stream at once: an item put into the
// closed stream never arrives, and subscribing again opens a fresh stream
// whose value is sent even though "default" was sent before.
TEST(Driver, DeltaRemovalClosesTheStreamAndResubscribingStartsAFreshOne) {
  Fixture f;
  auto io = std::make_shared<FakeIO<DeltaDiscoveryRequest, DeltaDiscoveryResponse>>(true);
  f.Serve(io);
  io->Push(Delta({"*"}, {}));
  ASSERT_TRUE(Eventually([&] { return f.svids->opens == 1 && f.bundles->opens == 1; }));
  auto svid = f.SVID();
  f.svids->Put(svid);
  f.bundles->Put(f.Bundles({&f.ca}));
  ASSERT_TRUE(Eventually([&] { return f.svids->Taken() && f.bundles->Taken(); }));
  // One or two responses, depending on how the items met the write.
  ASSERT_TRUE(Eventually([&] {
    size_t n = io->SentCount();
    int names = 0;
    for (size_t i = 1; i <= n; ++i) names += io->Sent(i).resources_size();
    return names == 2;
  }));
  const size_t base = io->SentCount();
  const std::string nonce = io->Sent(base).nonce();

  io->Push(Delta({"ROOTCA"}, {"*"}, nonce));
  DeltaDiscoveryResponse removed = io->Sent(base + 1);
  EXPECT_EQ(removed.system_version_info(), std::to_string(base + 1));
  ASSERT_EQ(removed.removed_resources_size(), 1);
  EXPECT_EQ(removed.removed_resources(0), "default");
  ASSERT_TRUE(Eventually([&] { return f.svids->closes == 1; }));

  f.svids->Put(f.SVID(), /*all=*/true);  // into the closed stream
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(io->SentCount(), base + 1);

  // A subscription change alone carries no nonce and is applied.
  io->Push(Delta({"default"}, {}));
  ASSERT_TRUE(Eventually([&] { return f.svids->opens == 2; }));
  f.svids->Put(svid);  // the same SVID as before
  DeltaDiscoveryResponse again = io->Sent(base + 2);
  ASSERT_EQ(again.resources_size(), 1);
  EXPECT_EQ(again.resources(0).name(), "default");

  io->Cancel();
  ASSERT_TRUE(io->WaitDone());
  EXPECT_FALSE(io->result());
  EXPECT_TRUE(f.Closed());
}

// Every way a stream ends: done runs once, with the right error, after both
// credential streams closed and never while a write is in flight.
TEST(Driver, EveryEndRunsDoneOnceAfterClosingTheStreams) {
  struct Case {
    std::string name;
    // Ends the stream; a write is in flight when it runs.
    std::function<void(Fixture&, FakeIO<DiscoveryRequest, DiscoveryResponse>&)> end;
    std::string error;  // empty: ends without one
    xerrors::Code code = xerrors::Code::kUnknown;
  };
  const std::vector<Case> cases = {
      {"peer finished", [](auto&, auto& io) { io.EndPeer(); }, ""},
      {"call cancelled", [](auto&, auto& io) { io.Cancel(); }, ""},
      {"empty type URL",
       [](auto&, auto& io) {
         DiscoveryRequest r = Sotw({});
         r.clear_type_url();
         io.Push(r);
       },
       "rpc error: code = InvalidArgument desc = unexpected typeUrl \"\"", xerrors::Code::kInvalidArgument},
      {"error item",
       [](Fixture& f, auto&) {
         f.svids->Put({std::nullopt, xerrors::New("attestation failed")});
       },
       "attestation failed"},
      {"failed write", [](auto&, auto&) {}, "sending discovery response: sending discovery response: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto io = std::make_shared<FakeIO<DiscoveryRequest, DiscoveryResponse>>(false);
    f.Serve(io);
    io->Push(Sotw({"ROOTCA", "default"}));
    ASSERT_TRUE(Eventually([&] { return f.svids->opens == 1 && f.bundles->opens == 1; }));
    f.bundles->Put(f.Bundles({&f.ca}));
    io->Sent(1);
    c.end(f, *io);
    if (c.name == "failed write") {
      // The failure comes with the next write.
      ASSERT_TRUE(io->CompleteWrite());
      f.svids->Put(f.SVID());
      io->Sent(2);
      ASSERT_TRUE(io->CompleteWrite(xerrors::New("broken pipe")));
    } else {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(io->dones(), 0) << "done ran while a write was in flight";
      EXPECT_TRUE(Eventually([&] { return f.Closed(); })) << "the streams close without waiting for the write";
      ASSERT_TRUE(io->CompleteWrite());
    }
    ASSERT_TRUE(io->WaitDone());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(io->dones(), 1);
    EXPECT_TRUE(f.Closed());
    xerrors::Error err = io->result();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
      if (c.code != xerrors::Code::kUnknown) {
        EXPECT_EQ(xerrors::StatusCode(err), c.code);
      }
    }
  }
}

// A stream that wants only "ROOTCA" never opens the certificate source, so
// the caller is never attested.
TEST(Driver, RootCAOnlyNeverOpensTheCertificateSource) {
  Fixture f;
  auto io = std::make_shared<FakeIO<DiscoveryRequest, DiscoveryResponse>>(true);
  f.Serve(io);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.bundles->opens + f.svids->opens, 0) << "opened before the first request";
  io->Push(Sotw({"ROOTCA"}));
  ASSERT_TRUE(Eventually([&] { return f.bundles->opens == 1; }));
  f.bundles->Put(f.Bundles({&f.ca}));
  EXPECT_EQ(NamesOf(io->Sent(1)), std::vector<std::string>{"ROOTCA"});
  EXPECT_EQ(f.svids->opens, 0);
  io->EndPeer();
  ASSERT_TRUE(io->WaitDone());
  EXPECT_TRUE(f.Closed());
}

// Items, requests, cancellation and the peer's end all at once, from
// several threads: whatever wins, done runs once, every stream opened is
// closed, and the wire is not touched after done (FakeIO fails the test).
TEST(Driver, RacingEndsLeaveNothingBehind) {
  Fixture f;
  auto svid = f.SVID();
  auto b1 = f.Bundles({&f.ca});
  auto b2 = f.Bundles({&f.ca, &f.other});
  for (int i = 0; i < 200; ++i) {
    auto io = std::make_shared<FakeIO<DeltaDiscoveryRequest, DeltaDiscoveryResponse>>(true);
    f.Serve(io);
    io->Push(Delta({"*"}, {}));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      for (int n = 0; !stop.load(); ++n) {
        f.bundles->Put(n % 2 ? b1 : b2, true);
        f.svids->Put(svid, true);
        std::this_thread::yield();
      }
    });
    std::thread churn([&, i] {
      for (int n = 0; n < i % 7; ++n)
        io->Push(Delta(n % 2 ? std::vector<std::string>{"default"} : std::vector<std::string>{},
                       n % 2 ? std::vector<std::string>{} : std::vector<std::string>{"default"}));
      if (i % 2) io->EndPeer();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 10)));
    io->Cancel();
    churn.join();
    ASSERT_TRUE(io->WaitDone());
    stop = true;
    feeder.join();
    EXPECT_EQ(io->dones(), 1);
    EXPECT_TRUE(f.Closed()) << "svid " << f.svids->opens << "/" << f.svids->closes << " bundles " << f.bundles->opens
                            << "/" << f.bundles->closes;
  }
}

}  // namespace
}  // namespace kelto::sdsv3
