// The bundles the private PKI makes are checked by an outside verifier (the
// public JavaScript one, installed with `npm ci --prefix tests/sigstore-js`),
// so that the fixtures are not shaped by our own reading of the formats;
// our verifier must agree with it on every case.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigstoretest/pki.h"
#include "agent/internal/sigstore/sigverify/verify.h"
#include "tests/testutil/tempdir.h"

namespace kelto::sigstore::sigstoretest {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kToolDir = std::string(KELTO_SOURCE_DIR) + "/tests/sigstore-js";

// Runs the command through the shell and collects its output, with stderr merged in so that a
// failed check can print it. Arguments are wrapped in single quotes and must not contain one
// themselves. The status is the exit code, or -1 when the process did not exit normally.
std::string RunTool(const std::vector<std::string>& args, int* status) {
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  FILE* p = popen((cmd + "2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The stream is flushed and closed on return, so the tool started afterwards reads the complete
// file.
void Write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

TEST(IndependentCheckTest, BundlesAgreeWithTheJavaScriptVerifier) {
  // Fails instead of skipping, so a setup without the tool cannot pass as if the comparison had
  // run.
  if (!fs::exists(kToolDir + "/node_modules/@sigstore/verify")) {
    GTEST_FAIL() << "tests/sigstore-js has no node_modules: run scripts/install-test-tools";
  }
  PKI pki;
  const testutil::TempDir tmp("kelto-sigjs");
  const std::string& dir = tmp.path();
  // Both verifiers get their trust from the same PKI: the tool reads this file, ours parses the
  // same JSON below.
  Write(dir + "/root.json", pki.TrustedRootJSON());
  sigverify::TrustedRoot parsed;
  ASSERT_FALSE(sigverify::ParseTrustedRoot(pki.TrustedRootJSON(), &parsed));
  auto root = std::make_shared<sigverify::TrustedRoot>(std::move(parsed));
  std::shared_ptr<const sigverify::BundleVerifier> ours;
  ASSERT_FALSE(sigverify::BundleVerifier::New(root, {}, &ours));

  const std::string artifact = "{\"schemaVersion\":2,\"layers\":[]}";
  // These are the raw hash bytes; the statement further down needs them in hex.
  const std::string digest = sigverify::SHA256(artifact);
  Write(dir + "/artifact", artifact);

  struct Case {
    std::string name;
    int minor;
    bool dsse;
    std::function<void(json&)> tamper;
    bool want_ok;
  };
  // Decodes before changing a bit, so the field stays valid Base64 of the same length and the
  // damage is in the bytes it carries. For a 32-byte hash, byte 16 changes.
  auto flip = [](json& field) {
    std::string raw;
    sigverify::Base64Decode(field.get<std::string>(), &raw);
    raw[raw.size() / 2] ^= 1;
    field = sigverify::Base64Encode(raw);
  };
  // The untouched cases show that both verifiers accept each layout; the others damage one field
  // each. The bad proof case needs at least one hash in the inclusion proof, which a log with a
  // single entry would not have.
  const std::vector<Case> cases = {
      {"v0.1 message signature", 1, false, nullptr, true},
      {"v0.2 message signature", 2, false, nullptr, true},
      {"v0.3 message signature", 3, false, nullptr, true},
      {"v0.1 envelope", 1, true, nullptr, true},
      {"v0.3 envelope", 3, true, nullptr, true},
      {"v0.3 envelope, bad SET", 3, true,
       [&](json& j) { flip(j["verificationMaterial"]["tlogEntries"][0]["inclusionPromise"]["signedEntryTimestamp"]); },
       false},
      {"v0.3 envelope, bad proof", 3, true,
       [&](json& j) { flip(j["verificationMaterial"]["tlogEntries"][0]["inclusionProof"]["hashes"][0]); }, false},
      {"v0.3 envelope, bad signature", 3, true, [&](json& j) { flip(j["dsseEnvelope"]["signatures"][0]["sig"]); },
       false},
      {"v0.3 message, bad signature", 3, false, [&](json& j) { flip(j["messageSignature"]["signature"]); }, false},
  };
  LeafOptions lo;
  lo.email = "dev@example.com";
  // Each case gets its own leaf, signature and log entry, so damage done in one does not reach the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = pki.IssueLeaf(lo);
    std::string env, sig, body;
    // An envelope signs a statement that names the digest in hex, while a message signature covers
    // the digest itself and leaves env empty.
    if (c.dsse) {
      std::string payload;
      env = SignedStatement(leaf.key.get(), std::string(sigverify::kSigningPredicateType), sigverify::HexEncode(digest),
                            &payload, &sig);
      body = PKI::DSSEBody(env, payload, sig, leaf.pem);
    } else {
      sig = SignDigest(leaf.key.get(), digest);
      body = PKI::HashedRekordBody(digest, sig, leaf.pem);
    }
    auto le = pki.Integrate(body, UnixNow() - 3300);
    json j = json::parse(PKI::BundleJSON(c.minor, leaf, &le, env, digest, sig));
    // Applied to the finished JSON, after signing and logging, so the log entry still describes
    // the undamaged content.
    if (c.tamper) c.tamper(j);
    Write(dir + "/bundle.json", j.dump());
    int status = 0;
    // An envelope carries its own payload, so "-" takes the place of the artifact path. Exit
    // status 0 means the tool accepted the bundle.
    auto out = RunTool({"node", kToolDir + "/verify.mjs", dir + "/root.json", dir + "/bundle.json",
                        c.dsse ? "-" : dir + "/artifact", "dev@example.com", "https://issuer.test"},
                       &status);
    EXPECT_EQ(status == 0, c.want_ok) << out;

    sigverify::Bundle b;
    sigverify::Outcome o;
    // Takes the same JSON the tool read. An error from parsing counts as a rejection just like one
    // from Verify.
    auto err = sigverify::ParseBundle(j.dump(), &b);
    if (!err) err = ours->Verify(b, {"sha256", digest}, {}, &o);
    EXPECT_EQ(!err, c.want_ok) << err.String();
  }
}

}  // namespace
}  // namespace kelto::sigstore::sigstoretest
