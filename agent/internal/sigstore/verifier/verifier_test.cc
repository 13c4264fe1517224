/*
 * Runs a verifier end to end against a fake registry, with certificates, log entries and a trusted
 * root issued by a test PKI. Most tests go through Env, which signs and pushes images, builds a
 * verifier that trusts its PKI and shares a metrics recorder and log sink with it; the test then
 * calls Verify and compares the error, the result and the recorded metrics. The cache test swaps
 * in a fake clock to move time, and the TUF test serves the trusted root from a test repository.
 * The last test replaces the verifier's step functions to reach combinations of outcomes without
 * signing anything.
 */
#include "agent/internal/sigstore/verifier/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigstoretest/images.h"
#include "agent/internal/sigstore/sigverify/legacy.h"
#include "agent/internal/sigstore/tuf/tuftest.h"
#include "agent/internal/sigstore/verifier/cosign.h"
#include "common/clock/fake.h"
#include "common/xlog/sink.h"
#include "tests/testutil/eventually.h"

namespace kelto::sigstore::verifier {
namespace {

using sigstoretest::FakeRegistry;
using sigstoretest::Images;
using sigstoretest::LeafOptions;
using sigstoretest::LegacyOptions;
using sigstoretest::PKI;
using sigstoretest::UnixNow;

// Leaf sets no issuer, so this has to equal the one the test PKI puts in certificates by default;
// otherwise the identities from MakeConfig would match no signature.
constexpr const char* kIssuer = "https://issuer.test";
constexpr const char* kSLSA = "https://slsa.dev/provenance/v1";
// A bundle of this predicate type stands for the image signature, while one of type kSLSA stands
// for the provenance. An image that carries bundles alone needs both unless provenance is skipped.
const std::string kSign(sigverify::kSigningPredicateType);

// Keeps what the verifier reports so that tests can count it. Verifications may run on several
// threads, so the vectors are filled under a mutex and the lookup counters are atomics.
class FakeMetrics : public Metrics {
 public:
  void Record(const xerrors::Error& err, double) override {
    std::lock_guard lk(mu);
    records.push_back(err);
  }
  // The conditional yields one of the two atomics itself, not a copy, so the increment lands on
  // the chosen counter and needs no lock.
  void RecordCacheLookup(bool hit) override { (hit ? hits : misses)++; }
  void RecordSignatureCount(int n) override {
    std::lock_guard lk(mu);
    counts.push_back(n);
  }
  std::mutex mu;
  // A success is stored too, as an empty error, so the size is the number of verifications
  // recorded and not the number of failures.
  std::vector<xerrors::Error> records;
  std::vector<int> counts;
  std::atomic<int> hits{0}, misses{0};
};

// One isolated world for a test: certificate authority, registry, images, logs and metrics. The
// order of the members matters, because images is built from pki and reg and members are
// initialised in the order they are declared.
struct Env {
  PKI pki;
  FakeRegistry reg{{}};
  Images images{pki, reg};
  std::shared_ptr<xlog::CaptureSink> sink = std::make_shared<xlog::CaptureSink>();
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();

