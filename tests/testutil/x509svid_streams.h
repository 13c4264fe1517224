// Many FetchX509SVID streams from this process, held open without a thread
// each (grpc++'s callback reactors), recording when each stream got its
// first X.509-SVID and when it first saw a bundle other than a given one.
//
//   testutil::X509SVIDStreams s(socket, 2000, 100);   // 100 per connection
//   s.WaitFor([&] { return s.WithSVID() >= 300; }, 60s);
//   s.SetOldBundle(bundle);  ... s.Stream(i).new_bundle_at ...
//
// Header only, for the agent-binary tests and the benchmarks.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protos/spiffe/workloadapi/workload.grpc.pb.h"

namespace kelto::testutil {

class X509SVIDStreams {
 public:
  using Clock = std::chrono::steady_clock;
  struct Record {
    std::optional<Clock::time_point> first_svid_at;
    std::optional<Clock::time_point> new_bundle_at;
    std::string first_bundle;
    bool done = false;
    grpc::StatusCode code = grpc::StatusCode::OK;
  };

  // Opens n streams on ceil(n / per_connection) connections to the Unix
  // socket path; they open at once and run until the object goes.
  X509SVIDStreams(const std::string& path, int n, int per_connection, const std::string& old_bundle = "") {
    old_bundle_ = old_bundle;
    records_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (i % per_connection == 0) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        stubs_.push_back(SpiffeWorkloadAPI::NewStub(
            grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args)));
      }
      watchers_.push_back(std::make_unique<Watcher>(this, static_cast<size_t>(i)));
    }
    for (size_t i = 0; i < watchers_.size(); ++i) watchers_[i]->Start(stubs_[i / per_connection].get());
  }

  ~X509SVIDStreams() {
    for (auto& w : watchers_) w->ctx.TryCancel();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ == watchers_.size(); });
  }

  // A bundle (the DER of its certificates, as a response carries it) that
  // does not count as new.
  void SetOldBundle(std::string der) {
    std::lock_guard lk(mu_);
    old_bundle_ = std::move(der);
  }

  // Waits, woken by every response and end, until pred holds (called under
  // the lock) or the limit passes; the result of pred.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(); });
  }

  // Under WaitFor's predicate or with Lock held.
  size_t WithSVIDLocked() const { return with_svid_; }
  size_t EndedLocked() const { return done_; }
  const std::vector<Record>& RecordsLocked() const { return records_; }
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

 private:
  struct Watcher final : grpc::ClientReadReactor<X509SVIDResponse> {
    Watcher(X509SVIDStreams* o, size_t i) : owner(o), index(i) { ctx.AddMetadata("workload.spiffe.io", "true"); }
    void Start(SpiffeWorkloadAPI::Stub* stub) {
      stub->async()->FetchX509SVID(&ctx, &req, this);
      StartRead(&resp);
      StartCall();
    }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      owner->Got(index, resp);
      StartRead(&resp);
    }
    void OnDone(const grpc::Status& s) override { owner->Ended(index, s); }

    X509SVIDStreams* owner;
    size_t index;
    grpc::ClientContext ctx;
    X509SVIDRequest req;
    X509SVIDResponse resp;
  };

  void Got(size_t i, const X509SVIDResponse& r) {
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    Record& rec = records_[i];
    const std::string bundle = r.svids_size() > 0 ? r.svids(0).bundle() : std::string();
    if (!rec.first_svid_at && r.svids_size() > 0) {
      rec.first_svid_at = now;
      rec.first_bundle = bundle;
      ++with_svid_;
    }
    if (!rec.new_bundle_at && !old_bundle_.empty() && !bundle.empty() && bundle != old_bundle_) {
      rec.new_bundle_at = now;
    }
    cv_.notify_all();
  }

  void Ended(size_t i, const grpc::Status& s) {
    std::lock_guard lk(mu_);
    records_[i].done = true;
    records_[i].code = s.error_code();
    ++done_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string old_bundle_;
  std::vector<Record> records_;
  size_t with_svid_ = 0;
  size_t done_ = 0;
  std::vector<std::unique_ptr<SpiffeWorkloadAPI::Stub>> stubs_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

}  // namespace kelto::testutil
