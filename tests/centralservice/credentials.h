// A credential backend with real trust bundles and real minting, for the
// tests of the bundle sync, the refresher and the credential client.
//
// It holds the bundle of the service's trust domain (a root CA, a JWT key and
// a WIT key made at construction) and any federated bundles a test adds; a
// SyncTrustBundles stream sends the bundles whose hashes the agent lacks and
// the trust domains it holds that are gone, split into messages of a chosen
// size with more_init, and then every later change. Mints are signed by an
// intermediate CA under the root, by the JWT key and by the WIT key.
//
//   auto creds = std::make_shared<CredentialBackend>(central.state());
//   central.state().SetBackend(creds);
//   creds->SetBundle(CredentialBackend::BundleOf(other_ca));   // federate
//   creds->SetTaintedKeySets("example.org", {"ks-1"});
//   creds->SetX509Responder([&](auto& req, auto* rsp) { ...scripted answer... });
#ifndef KELTO_TESTS_CENTRALSERVICE_CREDENTIALS_H_
#define KELTO_TESTS_CENTRALSERVICE_CREDENTIALS_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/spiffe/spiffetest/spiffetest.h"
#include "tests/centralservice/backend.h"
#include "tests/centralservice/resources.h"

namespace kelto::centralservice {

class CredentialBackend : public Backend {
 public:
  // The trust domain is that of the state's settings.
  explicit CredentialBackend(State& state);

  // ---- bundles ----

  // The wire bundle of a CA: its certificate as the one X.509 authority.
  static agent::Bundle BundleOf(const spiffetest::CA& ca);
  // Adds or replaces the bundle of its trust domain; open streams send it.
  void SetBundle(const agent::Bundle& bundle);
  // Removes a trust domain's bundle; open streams send the removal.
  void RemoveBundle(const std::string& trust_domain);
  // Replaces the tainted key-set identifiers of a held bundle (an empty list
  // clears them); false when the trust domain has no bundle.
  bool SetTaintedKeySets(const std::string& trust_domain, std::vector<std::string> ids);
  // The first batch of a stream carries at most this many bundles per
  // message (0: all in one message).
  void SetInitBatchSize(int n);
  agent::Bundle GetBundle(const std::string& trust_domain) const;
  // The hash the service sends with a bundle.
  static std::string HashOf(const agent::Bundle& bundle);

  // ---- minting ----

  void SetX509Lifetime(std::chrono::seconds d);
  void SetJWTLifetime(std::chrono::seconds d);
  void SetWITLifetime(std::chrono::seconds d);
  void SetKeySetID(std::string id);
  // The path of every minted SPIFFE ID (default "/workload").
  void SetSVIDPath(std::string path);
  // A reflector that keeps its own key pairs: a mint that carries the
  // workload's private key is answered with a new key pair of the service's
  // making, certified by the leaf, instead of the submitted one.
  void SetReflectOwnKeys(bool on);

  // Replace the answer of a mint method while set; a responder may call the
  // Default* method for a real answer and change it.
  using X509Responder = std::function<grpc::Status(const agent::MintX509SVIDRequest&, agent::MintX509SVIDResponse*)>;
  using JWTResponder = std::function<grpc::Status(const agent::MintJWTSVIDRequest&, agent::MintJWTSVIDResponse*)>;
  using WITResponder = std::function<grpc::Status(const agent::MintWITSVIDRequest&, agent::MintWITSVIDResponse*)>;
  void SetX509Responder(X509Responder r);
  void SetJWTResponder(JWTResponder r);
  void SetWITResponder(WITResponder r);

  grpc::Status DefaultMintX509SVID(const agent::MintX509SVIDRequest& request, agent::MintX509SVIDResponse* response);
  grpc::Status DefaultMintJWTSVID(const agent::MintJWTSVIDRequest& request, agent::MintJWTSVIDResponse* response);
  grpc::Status DefaultMintWITSVID(const agent::MintWITSVIDRequest& request, agent::MintWITSVIDResponse* response);