  // The default subject equals the default email of Leaf, so an image signed with both defaults is
  // accepted. Provenance stays required here; tests that only sign their image set SkipProvenance
  // themselves.
  Config MakeConfig(std::vector<std::string> subjects = {"dev@example.com"}) const {
    Config c;
    c.AllowedIdentities = std::make_shared<IdentityMap>(IdentityMap{{kIssuer, subjects}});
    return c;
  }
  // Builds a verifier that reaches the fake registry over its TLS settings and leaves the default
  // keychain out, so credentials on the host play no part. A short timeout lets a test reach the
  // limit quickly.
  std::unique_ptr<ImageVerifier> Make(const Config& c, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Options o;
    o.registry.tls = reg.tls();
    o.default_keychain = false;
    o.timeout = timeout;
    // Serialised up front and captured by value, so the trusted-root function below owns its text
    // and refers to nothing on this stack frame.
    std::string root = pki.TrustedRootJSON();
    std::unique_ptr<ImageVerifier> v;
    auto err = NewVerifierWithOptions(
        c, xlog::New({.level = xlog::Level::kDebug, .sink = sink}),
        [root](std::shared_ptr<const sigverify::TrustedRoot>* out) {
          auto r = std::make_shared<sigverify::TrustedRoot>();
          // An Error converts to true when it holds a failure, so this returns early with the
          // parse error and leaves *out untouched.
          if (auto err = sigverify::ParseTrustedRoot(root, r.get())) return err;
          *out = r;
          return xerrors::Error();
        },
        metrics, o, &v);
    // ASSERT macros return without a value and so cannot be used in a function that returns one; a
    // failed construction is reported here and the caller still gets v.
    EXPECT_FALSE(err) << err.String();
    return v;
  }
  // Issues a signing certificate in which only the email and the signed certificate timestamp
  // vary. Passing another email gives a valid certificate whose identity the default configuration
  // does not allow.
  sigstoretest::Leaf Leaf(const std::string& email = "dev@example.com",
                          LeafOptions::SCT sct = LeafOptions::SCT::kValid) {
    LeafOptions o;
    o.email = email;
    o.sct = sct;
    return pki.IssueLeaf(o);
  }
  // Searches for a part of a line, so callers need not know how the sink formats the rest of it.
  // Make logs at debug level so that low-level messages are captured too.
  bool Logged(const std::string& text) const {
    for (const auto& l : sink->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The two sentinel outcomes have their own values because callers tell them apart; kError stands
// for a failure that must match neither of them.
enum class Want { kOK, kNotSigned, kIdentityMismatch, kError };

TEST(VerifierTest, Table) {
  struct Case {
    std::string name;
    // Sets up the registry; returns the image text to verify.
    std::function<std::string(Env&)> setup;
    Want want;
    std::string error_text;  // part of the message when an error is wanted
    bool skip_provenance = false;
    // Runs only after a successful verification, so it may rely on the result being filled in.
    std::function<void(const ImageVerificationResult&, Env&)> check;
  };
  const std::vector<Case> cases = {
      {"legacy signature and attestation",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "a");
         auto leaf = e.Leaf();
         e.images.SignLegacy("app", d, leaf);
         e.images.AttestLegacy("app", d, leaf, kSLSA);
         return e.reg.host() + "/app@" + d;
       },
       Want::kOK, "", false,
       [](const ImageVerificationResult& r, Env& e) {
         EXPECT_EQ(r.Subject, "dev@example.com");
         EXPECT_EQ(r.Issuer, kIssuer);
         EXPECT_EQ(r.LogID, sigverify::HexEncode(e.pki.log_id()));
         EXPECT_GE(r.LogIndex, 5u);
         // Signatures are logged 3300 seconds in the past by default. The 60 second tolerance
         // covers the time the test itself takes: signed at T, the entry says T - 3300, and a
         // check ten seconds later compares it with T - 3290.
         EXPECT_NEAR(static_cast<double>(r.IntegratedTime), static_cast<double>(UnixNow() - 3300), 60);
         EXPECT_FALSE(r.SignatureValue.empty());
         std::string set;
         // The result carries the timestamp as base64 text, so it is decoded before its length is
         // checked.
         EXPECT_TRUE(sigverify::Base64Decode(r.SignedEntryTimestamp, &set));
         EXPECT_GT(set.size(), 60u);
         std::lock_guard lk(e.metrics->mu);
         EXPECT_EQ(e.metrics->counts, std::vector<int>{1});
       }},
      {"bundles only, through the referrers fallback",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "b");
         auto leaf = e.Leaf();
         // The first bundle takes the place of the signature and the second that of the
         // provenance, which this case does not skip. The image text returned below also has the
         // docker-pullable prefix, which must be dropped before the reference is parsed.
         e.images.AttachBundle("app", d, e.images.MakeBundle(d, leaf, kSign, UnixNow() - 3300));
         e.images.AttachBundle("app", d, e.images.MakeBundle(d, leaf, kSLSA, UnixNow() - 3300));
         return "docker-pullable://" + e.reg.host() + "/app@" + d;
       },
       Want::kOK, "", false,
       [](const ImageVerificationResult& r, Env& e) {
         EXPECT_EQ(r.Subject, "dev@example.com");
         EXPECT_EQ(r.Issuer, kIssuer);
         EXPECT_EQ(r.LogID, sigverify::HexEncode(e.pki.log_id()));
         EXPECT_NE(r.IntegratedTime, 0u);
         EXPECT_FALSE(r.SignatureValue.empty());
         EXPECT_FALSE(r.SignedEntryTimestamp.empty());
       }},
      {"legacy layouts attached as referrers",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "ar");
         auto leaf = e.Leaf();
         e.images.SignLegacy("app", d, leaf, {.as_referrer = true});
         e.images.AttestLegacy("app", d, leaf, kSLSA, {.as_referrer = true});
         return e.reg.host() + "/app@" + d;
       },
       Want::kOK},
      {"unsigned", [](Env& e) { return e.reg.host() + "/app@" + e.images.PutImage("app", "v1", "c"); },
       Want::kNotSigned},
      {"wrong identity",
       [](Env& e) {
         // The signature itself is valid, and only its subject is outside the allowed list. That
         // has to surface as the identity sentinel, not as a general error or as an unsigned
         // image.
         auto d = e.images.PutImage("app", "v1", "d");
         e.images.SignLegacy("app", d, e.Leaf("mallory@example.com"));
         return e.reg.host() + "/app@" + d;
       },
       Want::kIdentityMismatch},
      {"wrong identity on the attestation",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "d2");
         // The signature is by the allowed identity, so the mismatch can come only from the
         // attestation signed on the next line.
         e.images.SignLegacy("app", d, e.Leaf());
         e.images.AttestLegacy("app", d, e.Leaf("mallory@example.com"), kSLSA);
         return e.reg.host() + "/app@" + d;
       },
       Want::kIdentityMismatch},
      {"tampered signature",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "e");
         e.images.SignLegacy("app", d, e.Leaf(), {.tamper_signature = true});
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "signature does not verify over its payload"},
      {"payload names another image",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "e2");
         auto other = e.images.PutImage("app", "v2", "e3");
         // The signature is valid over its payload, but the payload holds the digest of the other
         // image. Without this check a signature made for one image could be attached to another
         // and accepted.
         e.images.SignLegacy("app", d, e.Leaf(), {.payload_digest = other});
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "signature payload names another image digest"},
      {"missing SCT",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "f");
         e.images.SignLegacy("app", d, e.Leaf("dev@example.com", LeafOptions::SCT::kNone));
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "0 valid signed certificate timestamps"},
      {"certificate expired at integrated time",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "g");
         // The certificate is judged at the time the log recorded the signature, not at the time
         // of verification. The default time of 3300 seconds ago lies within its validity, whereas
         // 60 seconds ago is after its end, so the same certificate passes in other cases and
         // fails here.
         e.images.SignLegacy("app", d, e.Leaf(), {.integrated_time = UnixNow() - 60});
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "certificate has expired"},
      {"bad SET",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "h");
         e.images.SignLegacy("app", d, e.Leaf(), {.tamper_set = true});
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "signed entry timestamp does not verify"},
      {"log bundle of another payload",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "h1");
         // The log bundle belongs to a different payload, so the entry must be compared with this
         // signature's own payload and not just checked for being genuine.
         e.images.SignLegacy("app", d, e.Leaf(), {.log_other_payload = true});
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "entry records another artifact digest"},
      {"no log bundle",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "h2");
         LeafOptions lo;
         lo.email = "dev@example.com";
         // With no log bundle there is no recorded time to judge the certificate by. Starting its
         // validity a minute ago makes it current, so the failure comes from the missing bundle
         // and not from an expired certificate.
         lo.not_before = UnixNow() - 60;
         e.images.SignLegacy("app", d, e.pki.IssueLeaf(lo), {.with_log_bundle = false});
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "bundle signature verification failed for "},
      {"bad inclusion proof in the only bundle",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "i");
         auto b = nlohmann::json::parse(e.images.MakeBundle(d, e.Leaf(), kSign, UnixNow() - 3300));
         // A reference into the parsed document, so the assignment to h below changes b before it
         // is dumped and attached.
         auto& h = b["verificationMaterial"]["tlogEntries"][0]["inclusionProof"]["hashes"][0];
         std::string raw;
         sigverify::Base64Decode(h.get<std::string>(), &raw);
         // Flipping one bit keeps the hash at its length and the JSON well formed, so the bundle
         // still parses and fails on the proof alone. A bundle that does not verify counts as no
         // signature, hence kNotSigned and not an error of its own.
         raw[0] ^= 1;
         h = sigverify::Base64Encode(raw);
         e.images.AttachBundle("app", d, b.dump());
         return e.reg.host() + "/app@" + d;
       },
       Want::kNotSigned},
      {"signed index credits its platform image",
       [](Env& e) {
         // Only the index is signed. The returned reference holds both the tag and the platform
         // digest; the tag leads to the index, the index lists p, and so its signature and
         // provenance count for p.
         auto p = e.images.PutImage("app", "", "j");
         auto idx = e.images.PutIndex("app", "v3", {p});
         auto leaf = e.Leaf();
         e.images.SignLegacy("app", idx, leaf);
         e.images.AttestLegacy("app", idx, leaf, kSLSA);
         return e.reg.host() + "/app:v3@" + p;
       },
       Want::kOK},
      {"tag moved to another digest",
       [](Env& e) {
         // The reverse of the case before: the tag now names a signed index that does not list the
         // running digest. Its signatures must not count, and the running image has none of its
         // own.
         auto running = e.images.PutImage("app", "", "k");
         auto moved = e.images.PutIndex("app", "v4", {e.images.PutImage("app", "", "k2")});
         auto leaf = e.Leaf();
         e.images.SignLegacy("app", moved, leaf);
         e.images.AttestLegacy("app", moved, leaf, kSLSA);
         return e.reg.host() + "/app:v4@" + running;
       },
       Want::kNotSigned},
      {"tag only resolves to its digest",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v5", "l");
         auto leaf = e.Leaf();
         e.images.SignLegacy("app", d, leaf);
         e.images.AttestLegacy("app", d, leaf, kSLSA);
         return e.reg.host() + "/app:v5";
       },
       Want::kOK},
      {"provenance required",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "m");
         // A valid signature without provenance. The next case has the same setup and passes only
         // because it skips provenance.
         e.images.SignLegacy("app", d, e.Leaf());
         return e.reg.host() + "/app@" + d;
       },
       Want::kError, "provenance attestation verification failed for "},
      {"provenance skipped",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "n");
         e.images.SignLegacy("app", d, e.Leaf());
         return e.reg.host() + "/app@" + d;
       },
       Want::kOK, "", true},
      {"two signatures",
       [](Env& e) {
         auto d = e.images.PutImage("app", "v1", "o");
         // Each call signs with a newly issued certificate, so the image carries two valid
         // signatures. Both are counted, though only the first supplies the attributes.
         e.images.SignLegacy("app", d, e.Leaf());
         e.images.SignLegacy("app", d, e.Leaf());
         return e.reg.host() + "/app@" + d;
       },
       Want::kOK, "", true,
       [](const ImageVerificationResult&, Env& e) {
         EXPECT_TRUE(e.Logged("Image has multiple valid signatures; only the first will be used for attributes"));
         std::lock_guard lk(e.metrics->mu);
         EXPECT_EQ(e.metrics->counts, std::vector<int>{2});
       }},
      {"docker-pullable prefix alone", [](Env&) { return std::string("docker-pullable://"); }, Want::kError,
       "empty image ID"},
      {"not a reference", [](Env&) { return std::string("sha256:" + std::string(64, 'a')); }, Want::kError,
       "parsing image reference \"sha256:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Env for each case keeps registry contents and metrics apart; the cases can reuse the
    // name "app" and its tags, and the counts below start from zero.
    Env e;
    auto image = c.setup(e);
    auto cfg = e.MakeConfig();
    cfg.SkipProvenance = c.skip_provenance;
    auto v = e.Make(cfg);
    ImageVerificationResult r;
    auto err = v->Verify(xcontext::Context(), image, &r);
    switch (c.want) {
      case Want::kOK:
        EXPECT_FALSE(err) << err.String();
        if (!err && c.check) c.check(r, e);
        break;
      case Want::kNotSigned:
        EXPECT_EQ(err, ErrImageNotSigned()) << err.String();
        break;
      case Want::kIdentityMismatch:
        EXPECT_EQ(err, ErrIdentityMismatch()) << err.String();
        break;
      case Want::kError:
        ASSERT_TRUE(err);
        // A general failure must not look like one of the sentinels, or a caller would take a
        // broken signature for an unsigned image or a wrong identity.
        EXPECT_FALSE(xerrors::Is(err, ErrImageNotSigned()) || xerrors::Is(err, ErrIdentityMismatch())) << err.String();
        EXPECT_NE(err.Message().find(c.error_text), std::string::npos) << err.Message();
        break;
    }
    // Whatever the outcome, one call on a new verifier is one cache miss and one record. This
    // holds even for image texts that cannot be parsed, such as the bare prefix.
    ASSERT_EQ(e.metrics->records.size(), 1u);
    EXPECT_EQ(e.metrics->records[0], err);
    EXPECT_EQ(e.metrics->misses, 1);
    v->Close();
  }
}

