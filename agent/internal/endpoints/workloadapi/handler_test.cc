/*
 * Drives a Handler through in-process fakes and checks the response builders, the two JWT calls
 * and the X.509-SVID stream. The builder tests pass updates straight to the Make functions, and
 * the JWT tests call the handler synchronously and compare error codes, texts and recorded
 * arguments. In the stream tests an update goes from a channel-backed source through FetchX509SVID
 * into a ManualStream, which holds each send open until the test completes it, and the end of the
 * call lands in a Result. The first update is queued before the call is opened, and a send has to
 * be completed before the next one can start.
 */
#include "agent/internal/endpoints/workloadapi/handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/grpcerror/grpcerror.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/x509util/x509util.h"
#include "tests/testutil/eventually.h"

namespace kelto::workloadapi {
namespace {

using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

// Two certificate authorities: example.org issues the SVIDs, and fed.example stands beside it as a
// federated trust domain. A bundle of one in the place of the other therefore shows up as
// different bytes.
struct Fixture {
  spiffetest::CA own = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  spiffetest::CA fed = spiffetest::CA::New(RequireTrustDomainFromString("fed.example"));
  spiffe::KeyPtr key = spiffetest::NewKey();
  spiffe::ID id = RequireIDFromString("spiffe://example.org/web");

