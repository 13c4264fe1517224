// A server-certificate check whose trust roots are read again at every TLS
// handshake: the system's roots plus the PEM text a getter returns (a file
// that another component rewrites). It replaces the TLS library's own chain
// check, so it is the only server-certificate check of the connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pemutil/openssl.h"
#include "common/xerrors/errors.h"

struct x509_store_st;  // X509_STORE

namespace kelto::dynamictlsverifier {

// Returns the current PEM text of the supplemental roots.
using RootsGetter = std::function<xerrors::Error(std::string* pem)>;

// What the check sees of a handshake.
struct ConnectionState {
  // The name the client asked for (SNI): a DNS name or an IP address.
  std::string server_name;
  // The server's chain, its own certificate first.
  std::vector<pemutil::CertPtr> peer_certificates;
};

class Verifier {
 public:
  // Reads the roots once; fails with "failed to update CA pool: %w".
  static xerrors::Error NewVerifier(RootsGetter roots_getter, std::shared_ptr<Verifier>* out);

  // Re-reads the roots, then checks the chain for the server name. Fails
  // with "failed to reload CA roots: %w", "no root CA pool configured",
  // "no peer certificates presented by server" or "certificate verification
  // failed: ...". A failed re-read keeps the last good roots for later
  // handshakes. Safe to call from any number of handshakes at once.
  xerrors::Error VerifyConnection(const ConnectionState& state) const;

 private:
  friend struct VerifierTestPeer;
  explicit Verifier(RootsGetter getter) : roots_getter_(std::move(getter)) {}
  xerrors::Error maybeRefreshPool() const;

  RootsGetter roots_getter_;
  // Replaced atomically; the last store wins.
  mutable std::atomic<std::shared_ptr<const std::string>> current_roots_pem_;
  mutable std::atomic<std::shared_ptr<x509_store_st>> current_pool_;
};

}  // namespace kelto::dynamictlsverifier