TEST(VerifierTest, CacheServesTheExactTextForFiveMinutes) {
  Env e;
  auto fake = std::make_shared<clock::FakeBackend>();
  auto d = e.images.PutImage("app", "v1", "a");
  e.images.SignLegacy("app", d, e.Leaf());
  auto cfg = e.MakeConfig();
  cfg.SkipProvenance = true;
  Options o;
  o.registry.tls = e.reg.tls();
  o.default_keychain = false;
  o.clock = clock::Clock(fake);
  auto root = std::make_shared<sigverify::TrustedRoot>();
  ASSERT_FALSE(sigverify::ParseTrustedRoot(e.pki.TrustedRootJSON(), root.get()));
  std::unique_ptr<ImageVerifier> v;
  // Built by hand because Make offers no way to pass a clock. The default cache lifetime of five
  // minutes and sweep of one minute are kept, and the steps below depend on them.
  ASSERT_FALSE(NewVerifierWithOptions(
      cfg, {},
      [root](std::shared_ptr<const sigverify::TrustedRoot>* out) {
        *out = root;
        return xerrors::Error();
      },
      e.metrics, o, &v));
  // The fake clock also stands for "now" in certificate checks: keep it at
  // the real time so the signature's log time is in the past.
  fake->Advance(std::chrono::system_clock::now() - fake->Now());
  const std::string image = e.reg.host() + "/app@" + d;
  ImageVerificationResult first, again;
  ASSERT_FALSE(v->Verify(xcontext::Context(), image, &first));
  const int requests = e.reg.requests();
  ASSERT_FALSE(v->Verify(xcontext::Context(), image, &again));
  EXPECT_EQ(again, first);
  EXPECT_EQ(e.reg.requests(), requests) << "a hit asks nothing of the registry";
  EXPECT_EQ(e.metrics->hits, 1);
  EXPECT_EQ(e.metrics->records.size(), 1u) << "a hit records no verification";
  // Another text of the same image is another entry.
  ASSERT_FALSE(v->Verify(xcontext::Context(), "docker-pullable://" + image, &again));
  // One miss from the first call and one from the prefixed text: the cache key is the text as
  // given, not the digest it stands for.
  EXPECT_EQ(e.metrics->misses, 2);
  // The fake clock moves only when advanced, so both entries date from the same instant. At 4:59
  // the entry is still served, which makes the second hit; one more second brings it to exactly
  // five minutes, where it is expired.
  fake->Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  ASSERT_FALSE(v->Verify(xcontext::Context(), image, &again));
  EXPECT_EQ(e.metrics->hits, 2);
  fake->Advance(std::chrono::seconds(1));
  // The expiry task removes the two expired entries on its own.
  auto* cv = dynamic_cast<CosignVerifier*>(v.get());
  // Its sweep comes once a minute from whenever it last ran: move time on
  // a second at a time until it has come.
  EXPECT_TRUE(testutil::WaitedFor(
      "the expiry sweep",
      [&] {
        // The predicate moves the clock itself on each poll that finds entries left. A full sweep
        // interval takes about 60 polls, which at 5 milliseconds each is some 0.3 seconds of real
        // time.
        if (cv->cache().size() == 0) return true;
        fake->Advance(std::chrono::seconds(1));
        return false;
      },
      testutil::kWaitLimit, std::chrono::milliseconds(5)));
  EXPECT_EQ(cv->cache().size(), 0u);
  ASSERT_FALSE(v->Verify(xcontext::Context(), image, &again));
  EXPECT_EQ(e.metrics->misses, 3) << "expired after five minutes";
  // Primed results are served as they are; failures are never cached.
  ImageVerificationResult primed;
  primed.Subject = "primed";
  // "other" is no image in the registry, so a successful Verify can only come from the primed
  // entry.
  v->PrimeCache("other", primed);
  ASSERT_FALSE(v->Verify(xcontext::Context(), "other", &again));
  EXPECT_EQ(again.Subject, "primed");
  // The same failing image is asked for twice. Both calls must miss, taking the count from 3 to 5;
  // a cached failure would have left it at 4.
  EXPECT_TRUE(v->Verify(xcontext::Context(), "unknown/x@sha256:" + std::string(64, '1'), &again));
  EXPECT_TRUE(v->Verify(xcontext::Context(), "unknown/x@sha256:" + std::string(64, '1'), &again));
  EXPECT_EQ(e.metrics->misses, 5);
  v->Close();
  // A closed verifier still verifies.
  ASSERT_FALSE(v->Verify(xcontext::Context(), image, &again));
}

