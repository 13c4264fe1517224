// A registry for tests: the OCI distribution read API over TLS on loopback,
// with the token flow (401 + Bearer challenge, a token endpoint that asks
// for Basic credentials when set), an optional referrers API (404 when off,
// so clients fall back to the tag schema) and switches to break it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/httpclient/client.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"

namespace kelto::sigstore::sigstoretest {

class FakeRegistry {
 public:
  struct Options {
    bool referrers_api = false;
    // Blobs answer with a redirect to "/cdn/<digest>", which refuses
    // requests that carry credentials.
    bool redirect_blobs = false;
    // Non-empty: the token endpoint requires these Basic credentials.
    std::string username;
    std::string password;
  };
  explicit FakeRegistry(Options opts);
  ~FakeRegistry();

  // The registry host ("127.0.0.1:<port>").
  std::string host() const { return server_->host_port(); }
  // TLS settings that trust the registry.
  httpclient::TLSConfig tls() const;

  // Stores a manifest (tagged when tag is not empty); returns its digest.
  std::string PutManifest(const std::string& repo, const std::string& tag, const std::string& body,
                          const std::string& media_type);
  // Stores a blob; returns its digest.
  std::string PutBlob(const std::string& repo, const std::string& data);
  // Serves `data` under an unrelated digest (a tampered blob).
  void PutBlobAs(const std::string& repo, const std::string& digest, const std::string& data);
  void DeleteTag(const std::string& repo, const std::string& tag);

  // Requests block until the server stops.
  void set_hang(bool v) { hang_ = v; }
  int token_requests() const { return token_requests_; }
  int requests() const;

 private:
  void Handle(const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* resp);

  Options opts_;
  httptest::TestCA ca_;
  std::unique_ptr<httptest::Server> server_;
  mutable std::mutex mu_;
  struct Stored {
    std::string body;
    std::string media_type;
  };
  std::map<std::string, Stored> manifests_;   // repo@digest
  std::map<std::string, std::string> tags_;   // repo:tag -> digest
  std::map<std::string, std::string> blobs_;  // repo@digest
  std::atomic<bool> hang_{false};
  std::atomic<int> token_requests_{0};
  std::string token_;
};

}  // namespace kelto::sigstore::sigstoretest
