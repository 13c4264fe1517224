// Fakes and helpers of the credential stream tests: a caller attestor with
// settable attributes, minters that issue short-lived certificates and tokens
// from a test CA on the fake clock's time, a captured JSON logger, and the
// next item of a stream within a real-time limit.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/attestor/attestor.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/fake.h"
#include "agent/internal/credrecords/credrecords.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/threads.h"

namespace kelto::credstream::credstreamtest {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

inline const spiffe::TrustDomain& TD() {
  static const spiffe::TrustDomain td = spiffe::RequireTrustDomainFromString("example.org");
  return td;
}

// A fake time that starts at the current whole second, so test CAs (valid
// from a minute ago for a month) verify on it.
inline std::shared_ptr<clock::FakeBackend> NewFakeTime() {
  return std::make_shared<clock::FakeBackend>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

inline attribute::Attribute Attr(std::vector<std::string> name, std::string value) {
  return attribute::Origin("k8s").MakeAttribute(attribute::Name(std::move(name)), std::move(value));
}

class FakeAttestor final : public attestor::CallerAttestor {
 public:
  xerrors::Error Attest(const xcontext::Context&, attestor::Report* out) override {
    std::lock_guard lk(mu_);
    ++calls_;
    if (!errs_.empty()) {
      auto err = errs_.front();
      errs_.pop_front();
      return err;
    }
    *out = report_;
    return {};
  }
  void SetReport(attestor::Report r) {
    std::lock_guard lk(mu_);
    report_ = std::move(r);
  }
  void FailNext(xerrors::Error err) {
    std::lock_guard lk(mu_);
    errs_.push_back(std::move(err));
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  attestor::Report report_;
  std::deque<xerrors::Error> errs_;
  int calls_ = 0;
};

// Issues X.509-SVIDs of a fixed lifetime from the CA it currently holds,
// valid from the fake clock's now, on fresh P-256 keys.
class FakeX509Minter final : public credrecords::X509SVIDMinter {
 public:
  FakeX509Minter(clock::Clock clk, spiffetest::CA ca) : clk_(std::move(clk)), ca_(std::move(ca)) {}

  xerrors::Error MintX509SVID(const xcontext::Context&, const attestor::Report& report,
                              credrecords::MintX509SVIDResult* out) override {
    std::unique_lock lk(mu_);
    ++calls_;
    reports_.push_back(report);
    if (!errs_.empty()) {
      auto err = errs_.front();
      errs_.pop_front();
      return err;
    }
    const spiffetest::CA ca = ca_;
    const auto lifetime = lifetime_;
    const bool backwards = backwards_;
    const std::string ksid = key_set_id_;
    lk.unlock();

    auto key = spiffetest::NewKey(spiffetest::KeyKind::kEC256);
    spiffetest::CertTemplate t;
    const auto id = spiffe::RequireIDFromString("spiffe://example.org/workload");
    t.uris = {id.String()};
    t.key_usage = KU_DIGITAL_SIGNATURE;
    t.not_before = clk_.Now();
    t.not_after = backwards ? t.not_before - 1h : t.not_before + lifetime;
    out->SVID.ID = id;
    out->SVID.Certificates = {ca.Issue(t, key)};
    for (const auto& c : ca.intermediates()) out->SVID.Certificates.push_back(c);
    out->SVID.PrivateKey = key;
    out->KeySetID = ksid;
    minted_.fetch_add(1);
    return {};
  }

  void SetCA(spiffetest::CA ca) {
    std::lock_guard lk(mu_);
    ca_ = std::move(ca);
  }
  void SetKeySetID(std::string id) {
    std::lock_guard lk(mu_);
    key_set_id_ = std::move(id);
  }
  void SetLifetime(std::chrono::seconds d) {
    std::lock_guard lk(mu_);
    lifetime_ = d;
  }
  // The next mints return notAfter before notBefore.
  void SetBackwards(bool b) {
    std::lock_guard lk(mu_);
    backwards_ = b;
  }
  void FailNext(xerrors::Error err) {
    std::lock_guard lk(mu_);
    errs_.push_back(std::move(err));
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int minted() const { return minted_.load(); }
  std::vector<attestor::Report> reports() const {
    std::lock_guard lk(mu_);
    return reports_;
  }

 private:
  clock::Clock clk_;
  mutable std::mutex mu_;
  spiffetest::CA ca_;
  std::chrono::seconds lifetime_ = std::chrono::hours(1);
  bool backwards_ = false;
  std::string key_set_id_ = "ks1";
  std::deque<xerrors::Error> errs_;
  int calls_ = 0;
  std::atomic<int> minted_{0};
  std::vector<attestor::Report> reports_;
};

// A bundle state of the CAs' roots (one bundle per trust domain), with the
// tainted key sets given.
inline bundlecache::State StateOf(const std::vector<const spiffetest::CA*>& cas,
                                  bundlecache::TaintedKeySetIDs tainted = {}) {
  std::map<spiffe::TrustDomain, spiffe::Bundle> bundles;
  for (const auto* ca : cas) {
    auto it = bundles.try_emplace(ca->trust_domain(), ca->trust_domain()).first;
    it->second.AddX509Authority(ca->root());
  }
  auto set = std::make_shared<spiffe::BundleSet>();
  for (auto& [td, b] : bundles) set->Add(std::make_shared<const spiffe::Bundle>(std::move(b)));
  bundlecache::State s;
  s.Bundles = std::move(set);
  if (!tainted.empty()) s.TaintedKeySetIDs = std::make_shared<const bundlecache::TaintedKeySetIDs>(std::move(tainted));
  return s;
}

using testutil::CapturedLog;

using testutil::Eventually;

// The next item of a stream within limit of real time.
template <class T>
std::optional<updatestream::UpdateOrErr<T>> Next(const updatestream::Stream<T>& s,
                                                 std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), limit);
  auto item = s.Recv(ctx);
  cancel();
  return item;
}

// The next item, which must be an update.
template <class T>
T NextUpdate(const updatestream::Stream<T>& s) {
  auto item = Next(s);
  if (!item) {
    ADD_FAILURE() << "no update arrived";
    return T{};
  }
  if (item->Err) {
    ADD_FAILURE() << "stream ended: " << item->Err.Message();
    return T{};
  }
  return *item->Update;
}

using testutil::ThreadCount;

}  // namespace kelto::credstream::credstreamtest