TEST(VerifierTest, ATagCountsOnlyWhileItHoldsTheRunningDigest) {
  Env e;
  auto leaf = e.Leaf();
  // "plat" runs. "v1" is the signed image itself, "multi" a signed index
  // over it, "moved" a signed image pushed over the tag since, "other-index"
  // a signed index over that one only.
  const std::string plat = e.images.PutImage("app", "v1", "plat");
  const std::string later = e.images.PutImage("app", "moved", "later");
  const std::string index = e.images.PutIndex("app", "multi", {plat});
  const std::string other_index = e.images.PutIndex("app", "other-index", {later});
  // All four digests are signed by the allowed identity, so a refusal below comes from what the
  // tag holds and not from a missing signature.
  for (const auto& d : {plat, later, index, other_index}) e.images.SignLegacy("app", d, leaf);
  auto cfg = e.MakeConfig();
  cfg.SkipProvenance = true;
  auto v = e.Make(cfg);
  const std::string repo = e.reg.host() + "/app";
  struct Case {
    std::string tag;
    std::string running;
    std::string pinned;  // the reference verified and cached; empty: refused
    std::string error;
  } cases[] = {
      {repo + ":v1", plat, repo + "@" + plat, ""},
      {"docker-pullable://" + repo + ":multi", plat, repo + "@" + index, ""},
      {repo + ":moved", plat, "", repo + ":moved names " + later + ": tag does not hold the running image " + plat},
      {repo + ":other-index", plat, "", "tag does not hold the running image"},
      {repo + ":v1", "plat", "", "invalid running image digest \"plat\""},
      {repo + ":gone", plat, "", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ImageVerificationResult r;
    auto* cv = dynamic_cast<CosignVerifier*>(v.get());
    // Sizes are taken before each call because all the cases share one verifier, whose cache and
    // records keep growing.
    const size_t cached = cv->cache().size();
    const size_t records = e.metrics->records.size();
    auto err = v->VerifyTagContaining(xcontext::Context(), c.tag, c.running, &r);
    EXPECT_EQ(e.metrics->records.size(), records + 1) << "each call is counted once";
    if (c.pinned.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      // ErrTagMoved is reserved for a tag that resolves but does not hold the running image. An
      // invalid digest and a missing tag must give other errors, so both directions are checked.
      EXPECT_EQ(xerrors::Is(err, ErrTagMoved()), c.error.find("tag does not hold") != std::string::npos);
      EXPECT_EQ(cv->cache().size(), cached) << "nothing is cached for a refused tag";
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Subject, "dev@example.com");
    ImageVerificationResult again;
    const int requests = e.reg.requests();
    // For ":multi" the pinned reference is the index digest, not the platform digest that runs. An
    // unchanged request count shows that the entry was found under that text.
    ASSERT_FALSE(v->Verify(xcontext::Context(), c.pinned, &again));
    EXPECT_EQ(e.reg.requests(), requests) << "the result is cached under the digest the tag resolved to";
  }
  v->Close();
}

TEST(VerifierTest, ConcurrentVerificationsOfOneImage) {
  // Every caller misses the cache and verifies on its own; all agree.
  Env e;
  auto d = e.images.PutImage("app", "v1", "a");
  e.images.SignLegacy("app", d, e.Leaf());
  auto cfg = e.MakeConfig();
  cfg.SkipProvenance = true;
  auto v = e.Make(cfg);
  const std::string image = e.reg.host() + "/app@" + d;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element without a lock and
  // nothing is reallocated meanwhile.
  std::vector<ImageVerificationResult> results(6);
  std::vector<xerrors::Error> errs(6);
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value, since i changes while the threads run; everything else is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, i] { errs[i] = v->Verify(xcontext::Context(), image, &results[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].String();
    EXPECT_EQ(results[i], results[0]);
  }
  // Only the sum is fixed. A thread that starts after another has finished may be served from the
  // cache, so the split between hits and misses depends on scheduling.
  EXPECT_EQ(e.metrics->hits + e.metrics->misses, 6);
  v->Close();
}

TEST(VerifierTest, HungRegistryEndsAtTheLimit) {
  Env e;
  e.reg.set_hang(true);
  auto cfg = e.MakeConfig();
  auto v = e.Make(cfg, std::chrono::milliseconds(300));
  ImageVerificationResult r;
  auto start = std::chrono::steady_clock::now();
  auto err = v->Verify(xcontext::Context(), e.reg.host() + "/app@sha256:" + std::string(64, 'a'), &r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(xerrors::Is(err, xcontext::DeadlineExceeded())) << err.String();
  // Generous for a slow machine, yet below the default limit of 30 seconds, so a verifier that
  // ignored the 300 millisecond setting would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(e.metrics->records.size(), 1u);
  EXPECT_TRUE(xerrors::Is(e.metrics->records[0], xcontext::DeadlineExceeded()));
  // The caller's own cancellation ends it too.
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  // Cancelled before the call, so the outcome does not depend on timing, and the error must be
  // Canceled and not the deadline error.
  cancel();
  err = v->Verify(ctx, e.reg.host() + "/app@sha256:" + std::string(64, 'b'), &r);
  EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled())) << err.String();
  // Lets the registry answer again before Env is torn down.
  e.reg.set_hang(false);
}