  // Without the own bundle the set still holds fed.example, so a builder given it fails on the
  // missing trust domain and not on an empty set.
  std::shared_ptr<spiffe::X509BundleSet> Bundles(bool with_own) const {
    auto set = std::make_shared<spiffe::X509BundleSet>();
    if (with_own) {
      set->Add(std::make_shared<spiffe::X509Bundle>(own.trust_domain(), std::vector<spiffe::CertPtr>{own.cert()}));
    }
    set->Add(std::make_shared<spiffe::X509Bundle>(fed.trust_domain(), std::vector<spiffe::CertPtr>{fed.cert()}));
    return set;
  }
  // Each call issues another certificate for the same ID and key, so a test that compares
  // certificate bytes has to keep hold of one update.
  credrecords::X509SVIDUpdate Update(bool with_own) const {
    credrecords::X509SVIDUpdate u;
    u.X509SVID.ID = id;
    u.X509SVID.Certificates = {own.IssueSVID(id, key)};
    u.X509SVID.PrivateKey = key;
    u.X509Bundles = Bundles(with_own);
    return u;
  }
};

// The SVID response carries the own trust domain's bundle inside the SVID entry and the others in
// the federated map. The bundles response makes no such split and lists both domains in one map.
TEST(BuildersTest, X509ResponsesKeepTheOwnTrustDomainApart) {
  Fixture f;
  X509SVIDResponse svid;
  // Held in a variable because the chain in the response is compared below with the certificates
  // of this very update.
  const credrecords::X509SVIDUpdate update = f.Update(true);
  ASSERT_FALSE(MakeX509SVIDResponse(update, &svid));
  ASSERT_EQ(svid.svids_size(), 1);
  EXPECT_EQ(svid.svids(0).spiffe_id(), "spiffe://example.org/web");
  EXPECT_EQ(svid.svids(0).bundle(), spiffetest::DER(f.own.cert().get()));
  EXPECT_EQ(svid.svids(0).x509_svid(), x509util::DERFromCertificates(update.X509SVID.Certificates));
  // Parsing shows that the key field is PKCS#8. That it is the right key is checked in the stream
  // test on shared bundles.
  spiffe::KeyPtr parsed;
  EXPECT_FALSE(x509util::ParsePKCS8PrivateKey(svid.svids(0).x509_svid_key(), &parsed));
  EXPECT_TRUE(svid.svids(0).hint().empty());
  // The set has two trust domains and the own one is left out here, so 2 - 1 = 1 entry remains,
  // keyed by the trust domain's SPIFFE ID.
  EXPECT_EQ(svid.federated_bundles_size(), 1);
  EXPECT_EQ(svid.federated_bundles().count("spiffe://example.org"), 0u);
  EXPECT_EQ(svid.federated_bundles().at("spiffe://fed.example"), spiffetest::DER(f.fed.cert().get()));
  EXPECT_EQ(svid.crl_size(), 0);

  // An SVID whose own trust domain has no bundle is an Internal error that names the domain, not a
  // response with an empty bundle field.
  X509SVIDResponse missing;
  xerrors::Error err = MakeX509SVIDResponse(f.Update(false), &missing);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_NE(err.String().find("Bundle for SVID trust domain \"example.org\" is not available"), std::string::npos);

  X509BundlesResponse bundles;
  MakeX509BundlesResponse({f.Bundles(true)}, &bundles);
  EXPECT_EQ(bundles.bundles_size(), 2);
  EXPECT_EQ(bundles.bundles().count("spiffe://example.org"), 1u);
}

// A round trip: the document built for example.org is parsed back into a second bundle, and the
// key must be found there under its ID, k1.
TEST(BuildersTest, JWTBundlesAreKeySetDocuments) {
  auto set = std::make_shared<spiffe::JWTBundleSet>();
  auto b = std::make_shared<spiffe::JWTBundle>(RequireTrustDomainFromString("example.org"));
  ASSERT_FALSE(b->AddJWTAuthority("k1", spiffetest::NewKey()));
  set->Add(b);
  JWTBundlesResponse resp;
  ASSERT_FALSE(MakeJWTBundlesResponse({set}, &resp));
  spiffe::JWTBundle back(RequireTrustDomainFromString("example.org"));
  ASSERT_FALSE(spiffe::JWTBundle::Parse(RequireTrustDomainFromString("example.org"),
                                        resp.bundles().at("spiffe://example.org"), &back));
  EXPECT_TRUE(back.FindJWTAuthority("k1"));
}

// Counts attempts even when it fails, so a test can tell a request refused before attestation (0)
// from one refused by it or after it (1).
struct FakeAttestor : attestor::CallerAttestor {
  xerrors::Error err;
  int calls = 0;
  xerrors::Error Attest(const xcontext::Context&, attestor::Report* out) override {
    calls++;
    if (err) return err;
    out->Attributes = {};
    return {};
  }
};

// Returns the ID in minted whatever the request asked for. The requested ID is not among the
// arguments of the mint, so the handler learns of a mismatch from the ID that comes back.
struct FakeSigner : SignerClient {
  std::vector<std::string> audiences;
  std::string minted = "spiffe://example.org/web";
  xerrors::Error MintJWTSVID(const xcontext::Context&, const std::vector<std::string>& aud, const attestor::Report&,
                             spiffe::ID* id, std::string* token) override {
    audiences = aud;
    *id = RequireIDFromString(minted);
    *token = "token";
    return {};
  }
};

// The table covers refusals in the order the handler meets them: request fields, attestation, then
// the minted ID. The successful call follows on the same handler, which also shows that earlier
// refusals leave nothing behind.
TEST(FetchJWTSVIDTest, RequestChecksAttestationAndMint) {
  auto att = std::make_shared<FakeAttestor>();
  auto signer = std::make_shared<FakeSigner>();
  Config c;
  c.Attestor = att;
  c.SignerClient = signer;
  // The handler keeps its own Config, but the shared pointers in it lead to the same fakes, so the
  // test can still change att->err and read the counters afterwards.
  Handler h(c);
  const xcontext::Context ctx;

  // An empty attest_err lets attestation succeed, and want_text need only occur somewhere in the
  // error's text.
  struct Case {
    const char* name;
    std::vector<std::string> audience;
    std::string spiffe_id;
    xerrors::Error attest_err;
    xerrors::Code want;
    const char* want_text;
    int want_attests;
  } cases[] = {
      {"no audience", {}, "", {}, xerrors::Code::kInvalidArgument, "audience must be specified", 0},
      {"bad id", {"a"}, "not-an-id", {}, xerrors::Code::kInvalidArgument, "invalid requested SPIFFE ID: ", 0},
      {"attestation fails",
       {"a"},
       "",
       xerrors::Status(xerrors::Code::kUnauthenticated, "failed to attest caller (pid=1): gone"),
       xerrors::Code::kUnauthenticated,
       "workload attestation failed: ",
       1},
      {"another workload's id",
       {"a"},
       "spiffe://example.org/db",
       {},
       xerrors::Code::kPermissionDenied,
       "requested SPIFFE ID \"spiffe://example.org/db\" was not issued to the caller",
       1},
      // The refusal quotes the first 256 characters of what was asked for.
      {"another workload's long id",
       {"a"},
       "spiffe://example.org/" + std::string(2000, 'd'),
       {},
       xerrors::Code::kPermissionDenied,
       "desc = requested SPIFFE ID \"spiffe://example.org/ddd",
       1},
  };
  for (const Case& tc : cases) {
    // One attestor serves the whole table, so its count and its error are set anew for each case.
    att->calls = 0;
    att->err = tc.attest_err;
    JWTSVIDRequest req;
    for (const auto& a : tc.audience) req.add_audience(a);
    // An empty string counts as no particular ID requested: the "attestation fails" case gets past
    // the ID check with it and reaches the attestor.
    req.set_spiffe_id(tc.spiffe_id);
    JWTSVIDResponse resp;
    xerrors::Error err = h.FetchJWTSVID(ctx, req, &resp);
    EXPECT_EQ(xerrors::StatusCode(err), tc.want) << tc.name << ": " << err.String();
    EXPECT_NE(err.String().find(tc.want_text), std::string::npos) << tc.name << ": " << err.String();
    EXPECT_EQ(att->calls, tc.want_attests) << tc.name;
    // A refused call must hand out no token, including the cases where the ID turns out to be
    // another workload's.
    EXPECT_EQ(resp.svids_size(), 0) << tc.name;
    // Only the refusal of another workload's ID is one the caller is meant
    // to see as it is.
    EXPECT_EQ(grpcerror::IsCallerPermissionDenied(err), tc.want == xerrors::Code::kPermissionDenied) << tc.name;
    // The long ID has 21 + 2000 = 2021 characters, so the message quotes the 21-character prefix
    // and 235 of the d's, then the truncation mark. Here the whole message is compared, not a part
    // of it.
    if (tc.spiffe_id.size() > 256) {
      EXPECT_EQ(xerrors::FindStatus(err)->message, "requested SPIFFE ID \"" + tc.spiffe_id.substr(0, 256) +
                                                       "\u2026(truncated)\" was not issued to the caller")
          << tc.name;
    }
  }

  att->err = {};
  JWTSVIDRequest req;
  // Added out of alphabetical order, so the comparison below fails if the audiences reach the
  // signer sorted.
  req.add_audience("b");
  req.add_audience("a");
  req.set_spiffe_id("spiffe://example.org/web");
  JWTSVIDResponse resp;
  ASSERT_FALSE(h.FetchJWTSVID(ctx, req, &resp));
  EXPECT_EQ(signer->audiences, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(resp.svids_size(), 1);
  EXPECT_EQ(resp.svids(0).spiffe_id(), "spiffe://example.org/web");
  EXPECT_EQ(resp.svids(0).svid(), "token");
}

// A JWT bundles source that never publishes.
struct SilentJWTBundles : updatestream::Source<credrecords::JWTBundlesUpdate> {
  std::pair<updatestream::Stream<credrecords::JWTBundlesUpdate>, updatestream::CloseFunc> OpenUpdateStream(
      const xcontext::Context& ctx) override {
    // Opening succeeds, but the producer just blocks until the context ends and then returns its
    // error. A reader thus waits as long as its own context allows.
    return updatestream::Open<credrecords::JWTBundlesUpdate>(
        ctx, [](const xcontext::Context& c, const updatestream::SendFunc<credrecords::JWTBundlesUpdate>&) {
          c.Wait();
          return c.Err();
        });
  }
};

// The first two calls have no deadline and the source stays silent, so a request check made after
// the wait for bundles would hang the test instead of failing it.
TEST(ValidateJWTSVIDTest, RequestChecksAndBundleWait) {
  Config c;
  c.JWTBundlesSource = std::make_shared<SilentJWTBundles>();
  Handler h(c);
  ValidateJWTSVIDRequest req;
  ValidateJWTSVIDResponse resp;
  EXPECT_EQ(h.ValidateJWTSVID({}, req, &resp).String(),
            "rpc error: code = InvalidArgument desc = audience must be specified");
  req.set_audience("a");
  EXPECT_EQ(h.ValidateJWTSVID({}, req, &resp).String(),
            "rpc error: code = InvalidArgument desc = svid must be specified");
  // Any non-empty token will do, as the expected error comes from the wait for bundles and not
  // from the token.
  req.set_svid("x.y.z");
  // The deadline is what ends the wait, and its error must appear in the text of the result.
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context(), std::chrono::milliseconds(50));
  xerrors::Error err = h.ValidateJWTSVID(ctx, req, &resp);
  EXPECT_EQ(err.String(), "failed to get JWS bundles: context deadline exceeded");
  EXPECT_FALSE(xerrors::FindStatus(err)) << "a plain error, not a status";
  cancel();
}

}  // namespace
}  // namespace kelto::workloadapi

