// The records the credential streams hand to the workload endpoints, and the
// collaborators of the X.509-SVID and WIT-SVID streams: minters, the key type
// provider and the credential store.
//
// Every stream sends a new record value with each update; a record is never
// changed after it was sent. Bundle sets are shared, immutable values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/attestor/attestor.h"
#include "common/spiffe/bundle.h"
#include "common/spiffe/id.h"
#include "common/spiffe/jwk.h"
#include "common/spiffe/svid.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::credrecords {

using TimePoint = std::chrono::system_clock::time_point;

// ---- update records ----

struct X509SVIDUpdate {
  spiffe::X509SVID X509SVID;
  // The X.509 bundles of every trust domain the agent knows; may be null.
  std::shared_ptr<const spiffe::X509BundleSet> X509Bundles;
  // The private key in PKCS#8 DER when the stream keeps it encoded; then
  // X509SVID.PrivateKey is null. A stream holds its key for as long as its
  // workload runs, a parsed key costs several times its encoding, and the
  // endpoints send it encoded.
  std::shared_ptr<const std::string> PrivateKeyDER;
};

// The PKCS#8 DER of key, in a string that is wiped when its last holder
// lets go.
xerrors::Error EncodePrivateKey(const evp_pkey_st* key, std::shared_ptr<const std::string>* out);
// The update's private key parsed: X509SVID.PrivateKey, else PrivateKeyDER
// parsed; null when it has neither.
xerrors::Error ParsedPrivateKey(const X509SVIDUpdate& u, pemutil::KeyPtr* out);

struct X509BundlesUpdate {
  std::shared_ptr<const spiffe::X509BundleSet> X509Bundles;
};

struct JWTBundlesUpdate {
  std::shared_ptr<const spiffe::JWTBundleSet> JWTBundles;
};

struct WITBundlesUpdate {
  std::shared_ptr<const spiffe::WITBundleSet> WITBundles;
};

struct WITSVIDUpdate {
  spiffe::ID SpiffeID;
  std::string Token;
  // The JSON Web Key of the private proof-of-possession key, with its "alg".
  std::string PrivateKeyJWK;
  TimePoint ExpiresAt;
};

// ---- stream collaborators ----

struct MintX509SVIDResult {
  // The SVID with its private key.
  spiffe::X509SVID SVID;
  std::string KeySetID;
};

// Whether the key of a mint is ready (KeyNow) or would take long to make.
enum class KeyStep { kReady, kSlow };

class X509SVIDMinter {
 public:
  virtual ~X509SVIDMinter() = default;
  virtual xerrors::Error MintX509SVID(const xcontext::Context& ctx, const attestor::Report& report,
                                      MintX509SVIDResult* out) = 0;

  // A minter that makes its own keys may have them made apart from the
  // mint, so that a slow key (RSA) never holds a thread that waits for the
  // central service: KeyNow gives the key when that is quick (one made
  // ahead, or a cheap type), kSlow when it is not; MakeKey then makes it.
  // Either leaves *out null when the mint is to make (or fail on) its own
  // key. MintX509SVIDWithKey certifies the key, or mints as MintX509SVID
  // for a null one. The defaults make no key.
  virtual KeyStep KeyNow(pemutil::KeyPtr* /*out*/) { return KeyStep::kReady; }
  virtual void MakeKey(pemutil::KeyPtr* /*out*/) {}
  virtual xerrors::Error MintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report,
                                             const pemutil::KeyPtr& /*key*/, MintX509SVIDResult* out) {
    return MintX509SVID(ctx, report, out);
  }
  // MintX509SVIDWithKey in the callback form, for a minter whose mint is a
  // call that can wait without a thread: report is read before it returns;
  // done runs once, from any thread (perhaps before it returns), with what
  // MintX509SVIDWithKey would return; out must live until then. The default
  // mints on the caller's thread.
  virtual void StartMintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report,
                                        const pemutil::KeyPtr& key, MintX509SVIDResult* out,
                                        std::function<void(xerrors::Error)> done) {
    done(MintX509SVIDWithKey(ctx, report, key, out));
  }
  // Whether StartMintX509SVIDWithKey, given a key of the configured type,
  // returns without waiting for anything (the central service, a login, a
  // key), so that it may run on a thread that serves other work.
  virtual bool StartsWithoutWaiting() const { return false; }
};

struct MintWITSVIDResult {
  spiffe::ID ID;
  std::string Token;
  std::string KeySetID;
  // Whole seconds.
  TimePoint ExpiresAt;
};

class WITSVIDMinter {
 public:
  virtual ~WITSVIDMinter() = default;
  // confirmation holds a public key and its algorithm.
  virtual xerrors::Error MintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                                     const attestor::Report& report, MintWITSVIDResult* out) = 0;
  // MintWITSVID in the callback form, as StartMintX509SVIDWithKey;
  // confirmation is read before it returns.
  virtual void StartMintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                                const attestor::Report& report, MintWITSVIDResult* out,
                                std::function<void(xerrors::Error)> done) {
    done(MintWITSVID(ctx, confirmation, report, out));
  }
};

// Mints JWT-SVIDs for an attested caller (the credential client is one): the
// SPIFFE ID the central service chose and the token.
class JWTSVIDMinter {
 public:
  virtual ~JWTSVIDMinter() = default;
  virtual xerrors::Error MintJWTSVID(const xcontext::Context& ctx, const std::vector<std::string>& audiences,
                                     const attestor::Report& report, spiffe::ID* id, std::string* token) = 0;
};

class X509SVIDKeyTypeProvider {
 public:
  virtual ~X509SVIDKeyTypeProvider() = default;
  // The configured key type name; empty when none is configured.
  virtual std::string GetX509SVIDKeyType() const = 0;
};

struct X509SVIDCredential {
  spiffe::X509SVID SVID;
  std::string KeySetID;
  // The report the SVID was minted for.
  attestor::Report Report;
};

class X509SVIDStore {
 public:
  virtual ~X509SVIDStore() = default;
  // The stored credential; false when there is none.
  virtual bool Load(const xcontext::Context& ctx, X509SVIDCredential* out) = 0;
  virtual void Store(const xcontext::Context& ctx, const X509SVIDCredential& credential) = 0;
};

// The default store of a stream: Load finds nothing and Store keeps nothing,
// so every new stream mints afresh.
std::shared_ptr<X509SVIDStore> NewStreamLocalStore();

}  // namespace kelto::credrecords