TEST(NewVerifierTest, SettingsErrors) {
  Env e;
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  // Each change breaks one setting of an otherwise valid configuration. A missing identity map and
  // an empty one give the same message, while an issuer without subjects is named in its own.
  const Case cases[] = {
      {[](Config& c) { c.AllowedIdentities.reset(); }, "sigstore configuration requires AllowedIdentities to be set"},
      {[](Config& c) { c.AllowedIdentities = std::make_shared<IdentityMap>(); },
       "sigstore configuration requires AllowedIdentities to be set"},
      {[](Config& c) {
         c.AllowedIdentities = std::make_shared<IdentityMap>(IdentityMap{{"https://x", {}}});
       },
       "sigstore configuration: issuer \"https://x\" must have at least one subject (use [\"*\"] to accept any "
       "subject)"},
      {[](Config& c) { c.RekorURL = "http://rekor.test"; },
       "sigstore configuration: \"http://rekor.test\" must use HTTPS"},
  };
  for (const auto& c : cases) {
    auto cfg = e.MakeConfig();
    c.change(cfg);
    std::unique_ptr<ImageVerifier> v;
    // The trusted-root function fails as well, so getting the settings error shows that the
    // settings are checked before the root is loaded. In the other order the message would be
    // about the root.
    auto err = NewVerifier(
        cfg, {}, [](auto*) { return xerrors::New("unused"); }, nullptr, &v);
    EXPECT_EQ(err.String(), c.want);
  }
  std::unique_ptr<ImageVerifier> v;
  auto err = NewVerifier(
      e.MakeConfig(), {}, [](auto*) { return xerrors::New("offline"); }, nullptr, &v);
  EXPECT_EQ(err.String(), "loading Sigstore trusted root: offline");
  ASSERT_FALSE(NewVerifier(
      e.MakeConfig(), {},
      [&](std::shared_ptr<const sigverify::TrustedRoot>* out) {
        // An empty trusted root is enough to construct a verifier, and so is a null metrics
        // pointer; this part only looks at the settings that result.
        auto r = std::make_shared<sigverify::TrustedRoot>();
        *out = r;
        return xerrors::Error();
      },
      nullptr, &v));
  auto* cv = dynamic_cast<CosignVerifier*>(v.get());
  ASSERT_NE(cv, nullptr);
  // The configuration names no log, so the default has to be filled in both in the kept
  // configuration and in the options handed to the checks.
  EXPECT_EQ(cv->config().RekorURL, kDefaultRekorURL);
  EXPECT_EQ(cv->check_options().rekor_url, kDefaultRekorURL);
  v->Close();
}