namespace kelto::workloadapi {
namespace {

// An update source whose items the test puts in; counts opens and closes.
template <class U>
struct ChanSource final : updatestream::Source<U> {
  // A single slot filled through SendLatest, so the test can put in updates while the handler is
  // busy with a send.
  std::shared_ptr<xcontext::Chan<updatestream::UpdateOrErr<U>>> ch =
      std::make_shared<xcontext::Chan<updatestream::UpdateOrErr<U>>>(1);
  // Atomic because the handler may open or close the stream on a thread other than the test's.
  std::atomic<int> opened{0}, closed{0};
  std::pair<updatestream::Stream<U>, updatestream::CloseFunc> OpenUpdateStream(const xcontext::Context&) override {
    ++opened;
    // Every open reads from the same channel, so this source suits one stream at a time. The close
    // function points back at the source, which must outlive the stream.
    return {updatestream::Stream<U>(ch), [this] { ++closed; }};
  }
  void Put(U u) { ch->SendLatest({std::move(u), {}}); }
  // An item with an error in place of an update is how the source reports failure.
  void Fail(xerrors::Error err) { ch->SendLatest({std::nullopt, std::move(err)}); }
};

// A served stream whose sends complete when the test says so.
struct ManualStream final : grpcruntime::ServerStream {
  // Calling the second member cancels the call's context, which is how a test plays a client that
  // goes away.
  std::pair<xcontext::Context, xcontext::CancelFunc> call = xcontext::WithCancel(xcontext::Context::Background());
  // Guards sent, last and pending, which the handler's callbacks and the test may touch from
  // different threads.
  std::mutex mu;
  std::vector<std::string> sent;  // the SPIFFE IDs of the responses
  X509SVIDResponse last;          // the latest response whole
  // Set exactly while a send is in flight: StartSend stores it and Complete clears it.
  grpcruntime::OpDone pending;
  const xcontext::Context& Context() const override { return call.first; }
  // Fails on purpose: the stream is expected to send through StartSend, and a blocking send would
  // bypass the test's control.
  xerrors::Error SendMsg(const grpcruntime::Message&) override { return xerrors::New("blocking send"); }
  xerrors::Error RecvMsg(grpcruntime::Message*) override { return grpcruntime::EndOfStream(); }
  // Records the response and leaves it unfinished. The cast and svids(0) hold for X.509-SVID
  // responses with at least one SVID, so this fake cannot serve the other streams.
  void StartSend(const grpcruntime::Message& m, grpcruntime::OpDone done) override {
    std::lock_guard lk(mu);
    EXPECT_FALSE(pending) << "a second send while one is in flight";
    last = static_cast<const X509SVIDResponse&>(m);
    sent.push_back(last.svids(0).spiffe_id());
    pending = std::move(done);
  }
  // Completes the send in flight with err; false when none is.
  bool Complete(xerrors::Error err = {}) {
    grpcruntime::OpDone d;
    {
      std::lock_guard lk(mu);
      d = std::move(pending);
      // Cleared explicitly, since a moved-from callable is not guaranteed to be empty and the next
      // StartSend expects no pending one.
      pending = nullptr;
    }
    if (!d) return false;
    // Runs after the lock is released: the callback may start the next send at once, and StartSend
    // takes the same mutex, so calling it under the lock would deadlock.
    d(std::move(err));
    return true;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  X509SVIDResponse Last() {
    std::lock_guard lk(mu);
    return last;
  }
};

// Collects the end of a stream. It counts the reports instead of keeping a flag, so that a second
// one would be seen. The callback points at this object, which must outlive the call.
struct Result {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  xerrors::Error err;
  grpcruntime::StreamDone Done() {
    return [this](xerrors::Error e) {
      std::lock_guard lk(mu);
      ++calls;
      err = std::move(e);
      cv.notify_all();
    };
  }
  // The predicate also covers a report that came before the wait began. Returns false if none
  // arrives within five seconds.
  bool Wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return calls > 0; });
  }
};

