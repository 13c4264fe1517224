/*
 * Exercises trusted-root parsing, text decoding, log proofs, identity policies and whole-bundle
 * verification with material made by a test PKI. Many negative cases take valid material and
 * change one thing, so a failure can be traced to that change. A PKI object keeps its log between
 * calls: each Integrate adds a leaf and grows the tree, so proofs depend on the calls made before
 * them. Results of type xerrors::Error are true on failure, while VerifyInclusion, the decoders
 * and Matches return plain bools that are true on success.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigstoretest/pki.h"
#include "agent/internal/sigstore/sigverify/bundle.h"
#include "agent/internal/sigstore/sigverify/certs.h"
#include "agent/internal/sigstore/sigverify/tlog.h"
#include "agent/internal/sigstore/sigverify/trustedroot.h"
#include "agent/internal/sigstore/sigverify/verify.h"

namespace kelto::sigstore::sigverify {
namespace {

using json = nlohmann::json;
using sigstoretest::LeafOptions;
using sigstoretest::PKI;
using sigstoretest::UnixNow;

// Uses EXPECT because gtest's fatal assertions can only return from void functions. After a parse
// failure the test is marked failed, but the caller still gets the root object.
std::shared_ptr<const TrustedRoot> LoadRoot(const PKI& pki) {
  auto root = std::make_shared<TrustedRoot>();
  auto err = ParseTrustedRoot(pki.TrustedRootJSON(), root.get());
  EXPECT_FALSE(err) << err.String();
  return root;
}

// Builds one policy per identity, in the given order. A failed Build marks the test as failed
// without ending the loop.
IdentityPolicies Policies(std::vector<Identity> ids) {
  IdentityPolicies out;
  for (const auto& id : ids) {
    std::shared_ptr<const IdentityPolicy> p;
    EXPECT_FALSE(IdentityPolicy::Build(id, &p));
    out.push_back(p);
  }
  return out;
}

TEST(TrustedRootTest, ParsesAndRejects) {
  PKI pki;
  auto root = LoadRoot(pki);
  ASSERT_EQ(root->tlogs.size(), 1u);
  EXPECT_EQ(root->tlogs[0].key_id, pki.log_id());
  EXPECT_EQ(root->certificate_authorities[0].chain.size(), 2u);
  EXPECT_EQ(root->ctlogs.size(), 1u);
  // The generated log key has no end of validity. Dropping validFor altogether, as a case below
  // does, is an error instead.
  EXPECT_FALSE(root->tlogs[0].valid_for.end);

  const std::string good = pki.TrustedRootJSON();
  // Each function plants one defect. "AAAA" is valid base64 for three zero bytes, so it has to be
  // refused as a key, while "!!" already fails to decode.
  std::vector<std::function<void(json&)>> breaks = {
      [](json& j) { j["mediaType"] = "application/other"; },
      [](json& j) { j["tlogs"][0]["publicKey"]["rawBytes"] = "AAAA"; },
      [](json& j) { j["tlogs"][0]["publicKey"].erase("validFor"); },
      [](json& j) { j["tlogs"][0]["publicKey"]["validFor"]["start"] = "yesterday"; },
      [](json& j) { j["certificateAuthorities"][0]["certChain"]["certificates"] = json::array(); },
      [](json& j) { j["certificateAuthorities"][0]["certChain"]["certificates"][0]["rawBytes"] = "!!"; },
      [](json& j) { j["ctlogs"] = "x"; },
  };
  for (size_t i = 0; i < breaks.size(); ++i) {
    // Starting from a fresh copy keeps the defects from piling up, since an earlier one would hide
    // whether the current one is caught.
    json j = json::parse(good);
    breaks[i](j);
    TrustedRoot r;
    EXPECT_TRUE(ParseTrustedRoot(j.dump(), &r)) << i;
  }
}

TEST(EncodingTest, RFC3339AndBase64) {
  int64_t t = 0;
  ASSERT_TRUE(ParseRFC3339("2021-01-12T11:53:27.000Z", &t));
  EXPECT_EQ(t, 1610452407);
  // The offset is subtracted: 12:53:27 at +01:00 is 11:53:27 UTC, hence the same 1610452407.
  ASSERT_TRUE(ParseRFC3339("2021-01-12T12:53:27+01:00", &t));
  EXPECT_EQ(t, 1610452407);
  EXPECT_FALSE(ParseRFC3339("2021-13-12T11:53:27Z", &t));
  EXPECT_FALSE(ParseRFC3339("2021-01-12 11:53:27Z", &t));
  std::string out;
  EXPECT_TRUE(Base64Decode("aGk=", &out));
  EXPECT_EQ(out, "hi");
  // Missing padding is accepted, unlike stray bits or a foreign alphabet below.
  EXPECT_TRUE(Base64Decode("aGk", &out));
  // The last character carries two spare bits. For "k" (100100) they are zero, for "l" (100101)
  // they are not; ignoring them would give "hi" two spellings.
  EXPECT_FALSE(Base64Decode("aGl=", &out)) << "non-zero trailing bits";
  // A single character holds six bits, too few for one byte.
  EXPECT_FALSE(Base64Decode("a", &out));
  // "-" and "_" belong to the URL-safe alphabet, which this decoder refuses.
  EXPECT_FALSE(Base64Decode("a-b_", &out));
}

TEST(TlogTest, InclusionProofsOfEveryShape) {
  // Trees of sizes 6 to 17, each proving its newest leaf: the proofs the test log
  // makes verify, and a proof with one bit flipped or a wrong index does
  // not.
  PKI pki;
  TrustedRoot root;
  ASSERT_FALSE(ParseTrustedRoot(pki.TrustedRootJSON(), &root));
  for (int i = 0; i < 12; ++i) {
    // The counter makes each body, and so each leaf hash, different.
    auto le = pki.Integrate(R"({"apiVersion":"0.0.1","kind":"hashedrekord","n":)" + std::to_string(i) + "}", 1000);
    const auto& p = *le.entry.inclusion_proof;
    ASSERT_FALSE(VerifyInclusionProof(root.tlogs[0], le.entry)) << i;
    EXPECT_FALSE(VerifySET(root.tlogs[0], le.entry)) << i;
    auto leaf = LeafHash(le.entry.canonicalized_body);
    // The leaf is the newest, so index + 1 equals the tree size and fails the range check before
    // any hashing: 6 in a tree of 6.
    EXPECT_FALSE(VerifyInclusion(p.log_index + 1, p.tree_size, leaf, p.hashes, p.root_hash));
    // A larger size changes the expected path. Leaf 16 of 17 has a one-hash proof; checked against
    // size 18, sn ends at 8 instead of 0.
    EXPECT_FALSE(VerifyInclusion(p.log_index, p.tree_size + 1, leaf, p.hashes, p.root_hash));
    // Damaging each hash in turn shows that every element of the proof affects the result.
    for (size_t h = 0; h < p.hashes.size(); ++h) {
      auto bad = p.hashes;
      bad[h][3] ^= 1;
      EXPECT_FALSE(VerifyInclusion(p.log_index, p.tree_size, leaf, bad, p.root_hash));
    }
    auto e = le.entry;
    // The time is part of the signed payload, so a shift of one second is enough to break the
    // signature.
    e.integrated_time += 1;
    EXPECT_TRUE(VerifySET(root.tlogs[0], e));
    // Restores the entry first, so that the checkpoint is the one thing that differs.
    e = le.entry;
    e.inclusion_proof->checkpoint[2] ^= 1;
    EXPECT_TRUE(VerifyInclusionProof(root.tlogs[0], e)) << "checkpoint text changed";
  }
}

TEST(IdentityTest, GlobsAndExact) {
  struct Case {
    Identity id;
    std::string issuer, subject;
    bool match;
  };
  // An identity lists issuer, issuer pattern, subject and subject pattern, with unused forms left
  // empty. The misses are close to the hits: "orgx" lacks the slash that the pattern wants after
  // "org", and "x.tester" runs past the anchored ".test".
  const Case cases[] = {
      {{"https://issuer.test", "", "", "^https://github\\.com/org/.*$"},
       "https://issuer.test",
       "https://github.com/org/a/b.yml@x",
       true},
      {{"https://issuer.test", "", "", "^https://github\\.com/org/.*$"},
       "https://issuer.test",
       "https://github.com/orgx",
       false},
      {{"https://issuer.test", "", "dev@example.com", ""}, "https://issuer.test", "dev@example.com", true},
      {{"https://issuer.test", "", "dev@example.com", ""}, "https://issuer.test", "dev@example.comx", false},
      {{"", "^https://.*\\.test$", "a", ""}, "https://x.test", "a", true},
      {{"", "^https://.*\\.test$", "a", ""}, "https://x.tester", "a", false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const IdentityPolicy> p;
    ASSERT_FALSE(IdentityPolicy::Build(c.id, &p));
    EXPECT_EQ(p->Matches(c.issuer, c.subject), c.match) << c.subject;
  }
  std::shared_ptr<const IdentityPolicy> p;
  // An exact issuer together with an issuer pattern is refused when the policy is built.
  EXPECT_TRUE(IdentityPolicy::Build({"a", "b", "s", ""}, &p));
  // An unclosed group is not a valid regular expression, so it fails here and not at match time.
  EXPECT_TRUE(IdentityPolicy::Build({"a", "", "", "("}, &p));
}

// One bundle scenario: a certificate, a log entry and the bundle text, with
// a hook to break any of them.
struct Scenario {
  std::string name;
  int minor = 3;
  // True signs an envelope around a statement; false signs the artifact digest directly and logs a
  // hashedrekord body.
  bool dsse = true;
  // Replaced by the table's base options when its email is empty, so a case that changes the leaf
  // must start from a copy of base.
  LeafOptions leaf;
  int64_t integrated_offset = -3300;  // from now; inside the default leaf's ten minutes
  // Runs on the finished bundle JSON, after signing and logging, so nothing is signed again to
  // match the edit.
  std::function<void(json&)> tamper;
  std::string identity_subject = "dev@example.com";
  std::string want_error;  // empty: verifies
  // Checked in both directions: when false, a failing case must not report ErrIdentityNotAllowed.
  bool identity_error = false;
  // Serves as the threshold for log entries and for integrated times alike; 0 lets a bundle
  // without an entry pass.
  int tlog_threshold = 1;
  // False leaves the entry out of the bundle, though the log still receives it.
  bool with_entry = true;
};

TEST(BundleVerifierTest, Table) {
  PKI pki;
  auto root = LoadRoot(pki);
  const std::string artifact = SHA256("image manifest");
  LeafOptions base;
  base.email = "dev@example.com";
  // Read once, so the offsets of all cases count from the same moment.
  const int64_t now = UnixNow();

  std::vector<Scenario> cases = {
      {.name = "dsse v0.3"},
      {.name = "dsse v0.2", .minor = 2},
      {.name = "message signature v0.1", .minor = 1, .dsse = false},
      {.name = "message signature v0.3", .dsse = false},
      {.name = "tampered envelope signature",
       .tamper =
           [](json& j) {
             std::string s;
             Base64Decode(j["dsseEnvelope"]["signatures"][0]["sig"].get<std::string>(), &s);
             // Flipping a bit of the decoded bytes keeps the base64 valid. The log entry still
             // records the original signature, so the expected text also requires this error to be
             // reported ahead of a body mismatch.
             s[10] ^= 1;
             j["dsseEnvelope"]["signatures"][0]["sig"] = Base64Encode(s);
           },
       .want_error = "envelope signature does not verify"},
      {.name = "tampered message signature",
       .dsse = false,
       .tamper =
           [](json& j) {
             std::string s;
             Base64Decode(j["messageSignature"]["signature"].get<std::string>(), &s);
             s[10] ^= 1;
             j["messageSignature"]["signature"] = Base64Encode(s);
           },
       .want_error = "bundle signature does not verify"},
      {.name = "missing SCT",
       .leaf =
           [&] {
             auto l = base;
             l.sct = LeafOptions::SCT::kNone;
             return l;
           }(),
       .want_error = "0 valid signed certificate timestamps"},
      {.name = "SCT from an unknown log",
       .leaf =
           [&] {
             auto l = base;
             // A timestamp that is present but made with the wrong key counts for as little as
             // none at all, hence the same error.
             l.sct = LeafOptions::SCT::kWrongKey;
             return l;
           }(),
       .want_error = "0 valid signed certificate timestamps"},
      {.name = "certificate expired at integrated time",
       .integrated_offset = -60,
       .want_error = "certificate has expired"},
      {.name = "bad SET",
       .tamper =
           [](json& j) {
             std::string s;
             auto& e = j["verificationMaterial"]["tlogEntries"][0];
             Base64Decode(e["inclusionPromise"]["signedEntryTimestamp"].get<std::string>(), &s);
             s[12] ^= 1;
             e["inclusionPromise"]["signedEntryTimestamp"] = Base64Encode(s);
           },
       .want_error = "signed entry timestamp does not verify"},
      {.name = "integrated time moved",
       .tamper =
           [](json& j) {
             auto& e = j["verificationMaterial"]["tlogEntries"][0];
             // The field is a JSON string, so the number makes a round trip through text. 100
             // seconds earlier is still within the certificate's validity, which leaves the signed
             // timestamp to expose the change.
             e["integratedTime"] = std::to_string(std::stoll(e["integratedTime"].get<std::string>()) - 100);
           },
       .want_error = "signed entry timestamp does not verify"},
      {.name = "bad inclusion proof",
       .tamper =
           [](json& j) {
             // Needs a proof with at least one hash, which a tree of a single leaf would not have.
             auto& h = j["verificationMaterial"]["tlogEntries"][0]["inclusionProof"]["hashes"][0];
             std::string s;
             Base64Decode(h.get<std::string>(), &s);
             s[0] ^= 1;
             h = Base64Encode(s);
           },
       .want_error = "inclusion proof does not lead to the root hash"},
      {.name = "v0.2 without inclusion proof",
       .minor = 2,
       .tamper = [](json& j) { j["verificationMaterial"]["tlogEntries"][0].erase("inclusionProof"); },
       .want_error = "no inclusion proof"},
      {.name = "no log entry", .want_error = "0 verified entries", .with_entry = false},
      {.name = "no log entry, log skipped",
       .leaf =
           [&] {
             auto l = base;
             // Without a log time the certificate is checked against the present, and the default
             // leaf ran out 50 minutes ago. This one began a minute ago.
             l.not_before = now - 60;
             return l;
           }(),
       .tlog_threshold = 0,
       .with_entry = false},
      {.name = "log skipped checks the certificate now",
       .want_error = "certificate has expired",
       .tlog_threshold = 0,
       .with_entry = false},
      {.name = "log entry of another signature",
       .dsse = false,
       .tamper =
           [&](json& j) {
             // A genuine entry of the same log, for a signature over other bytes.
             auto other = pki.IssueLeaf(base);
             auto osig = sigstoretest::SignDigest(other.key.get(), SHA256("other artifact"));
             auto ole = pki.Integrate(PKI::HashedRekordBody(SHA256("other artifact"), osig, other.pem), now - 3300);
             auto oj = json::parse(PKI::BundleJSON(3, other, &ole, "", SHA256("other artifact"), osig));
             // Moves the whole entry, so its timestamp, proof and checkpoint still verify and the
             // body has to give it away. CheckBody compares the artifact digest before the
             // signature and certificate, which decides the expected error.
             j["verificationMaterial"]["tlogEntries"] = oj["verificationMaterial"]["tlogEntries"];
           },
       .want_error = "entry records another artifact digest"},
      {.name = "wrong identity",
       .identity_subject = "other@example.com",
       .want_error = "certificate identity",
       .identity_error = true},
      {.name = "unknown media type",
       .tamper = [](json& j) { j["mediaType"] = "application/vnd.dev.sigstore.bundle.v9+json"; },
       .want_error = "unsupported bundle media type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeafOptions lo = c.leaf.email.empty() ? base : c.leaf;
    // With ten minutes of validity the leaf ends at now - 3000. The default offset of -3300 falls
    // inside that span, and -60 falls well after it.
    if (lo.not_before == 0) lo.not_before = now - 3600;
    auto leaf = pki.IssueLeaf(lo);
    std::string env, body, sig;
    if (c.dsse) {
      std::string payload;
      // Also hands back the payload and the signature, because the log body built next has to
      // record the same ones.
      env = sigstoretest::SignedStatement(leaf.key.get(), std::string(kSigningPredicateType), HexEncode(artifact),
                                          &payload, &sig);
      body = PKI::DSSEBody(env, payload, sig, leaf.pem);
    } else {
      sig = sigstoretest::SignDigest(leaf.key.get(), artifact);
      body = PKI::HashedRekordBody(artifact, sig, leaf.pem);
    }
    auto le = pki.Integrate(body, now + c.integrated_offset);
    json j = json::parse(PKI::BundleJSON(c.minor, leaf, c.with_entry ? &le : nullptr, env, artifact, sig));
    if (c.tamper) c.tamper(j);
    Bundle b;
    // Parsing and verification share err, so a case names the expected text without saying which
    // stage refuses the bundle.
    auto err = ParseBundle(j.dump(), &b);
    if (!err) {
      std::shared_ptr<const BundleVerifier> v;
      ASSERT_FALSE(BundleVerifier::New(
          root, {.tlog_threshold = c.tlog_threshold, .integrated_time_threshold = c.tlog_threshold}, &v));
      Outcome o;
      err = v->Verify(b, {"sha256", artifact}, Policies({{"https://issuer.test", "", c.identity_subject, ""}}), &o);
      if (!err) {
        ASSERT_TRUE(o.certificate);
        EXPECT_EQ(o.certificate->subject_alternative_name, "dev@example.com");
        EXPECT_EQ(o.certificate->issuer, "https://issuer.test");
        EXPECT_EQ(o.statement.has_value(), c.dsse);
        if (c.dsse) {
          EXPECT_EQ(o.statement->predicate_type, kSigningPredicateType);
        }
        // The same bundle for another artifact never passes.
        EXPECT_TRUE(v->Verify(b, {"sha256", SHA256("other")}, {}, &o));
      }
    }
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.String();
    } else {
      // ASSERT leaves the whole test, so a case that wrongly verifies also keeps the later cases
      // from running.
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.want_error), std::string::npos) << err.Message();
      EXPECT_EQ(xerrors::Is(err, ErrIdentityNotAllowed()), c.identity_error) << err.Message();
    }
  }
}

TEST(TlogTest, BodyBinding) {
  PKI pki;
  auto leaf = pki.IssueLeaf({.email = "a@b"});
  // Has the same email as the first leaf, so the mismatch must be found in the certificate itself
  // and not in the identity.
  auto other = pki.IssueLeaf({.email = "a@b"});
  const std::string digest = SHA256("x");
  const std::string sig = sigstoretest::SignDigest(leaf.key.get(), digest);
  const std::string body = PKI::HashedRekordBody(digest, sig, leaf.pem);
  // Holds a borrowed certificate pointer; leaf must outlive this binding and its copies.
  BodyBinding good{sig, leaf.cert.get(), digest, std::nullopt};
  EXPECT_FALSE(CheckBody(body, good));
  auto b = good;
  b.artifact_hash = SHA256("y");
  EXPECT_TRUE(CheckBody(body, b));
  b = good;
  b.cert = other.cert.get();
  EXPECT_TRUE(CheckBody(body, b));
  b = good;
  b.signature[5] ^= 1;
  EXPECT_TRUE(CheckBody(body, b));
  b = good;
  // The digest is the right one but is now expected as a payload hash, so the entry's kind alone
  // must cause the refusal.
  b.artifact_hash.reset();
  b.payload_hash = digest;
  EXPECT_TRUE(CheckBody(body, b)) << "a blob entry never stands for an envelope";
  // Refused for its kind, before any recorded value is compared.
  EXPECT_TRUE(CheckBody(R"({"apiVersion":"0.0.1","kind":"rekord"})", good));
}

}  // namespace
}  // namespace kelto::sigstore::sigverify