TEST(NewVerifierTest, PublicTrustedRootThroughTUF) {
  // Without a trusted-root function the verifier takes the trusted root
  // from the TUF repository its settings name.
  Env e;
  namespace tt = tuf::tuftest;
  tt::Key root_key = tt::NewKey(), online = tt::NewKey();
  tt::Repo repo;
  repo.Publish(online, 1, e.pki.TrustedRootJSON());
  Options o;
  o.registry.tls = e.reg.tls();
  o.default_keychain = false;
  o.tuf.repository_url = repo.url();
  o.tuf.tls = repo.tls();
  // The starting point of trust for TUF: a root signed by root_key, with online as the key that
  // the repository publishes with.
  o.tuf.initial_root = tt::Sign(tt::Repo::Root(1, {&root_key}, 1, online), {&root_key});
  // Keeps the test out of the default cache directory on the host. It also means that nothing is
  // stored between the two constructions, so the second one cannot fall back on an earlier
  // download.
  o.tuf.cache_dir.clear();
  auto d = e.images.PutImage("app", "v1", "tuf");
  e.images.SignLegacy("app", d, e.Leaf());
  auto cfg = e.MakeConfig();
  cfg.SkipProvenance = true;
  std::unique_ptr<ImageVerifier> v;
  // The null trusted-root function, with public_trusted_root left unset in the options, is what
  // selects TUF.
  ASSERT_FALSE(NewVerifierWithOptions(cfg, {}, nullptr, nullptr, o, &v));
  ImageVerificationResult r;
  auto err = v->Verify(xcontext::Context(), e.reg.host() + "/app@" + d, &r);
  EXPECT_FALSE(err) << err.String();
  v->Close();
  // An unreachable repository with nothing cached fails the construction.
  repo.Stop();
  err = NewVerifierWithOptions(cfg, {}, nullptr, nullptr, o, &v);
  ASSERT_TRUE(err);
  // rfind with position 0 looks only at the start of the text, so this checks for a prefix; what
  // follows it depends on the network error.
  EXPECT_EQ(err.Message().rfind("loading Sigstore trusted root: refreshing TUF metadata: ", 0), 0u) << err.Message();
}

