/*
 * Serves the OCI read API from in-memory maps over TLS. The Put methods fill the maps under mu_,
 * and Handle, which the server calls for a request, reads them under the same mutex. Handle tries
 * the token endpoint first, then the redirect target for blobs, then the /v2/ routes, which demand
 * the bearer token that the token endpoint hands out. Tags and blobs are looked up anew on each
 * request, so a test can change the contents while the server runs.
 */
#include "agent/internal/sigstore/sigstoretest/fakeregistry.h"

#include <openssl/evp.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/oci/registry.h"

namespace kelto::sigstore::sigstoretest {

// opts_ and token_ are set before the body starts the server, because Handle reads both without
// taking mu_.
FakeRegistry::FakeRegistry(Options opts) : opts_(std::move(opts)), token_("tok-" + std::to_string(rand())) {
  auto kp = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
  httptest::ServerOptions so;
  so.cert_pem = kp.cert_pem;
  so.key_pem = kp.key_pem;
  server_ = std::make_unique<httptest::Server>(so, [this](const xcontext::Context& ctx, const httptest::Request& req,
                                                          httptest::Response* resp) { Handle(ctx, req, resp); });
  if (auto err = server_->Start()) abort();
}

FakeRegistry::~FakeRegistry() {
  // The handler captures this, and the maps and the mutex, declared after server_, are destroyed
  // before it, so serving has to end here first.
  server_->Stop();
}

httpclient::TLSConfig FakeRegistry::tls() const {
  httpclient::TLSConfig t;
  t.ca_pem = ca_.cert_pem();
  return t;
}

int FakeRegistry::requests() const {
  return static_cast<int>(server_->requests().size());
}

std::string FakeRegistry::PutManifest(const std::string& repo, const std::string& tag, const std::string& body,
                                      const std::string& media_type) {
  auto d = oci::SHA256Digest(body);
  std::lock_guard lk(mu_);
  manifests_[repo + "@" + d] = {body, media_type};
  // Reusing a tag only rewrites this entry; the manifest it named before stays reachable by
  // digest.
  if (!tag.empty()) tags_[repo + ":" + tag] = d;
  return d;
}

std::string FakeRegistry::PutBlob(const std::string& repo, const std::string& data) {
  auto d = oci::SHA256Digest(data);
  std::lock_guard lk(mu_);
  blobs_[repo + "@" + d] = data;
  return d;
}

void FakeRegistry::PutBlobAs(const std::string& repo, const std::string& digest, const std::string& data) {
  std::lock_guard lk(mu_);
  blobs_[repo + "@" + digest] = data;
}

void FakeRegistry::DeleteTag(const std::string& repo, const std::string& tag) {
  std::lock_guard lk(mu_);
  tags_.erase(repo + ":" + tag);
}

void FakeRegistry::Handle(const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* resp) {
  // Tested before mu_ is taken, so a blocked request does not keep the test from storing content.
  if (hang_) {
    ctx.Wait();
    resp->drop = true;
    return;
  }
  const std::string path = req.Path();
  if (path == "/token") {
    ++token_requests_;
    if (!opts_.username.empty()) {
      std::string want = "Basic ";
      std::string raw = opts_.username + ":" + opts_.password;
      // Base64 turns each started group of 3 bytes into 4 characters: 5 raw bytes give 4 * ((5 +
      // 2) / 3) = 8. EVP_EncodeBlock also writes a NUL, which falls on the string's own
      // terminator.
      std::string b64(4 * ((raw.size() + 2) / 3), '\0');
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                      static_cast<int>(raw.size()));
      if (req.Header("Authorization") != want + b64) {
        resp->status = 401;
        return;
      }
    }
    resp->headers.emplace_back("Content-Type", "application/json");
    resp->body = nlohmann::json{{"token", token_}}.dump();
    return;
  }
  if (path.rfind("/cdn/", 0) == 0) {
    // A client that forwards its bearer token across the redirect gets a 400 here instead of the
    // blob.
    if (!req.Header("Authorization").empty()) {
      resp->status = 400;
      return;
    }
    std::lock_guard lk(mu_);
    for (const auto& [key, data] : blobs_) {
      // The path names no repository, so what follows the 5 characters of "/cdn/" is compared with
      // the end of each "repo@digest" key.
      if (key.size() > path.size() - 5 && key.substr(key.size() - (path.size() - 5)) == path.substr(5)) {
        resp->body = data;
        return;
      }
    }
    resp->status = 404;
    return;
  }
  if (path.rfind("/v2/", 0) != 0) {
    resp->status = 404;
    return;
  }
  std::string rest = path.substr(4);
  std::string repo, kind, ident;
  // Searching from the right lets a repository have several segments: "team/app/manifests/v1"
  // gives repo "team/app", kind "manifests" (the slashes cut off) and ident "v1".
  for (const char* k : {"/manifests/", "/blobs/", "/referrers/"}) {
    auto p = rest.rfind(k);
    if (p != std::string::npos) {
      repo = rest.substr(0, p);
      kind = std::string(k).substr(1, strlen(k) - 2);
      ident = rest.substr(p + strlen(k));
      break;
    }
  }
  // Checked after the split because the challenge's scope has to name the repository.
  if (req.Header("Authorization") != "Bearer " + token_) {
    resp->status = 401;
    resp->headers.emplace_back(
        "WWW-Authenticate",
        "Bearer realm=\"https://" + host() + "/token\",service=\"fake\",scope=\"repository:" + repo + ":pull\"");
    return;
  }
  std::lock_guard lk(mu_);
  if (kind == "manifests") {
    std::string digest = ident;
    // A tag cannot contain a colon, so an identifier with one is a digest and skips the tag
    // lookup.
    if (ident.find(':') == std::string::npos) {
      auto t = tags_.find(repo + ":" + ident);
      if (t == tags_.end()) {
        resp->status = 404;
        return;
      }
      digest = t->second;
    }
    auto m = manifests_.find(repo + "@" + digest);
    if (m == manifests_.end()) {
      resp->status = 404;
      return;
    }
    resp->headers.emplace_back("Content-Type", m->second.media_type);
    resp->headers.emplace_back("Docker-Content-Digest", digest);
    resp->body = m->second.body;
    return;
  }
  // Redirects without looking the blob up; for an absent one the 404 comes from the /cdn/ request.
  if (kind == "blobs" && opts_.redirect_blobs) {
    resp->status = 307;
    resp->headers.emplace_back("Location", "/cdn/" + ident);
    return;
  }
  if (kind == "blobs") {
    auto b = blobs_.find(repo + "@" + ident);
    if (b == blobs_.end()) {
      resp->status = 404;
      return;
    }
    resp->body = b->second;
    return;
  }
  if (kind == "referrers" && opts_.referrers_api) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, m] : manifests_) {
      // The "@" keeps repository "app" from matching the keys of "app2".
      if (key.rfind(repo + "@", 0) != 0) continue;
      auto j = nlohmann::json::parse(m.body, nullptr, false);
      // With exceptions off, a body that is not JSON parses to a discarded value, which is no
      // object, so that manifest is passed over.
      if (!j.is_object() || !j.contains("subject") || j["subject"].value("digest", "") != ident) continue;
      nlohmann::json d{{"mediaType", m.media_type}, {"digest", key.substr(repo.size() + 1)}, {"size", m.body.size()}};
      if (j.contains("artifactType")) d["artifactType"] = j["artifactType"];
      list.push_back(d);
    }
    resp->headers.emplace_back("Content-Type", "application/vnd.oci.image.index.v1+json");
    resp->body = nlohmann::json{
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.index.v1+json"},
        {"manifests",
         list}}.dump();
    return;
  }
  resp->status = 404;
}

}  // namespace kelto::sigstore::sigstoretest