using testutil::Eventually;

// The X.509-SVID stream over a source and a stream the test drives: one
// send at a time, the newest update next, and every way it ends closing the
// update stream and reporting once.
TEST(StreamTest, X509SVIDStreamSendsNewestUpdatesAndEndsEveryWay) {
  Fixture f;
  // Just the ID field changes; the certificate is still the one issued for /web. That is enough
  // here, as the test tells updates apart by the IDs in sent.
  auto update = [&](const char* path) {
    credrecords::X509SVIDUpdate u = f.Update(true);
    u.X509SVID.ID = RequireIDFromString(std::string("spiffe://example.org/") + path);
    return u;
  };
  struct Case {
    std::string name;
    std::function<void(ChanSource<credrecords::X509SVIDUpdate>&, ManualStream&)> end;
    xerrors::Code code;  // kOK: ends without an error
    std::string text;
  };
  const std::vector<Case> cases = {
      {"client went away", [](auto&, ManualStream& s) { s.call.second(); }, xerrors::Code::kOK, ""},
      {"source failed", [](auto& src, ManualStream&) { src.Fail(xerrors::New("boom")); }, xerrors::Code::kInternal,
       "x509 SVID stream failed: boom"},
      {"send failed",
       [&](auto& src, ManualStream& s) {
         src.Put(update("last"));
         // "a", "c" and "last" make three sends. The wait ensures that the third is in flight, so
         // the error completes that send and not an empty slot.
         ASSERT_TRUE(Eventually([&] { return s.Sent().size() == 3; }));
         s.Complete(xerrors::Status(xerrors::Code::kUnavailable, "gone"));
       },
       xerrors::Code::kUnavailable, "failed to send X509-SVID response"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto src = std::make_shared<ChanSource<credrecords::X509SVIDUpdate>>();
    Config c;
    c.X509SVIDSource = src;
    Handler h(c);
    ManualStream s;
    Result r;
    src->Put(update("a"));
    h.FetchX509SVID(X509SVIDRequest(), grpcruntime::AsyncServerWriter<X509SVIDResponse>(s), r.Done());
    // Checked without waiting: an update that is already queued must be handed to the stream
    // before FetchX509SVID returns.
    ASSERT_EQ(s.Sent(), std::vector<std::string>{"spiffe://example.org/a"});
    // Two updates while the first send is in flight: only the newest goes.
    src->Put(update("b"));
    src->Put(update("c"));
    // Finishing "a" lets the handler go on to the next update. That may happen on another thread,
    // hence the wait, and "b" must be skipped.
    ASSERT_TRUE(s.Complete());
    ASSERT_TRUE(Eventually([&] { return s.Sent().size() == 2; }));
    EXPECT_EQ(s.Sent()[1], "spiffe://example.org/c");
    // With "c" finished no send is in flight, so each case ends the stream from the same idle
    // state.
    ASSERT_TRUE(s.Complete());

    tc.end(*src, s);
    ASSERT_TRUE(r.Wait());
    // Read right after the report, so the update stream has to be closed before done is called.
    EXPECT_EQ(src->closed, 1);
    EXPECT_EQ(xerrors::StatusCode(r.err), tc.code) << r.err.String();
    if (!tc.text.empty()) {
      EXPECT_NE(r.err.String().find(tc.text), std::string::npos) << r.err.String();
    }
    // Nothing more after the end: no send, no second report.
    src->Put(update("late"));
    s.Complete();
    // Absence cannot be waited for, so a short pause gives a wrongly started send or a second
    // report time to appear before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(s.Complete());
    EXPECT_EQ(src->opened, 1);
    // The call's context ends with the call, as the server's does.
    s.call.second();
  }
}

// Two streams of one handler share the encoded bundles of a bundle set, not
// their SVIDs: each response carries its own stream's chain and key, and the
// bundles of the set it was made for, also after a bundle change and a
// rotation.
TEST(StreamTest, X509SVIDStreamsShareEncodedBundlesButNotTheirSVIDs) {
  Fixture f;
  // A second authority for example.org itself, so that the own bundle can change without a change
  // of trust domain.
  const spiffetest::CA extra = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  const spiffetest::CA other = spiffetest::CA::New(RequireTrustDomainFromString("other.example"));
  // Every SVID gets a new key, so a response carrying the other stream's key or the one from
  // before a rotation is caught.
  auto svid = [&](const char* path) {
    spiffe::X509SVID s;
    s.ID = RequireIDFromString(std::string("spiffe://example.org/") + path);
    s.PrivateKey = spiffetest::NewKey();
    s.Certificates = {f.own.IssueSVID(s.ID, s.PrivateKey)};
    return s;
  };
  // Takes exactly one send: waits for it, checks it and completes it. It is therefore called once
  // after each Put to that stream, before the next one.
  auto check = [](ManualStream& s, const spiffe::X509SVID& want, const spiffe::X509BundleSet& set) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(s.mu);
      return static_cast<bool>(s.pending);
    }));
    // Copied before the send is completed, because completion may start another send that
    // overwrites last.
    const X509SVIDResponse r = s.Last();
    ASSERT_TRUE(s.Complete());
    ASSERT_EQ(r.svids_size(), 1);
    EXPECT_EQ(r.svids(0).spiffe_id(), want.ID.String());
    EXPECT_EQ(r.svids(0).x509_svid(), x509util::DERFromCertificates(want.Certificates));
    spiffe::KeyPtr key;
    ASSERT_FALSE(x509util::ParsePKCS8PrivateKey(r.svids(0).x509_svid_key(), &key));
    // EVP_PKEY_eq returns 1 for a match, while 0 and negative values mean different or not
    // comparable, so the result is compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), want.PrivateKey.get()), 1);
    EXPECT_EQ(r.svids(0).bundle(), x509util::DERFromCertificates(set.Get(want.ID.trust_domain())->X509Authorities()));
    // The own bundle is the one added to the count. With the loop below, which looks up every
    // other domain by name, this rules out entries left over from another set.
    EXPECT_EQ(static_cast<size_t>(r.federated_bundles_size()) + 1, set.Len());
    for (const auto& [td, b] : set.Map()) {
      if (td == want.ID.trust_domain()) continue;
      ASSERT_EQ(r.federated_bundles().count(td.IDString()), 1u) << td.IDString();
      EXPECT_EQ(r.federated_bundles().at(td.IDString()), x509util::DERFromCertificates(b->X509Authorities()));
    }
  };

  auto first = f.Bundles(true);
  auto second = std::make_shared<spiffe::X509BundleSet>();
  second->Add(std::make_shared<spiffe::X509Bundle>(f.own.trust_domain(),
                                                   std::vector<spiffe::CertPtr>{f.own.cert(), extra.cert()}));
  // Both sets have two trust domains, so a stale response would pass the count. It is the swap of
  // fed.example for other.example and the second own authority that give it away.
  second->Add(std::make_shared<spiffe::X509Bundle>(other.trust_domain(), std::vector<spiffe::CertPtr>{other.cert()}));

  // Each stream opened gets the next channel.
  using Update = credrecords::X509SVIDUpdate;
  struct PerStreamSource final : updatestream::Source<Update> {
    std::vector<std::shared_ptr<xcontext::Chan<updatestream::UpdateOrErr<Update>>>> chans;
    size_t opened = 0;
    std::pair<updatestream::Stream<Update>, updatestream::CloseFunc> OpenUpdateStream(
        const xcontext::Context&) override {
      // The channel for a stream must be in chans before the stream is opened, or at() throws.
      // Closing does nothing, as this test does not count closes.
      return {updatestream::Stream<Update>(chans.at(opened++)), [] {}};
    }
    void Put(size_t i, Update u) { chans.at(i)->SendLatest({std::move(u), {}}); }
  };
  auto src = std::make_shared<PerStreamSource>();
  Config c;
  c.X509SVIDSource = src;
  Handler h(c);
  // Held by pointer because a ManualStream contains a mutex and cannot be moved, and its address
  // must stay valid for the writer while the vector grows.
  std::vector<std::unique_ptr<ManualStream>> streams;
  // Created at full size, since a Result cannot be moved either and the callbacks keep its
  // address.
  std::vector<Result> results(2);
  std::vector<spiffe::X509SVID> svids = {svid("a"), svid("b")};
  for (size_t i = 0; i < 2; ++i) {
    src->chans.push_back(std::make_shared<xcontext::Chan<updatestream::UpdateOrErr<Update>>>(1));
    streams.push_back(std::make_unique<ManualStream>());
    src->Put(i, {svids[i], first});
    h.FetchX509SVID(X509SVIDRequest(), grpcruntime::AsyncServerWriter<X509SVIDResponse>(*streams[i]),
                    results[i].Done());
    check(*streams[i], svids[i], *first);
  }
  // The bundle change reaches both; then the second stream rotates.
  for (size_t i = 0; i < 2; ++i) {
    src->Put(i, {svids[i], second});
    check(*streams[i], svids[i], *second);
  }
  // A rotation with the bundle set unchanged: the new chain and key must go out along with the
  // bundles already sent.
  svids[1] = svid("b2");
  src->Put(1, {svids[1], second});
  check(*streams[1], svids[1], *second);
  // One stream returns to the earlier set while the other stays on the later one, so the bundles
  // must follow the set in the update and not the set seen last.
  src->Put(0, {svids[0], first});
  check(*streams[0], svids[0], *first);
  for (size_t i = 0; i < 2; ++i) {
    streams[i]->call.second();
    // Waiting for the report keeps the streams and results alive until the handler has finished
    // with each call.
    ASSERT_TRUE(results[i].Wait());
  }
}

}  // namespace
}  // namespace kelto::workloadapi