TEST(GlobTest, Patterns) {
  struct Case {
    std::string glob, text;
    bool match;
  };
  // Besides the two wildcards, these cover characters that are special in a regular expression.
  // "a.c" and "a+c" must match only themselves, and the last pattern holds brackets, anchors and a
  // backslash that all need escaping.
  const Case cases[] = {
      {"https://github.com/org/*", "https://github.com/org/repo/.github/workflows/x.yml@refs/heads/main", true},
      {"https://github.com/org/*", "https://github.com/org", false},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a.c", "abc", false},
      {"a+c", "aac", false},
      {"a+c", "a+c", true},
      {"dev@example.com", "dev@example.com", true},
      {"dev@example.com", "xdev@example.com", false},
      {"(x)[y]{z}|^$\\", "(x)[y]{z}|^$\\", true},
  };
  for (const auto& c : cases) {
    RE2 re(GlobToRegexp(c.glob));
    ASSERT_TRUE(re.ok()) << c.glob;
    EXPECT_EQ(RE2::FullMatch(c.text, re), c.match) << c.glob << " vs " << c.text;
  }
  auto ids = BuildIdentities({{"https://issuer.test", {"a@b", "*@b"}}, {"https://*.test", {"c"}}});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].issuer_regexp, "^https://.*\\.test$");
  EXPECT_EQ(ids[0].subject, "c");
  EXPECT_EQ(ids[1].issuer, "https://issuer.test");
  EXPECT_EQ(ids[2].subject_regexp, "^.*@b$");
}

