// Fuzzes the parsers of outside input: bundles (and the verifier's first
// steps over whatever parses), trusted roots, registry manifests, log
// bundles, DSSE envelopes, statements, checkpoints, image references and
// the canonical JSON form of TUF metadata.
// The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/sigstore/oci/manifest.h"
#include "agent/internal/sigstore/oci/reference.h"
#include "agent/internal/sigstore/sigverify/legacy.h"
#include "agent/internal/sigstore/sigverify/tlog.h"
#include "agent/internal/sigstore/sigverify/verify.h"
#include "agent/internal/sigstore/tuf/tuf.h"
#include "common/clock/fake.h"

namespace oci = kelto::sigstore::oci;
namespace sigverify = kelto::sigstore::sigverify;
namespace tuf = kelto::sigstore::tuf;

namespace {
// Runs repeat only with a time that stands still.
kelto::clock::Clock FixedClock() {
  static const kelto::clock::Clock clk(std::make_shared<kelto::clock::FakeBackend>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
  return clk;
}
}  // namespace

// Discards the parsers' results and returns 0 throughout, so a problem shows only as a crash, a
// hang or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The selector byte is not part of the parsed text; an input of one byte gives the parser empty
  // text.
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 13 selects case 4. Changing the divisor remaps a saved corpus: with 10, the
  // same byte would select case 3.
  switch (data[0] % 9) {
    case 0: {
      sigverify::Bundle b;
      // A false error means success, so the steps below run only on bundles that parsed.
      if (!sigverify::ParseBundle(in, &b)) {
        // Built once and shared by later runs; it is default-constructed and filled with no trust
        // material.
        static const auto root = std::make_shared<sigverify::TrustedRoot>();
        std::shared_ptr<const sigverify::BundleVerifier> v;
        sigverify::BundleVerifier::New(root, {.clock = FixedClock()}, &v);
        sigverify::Outcome o;
        (void)v->Verify(b, {"sha256", std::string(32, 'a')}, {}, &o);
        // Calls the entry check directly, so it runs whatever Verify returned.
        for (const auto& e : b.tlog_entries) {
          (void)sigverify::CheckEntryBody(e, {"sig", nullptr, std::string(32, 'a'), std::nullopt});
        }
      }
      break;
    }
    case 1: {
      sigverify::TrustedRoot r;
      (void)sigverify::ParseTrustedRoot(in, &r);
      break;
    }
    case 2: {
      oci::Manifest m;
      (void)oci::ParseManifest(in, "", &m);
      break;
    }
    case 3: {
      sigverify::RekorBundle rb;
      (void)sigverify::ParseRekorBundle(in, &rb);
      break;
    }
    case 4: {
      sigverify::DSSEEnvelope env;
      (void)sigverify::ParseDSSEEnvelope(in, &env);
      // Gets the raw input and not the envelope's payload, so the statement parser is reached even
      // when the input is no envelope.
      sigverify::Statement st;
      (void)sigverify::ParseStatement(in, &st);
      break;
    }
    case 5: {
      sigverify::TransparencyLog log;
      // VerifySignature returns false for a null key.
      log.key = nullptr;
      (void)sigverify::VerifyCheckpoint(log, in, 5, std::string(32, 'r'));
      break;
    }
    case 6: {
      oci::Reference ref;
      (void)oci::ParseReference(in, &ref);
      break;
    }
    case 7: {
      (void)sigverify::CheckBody(in, {"sig", nullptr, std::string(32, 'a'), std::string(32, 'b')});
      break;
    }
    case 8: {
      bool ok = true;
      (void)tuf::CanonicalJSON(std::string(in), &ok);
      break;
    }
  }
  return 0;
}
