/*
 * Exercises the verifier with throwaway CAs and server certificates, covering a change of roots
 * between handshakes and the exact text of failures. Roots acts as a rewritable roots file: its
 * getter hands out the current text or error and counts the reads. VerifierTestPeer uses its
 * friend access to build states that NewVerifier would not return.
 */
#include "agent/internal/dynamictlsverifier/verifier.h"

#include <mutex>

#include <gtest/gtest.h>

#include "common/pemutil/pem.h"
#include "tests/centralservice/testca.h"

namespace kelto::dynamictlsverifier {

// Builds a verifier that never read its roots.
struct VerifierTestPeer {
  // Skips the first read that NewVerifier makes, so even a getter that fails can be paired with a
  // verifier.
  static std::shared_ptr<Verifier> Unloaded(RootsGetter g) {
    return std::shared_ptr<Verifier>(new Verifier(std::move(g)));
  }
  // Roots bytes stored without their pool: a state only a broken refresh
  // could leave.
  static std::shared_ptr<Verifier> BytesWithoutPool(std::string pem) {
    auto v = Unloaded([pem](std::string* out) {
      *out = pem;
      return xerrors::Error();
    });
    // These bytes equal what the getter returns, so maybeRefreshPool takes its early return and no
    // pool is built.
    v->current_roots_pem_.store(std::make_shared<const std::string>(pem));
    return v;
  }
};

namespace {

using centralservice::TestCA;

TestCA MakeCA() {
  TestCA ca;
  EXPECT_TRUE(centralservice::MakeTestCA({"central.test"}, &ca).ok());
  return ca;
}

pemutil::CertPtr Cert(const std::string& pem) {
  pemutil::CertPtr c;
  EXPECT_FALSE(pemutil::ParseCertificate(pem, &c));
  return c;
}

// A roots file that the test rewrites or breaks.
struct Roots {
  std::mutex mu;
  std::string pem;
  xerrors::Error err;
  int reads = 0;
  // The getter holds a pointer to this object, so a Roots must outlive the verifiers that use it.
  // A read that returns the error is counted too.
  RootsGetter Getter() {
    return [this](std::string* out) {
      std::lock_guard l(mu);
      ++reads;
      if (err) return err;
      *out = pem;
      return xerrors::Error();
    };
  }
  // Leaving out e clears an earlier error, which is how the test makes the file readable again.
  void Set(std::string p, xerrors::Error e = {}) {
    std::lock_guard l(mu);
    pem = std::move(p);
    err = std::move(e);
  }
};

TEST(VerifierTest, ChecksChainAndNameAgainstTheRootsOfEachHandshake) {
  const TestCA a = MakeCA();
  const TestCA b = MakeCA();
  Roots roots;
  roots.Set(a.ca_cert_pem);
  std::shared_ptr<Verifier> v;
  ASSERT_FALSE(Verifier::NewVerifier(roots.Getter(), &v));

  const ConnectionState server_a{"localhost", {Cert(a.server_cert_pem)}};
  const ConnectionState server_b{"localhost", {Cert(b.server_cert_pem)}};
  EXPECT_FALSE(v->VerifyConnection(server_a));
  // The same certificate must pass under each of these names; the two addresses go through the
  // IPv4 and IPv6 halves of the address test.
  EXPECT_FALSE(v->VerifyConnection({"central.test", {Cert(a.server_cert_pem)}}));
  EXPECT_FALSE(v->VerifyConnection({"127.0.0.1", {Cert(a.server_cert_pem)}}));
  EXPECT_FALSE(v->VerifyConnection({"::1", {Cert(a.server_cert_pem)}}));

  // The roots file is rewritten with the other CA: the next handshake uses it.
  roots.Set(b.ca_cert_pem);
  EXPECT_FALSE(v->VerifyConnection(server_b));
  // The pool is rebuilt from the new text, not added to, so the first CA is no longer trusted.
  EXPECT_TRUE(v->VerifyConnection(server_a));

  // An unreadable file fails handshakes; once readable again they pass.
  roots.Set("", xerrors::New("open roots: permission denied"));
  xerrors::Error err = v->VerifyConnection(server_b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to reload CA roots: open roots: permission denied");
  // The bytes match those loaded before the failure, so the kept pool serves again without a
  // rebuild.
  roots.Set(b.ca_cert_pem);
  EXPECT_FALSE(v->VerifyConnection(server_b));
  // The same bytes are not parsed again, but every handshake reads them.
  const int before = roots.reads;
  EXPECT_FALSE(v->VerifyConnection(server_b));
  EXPECT_EQ(roots.reads, before + 1);
}

TEST(VerifierTest, Errors) {
  const TestCA a = MakeCA();
  const TestCA other = MakeCA();
  const auto leaf = Cert(a.server_cert_pem);
  auto fixed = [](std::string pem) {
    return [pem](std::string* out) {
      *out = pem;
      return xerrors::Error();
    };
  };
  struct Case {
    const char* name;
    std::shared_ptr<Verifier> verifier;  // null: made by NewVerifier from getter
    RootsGetter getter;
    ConnectionState state;
    const char* want;
  };
  // The first two cases fail inside NewVerifier, so their empty state is never looked at. The
  // later ones reach VerifyConnection, and each is wrong in one respect, such as a trusted chain
  // with another name.
  const Case cases[] = {
      {"getter fails at construction",
       nullptr,
       [](std::string*) { return xerrors::New("no such file"); },
       {},
       "failed to update CA pool: no such file"},
      {"roots that are not certificates",
       nullptr,
       fixed("not pem"),
       {},
       "failed to update CA pool: failed to parse root certificates: no PEM blocks"},
      {"pool never loaded",
       VerifierTestPeer::Unloaded([](std::string*) { return xerrors::New("gone"); }),
       nullptr,
       {"localhost", {leaf}},
       "failed to reload CA roots: gone"},
      {"no pool",
       VerifierTestPeer::BytesWithoutPool(a.ca_cert_pem),
       nullptr,
       {"localhost", {leaf}},
       "no root CA pool configured"},
      {"no peer certificates",
       nullptr,
       fixed(a.ca_cert_pem),
       {"localhost", {}},
       "no peer certificates presented by server"},
      {"other name",
       nullptr,
       fixed(a.ca_cert_pem),
       {"example.com", {leaf}},
       "certificate verification failed: hostname mismatch"},
      {"other address",
       nullptr,
       fixed(a.ca_cert_pem),
       {"10.0.0.1", {leaf}},
       "certificate verification failed: IP address mismatch"},
      {"no server name",
       nullptr,
       fixed(a.ca_cert_pem),
       {"", {leaf}},
       "certificate verification failed: no server name to verify the certificate for"},
      {"untrusted issuer",
       nullptr,
       fixed(other.ca_cert_pem),
       {"localhost", {leaf}},
       "certificate verification failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Verifier> v = c.verifier;
    xerrors::Error err;
    if (!v) err = Verifier::NewVerifier(c.getter, &v);
    // Skipped when construction failed, since v is then still null.
    if (!err) err = v->VerifyConnection(c.state);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace kelto::dynamictlsverifier