// The step functions replaced: the branches of the signature and
// provenance steps.
TEST(VerifierTest, StepOutcomes) {
  Env e;
  auto cfg = e.MakeConfig();
  // The steps that would use the registry are replaced below, so this reference only has to parse.
  const std::string image = "reg.test/app@sha256:" + std::string(64, 'c');
  struct Case {
    std::string name;
    // What the signature step returns. Only ErrNoSignaturesFound leads on to the bundle step;
    // another error ends the verification unchanged.
    xerrors::Error sig_err;
    // Whether the signature step reports a verified log bundle. A signature returned without one
    // is refused even though the step gave no error.
    bool sig_bundle;
    int sigs;
    xerrors::Error bundle_err;
    // When the bundle step reports provenance as well, the attestation steps are not needed: the
    // case that sets this succeeds although both of them would fail.
    bool bundle_provenance;
    xerrors::Error att_err;
    // The outcome of the fallback tried when no attestation is found the first way. If it fails
    // too, the message gives the first error with this one in brackets.
    xerrors::Error att_bundle_err;
    std::string want;  // message, or the sentinel's
  };
  auto other = xerrors::New("registry said no");
  const Case cases[] = {
      {"no signatures, bundle fails",
       sigverify::ErrNoSignaturesFound(),
       false,
       0,
       xerrors::New("bundle bad"),
       false,
       {},
       {},
       "image has no Sigstore signatures"},
      {"no signatures, bundle with provenance",
       sigverify::ErrNoSignaturesFound(),
       false,
       0,
       {},
       true,
       other,
       other,
       ""},
      {"no signatures, bundle without provenance, attestation bundle fails",
       sigverify::ErrNoSignaturesFound(),
       false,
       0,
       {},
       false,
       other,
       xerrors::New("no att bundle"),
       "provenance attestation verification failed for " + image.substr(0) +
           ": registry said no (OCI 1.1 bundle: no att bundle)"},
      {"other signature error passes unchanged", other, false, 0, {}, false, {}, {}, "registry said no"},
      {"no valid signatures", {}, true, 0, {}, false, {}, {}, "no valid signatures returned for " + image},
      {"unverified bundle", {}, false, 1, {}, false, {}, {}, "bundle signature verification failed for " + image},
      {"attestation identity mismatch",
       {},
       true,
       1,
       {},
       false,
       sigverify::ErrNoMatchingAttestations(),
       {},
       "identity mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases use the same image text, so a shared verifier would serve later ones from the
    // cache once a case had succeeded.
    auto v = e.Make(cfg);
    auto* cv = dynamic_cast<CosignVerifier*>(v.get());
    auto leaf = e.Leaf();
    // The replacements capture c and leaf by reference, which is sound because Verify runs them
    // within this same iteration.
    cv->verifySignaturesFn = [&](const xcontext::Context&, const oci::Reference&, const CheckOptions&,
                                 std::vector<sigverify::Signature>* out, bool* bv) {
      for (int i = 0; i < c.sigs; ++i) out->push_back({.base64_signature = "c2ln", .cert = leaf.cert});
      *bv = c.sig_bundle;
      return c.sig_err;
    };
    cv->verifyBundleFn = [&](const xcontext::Context&, const oci::Reference&, ImageVerificationResult* r, bool* p) {
      r->Subject = "from-bundle";
      *p = c.bundle_provenance;
      return c.bundle_err;
    };
    cv->verifyAttestationsFn = [&](const xcontext::Context&, const oci::Reference&, const CheckOptions&,
                                   std::vector<sigverify::Signature>* out, bool* bv) {
      // One empty attestation with its bundle marked as verified, so the step's result hangs on
      // att_err alone.
      out->push_back({});
      *bv = true;
      return c.att_err;
    };
    cv->verifyBundleAttestationFn = [&](const xcontext::Context&, const oci::Reference&) { return c.att_bundle_err; };
    ImageVerificationResult r;
    auto err = v->Verify(xcontext::Context(), image, &r);
    // The whole message is compared, and success is the empty string, so a case that should pass
    // shows its error text when it fails.
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

}  // namespace
}  // namespace kelto::sigstore::verifier