  // A status carrying the central service's rejection as a precondition
  // failure detail with one violation.
  static grpc::Status Rejection(grpc::StatusCode code, const std::string& message, const std::string& type,
                                const std::string& subject, const std::string& description);

  spiffetest::CA root_ca() const;
  spiffetest::CA signing_ca() const;
  // What a restart with new signing keys changes: a new root CA and a new
  // intermediate under it sign every later X.509 mint, and the bundle of the
  // service's trust domain holds the new root alone (JWT and WIT keys
  // stay). Open streams send the new bundle.
  void NewSigningKeys();
  // A rotation that keeps the old keys trusted for a while: a new root CA
  // and intermediate sign every later X.509 mint under key set
  // new_key_set_id, the bundle of the service's trust domain holds the old
  // roots and the new one, and the key set of the old keys is tainted.
  void RotateSigningKeys(const std::string& new_key_set_id);
  // Paces the X.509 and WIT mints to about this many a second, as a busy
  // central service answers; 0 (the default) answers at once. A paced call
  // waits for its slot, or ends Cancelled when its client gives up first.
  void SetMintRate(double per_second);
  const pemutil::KeyPtr& jwt_key() const { return jwt_key_; }
  const pemutil::KeyPtr& wit_key() const { return wit_key_; }
  static constexpr char kJWTKeyID[] = "jwt-key-1";
  static constexpr char kWITKeyID[] = "wit-key-1";
  const std::string& trust_domain() const { return trust_domain_; }

  // ---- Backend ----
  grpc::Status SyncTrustBundles(const CallContext& call, const agent::SyncTrustBundlesRequest& request,
                                StreamWriter<agent::SyncTrustBundlesResponse>& stream) override;
  grpc::Status MintX509SVID(const CallContext& call, const agent::MintX509SVIDRequest& request,
                            agent::MintX509SVIDResponse* response) override;
  grpc::Status MintJWTSVID(const CallContext& call, const agent::MintJWTSVIDRequest& request,
                           agent::MintJWTSVIDResponse* response) override;
  grpc::Status MintWITSVID(const CallContext& call, const agent::MintWITSVIDRequest& request,
                           agent::MintWITSVIDResponse* response) override;
  grpc::Status PullResources(const CallContext& call,
                             BidiStream<resource::SourceResponse, resource::SinkRequest>& stream) override {
    return resources_.Serve(call, stream);
  }

  // ---- resources ----
  ResourceSource& resources() { return resources_; }

 private:
  struct Held {
    agent::Bundle bundle;
    std::string hash;
  };
  void Changed();
  std::string SPIFFEID() const;
  // Waits for the call's slot under the mint rate; false when the call was
  // cancelled first.
  bool WaitForMintSlot(const CallContext& call);

  State& state_;
  const std::string trust_domain_;
  const pemutil::KeyPtr jwt_key_;
  const pemutil::KeyPtr wit_key_;

  mutable std::mutex mu_;
  spiffetest::CA root_;
  spiffetest::CA signing_;
  std::map<std::string, Held> bundles_;
  uint64_t version_ = 0;
  int init_batch_size_ = 0;
  std::chrono::seconds x509_lifetime_{std::chrono::hours(1)};
  std::chrono::seconds jwt_lifetime_{std::chrono::minutes(5)};
  std::chrono::seconds wit_lifetime_{std::chrono::hours(1)};
  std::string key_set_id_ = "key-set-1";
  std::string svid_path_ = "/workload";
  bool reflect_own_keys_ = false;
  X509Responder x509_responder_;
  JWTResponder jwt_responder_;
  WITResponder wit_responder_;
  ResourceSource resources_{state_};
  // The pacing of mints: the interval between slots, and the next free one.
  std::mutex pace_mu_;
  std::chrono::nanoseconds mint_interval_{0};
  std::chrono::steady_clock::time_point next_mint_slot_{};
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_CREDENTIALS_H_
