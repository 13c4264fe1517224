// A TUF repository for tests: keys, signed metadata and a TLS server on
// loopback.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/internal/sigstore/sigverify/encoding.h"
#include "agent/internal/sigstore/tuf/tuf.h"
#include "common/pemutil/openssl.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"

namespace kelto::sigstore::tuf::tuftest {

using json = nlohmann::json;
using sigverify::KeyPtr;

// A signing key in the forms TUF metadata needs: pub is the object a root document lists, and id
// is derived from it, so pub must not change once id is set.
struct Key {
  KeyPtr key;
  std::string id;
  json pub;
};

inline Key NewKey() {
  Key k;
  k.key = KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const pemutil::Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), k.key.get());
  // p points into the BIO's own memory, so the bytes are copied into pem while bio is still alive.
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  std::string pem(p, static_cast<size_t>(n));
  k.pub = {{"keytype", "ecdsa"}, {"scheme", "ecdsa-sha2-nistp256"}, {"keyval", {{"public", pem}}}};
  bool ok = true;
  // The key ID is the hex SHA-256 of the canonical JSON of pub, not of its dump, whose bytes could
  // differ.
  k.id = sigverify::HexEncode(sigverify::SHA256(CanonicalJSON(k.pub.dump(), &ok)));
  return k;
}

// Signs the canonical bytes of signed_part once per key, in the order given. No keys give an empty
// signatures list, and nothing checks that the keys belong to the role, which lets tests build
// metadata that must be refused.
inline std::string Sign(const json& signed_part, const std::vector<const Key*>& keys) {
  bool ok = true;
  std::string bytes = CanonicalJSON(signed_part.dump(), &ok);
  json sigs = json::array();
  for (const Key* k : keys) {
    const pemutil::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k->key.get());
    // With a null buffer this call only reports the largest possible size. A DER-encoded ECDSA
    // signature varies in length, so the second call sets the true one and resize cuts the rest.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    sig.resize(len);
    sigs.push_back({{"keyid", k->id}, {"sig", sigverify::HexEncode(sig)}});
  }
  return json{{"signed", signed_part}, {"signatures", sigs}}.dump();
}

// Counts from the real time in seconds: 86400 is a day ahead, and -10 gives a date already past.
// The text takes 20 characters and its terminator, which fits buf.
inline std::string Expires(int64_t offset) {
  time_t t = time(nullptr) + offset;
  tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

// A repository served over TLS on loopback.
class Repo {
 public:
  Repo()
      : server_(ServerOpts(), [this](auto&, const httptest::Request& req, httptest::Response* resp) {
          // Put may change files_ while the server is running, so the handler and Put both hold
          // mu_.
          std::lock_guard lk(mu_);
          // The leading slash is dropped, so a request for /timestamp.json finds the entry
          // timestamp.json.
          auto it = files_.find(req.Path().substr(1));
          if (it == files_.end()) {
            resp->status = 404;
            return;
          }
          resp->body = it->second;
        }) {
    // A constructor cannot return the error, and no test could go on without the server.
    if (server_.Start()) abort();
  }
  void Put(const std::string& path, const std::string& data) {
    std::lock_guard lk(mu_);
    files_[path] = data;
  }
  std::string url() const { return server_.url(); }
  httpclient::TLSConfig tls() const { return {.ca_pem = ca_.cert_pem()}; }
  void Stop() { server_.Stop(); }

  // Neither the version nor the threshold is checked against anything: a caller may store version
  // 3 under the name of version 2, or ask for more signatures than it makes.
  static json Root(int version, const std::vector<const Key*>& root_keys, int threshold, const Key& online,
                   int64_t expires = 86400) {
    json keys = json::object();
    json ids = json::array();
    for (const Key* k : root_keys) {
      keys[k->id] = k->pub;
      ids.push_back(k->id);
    }
    keys[online.id] = online.pub;
    json role = {{"keyids", json::array({online.id})}, {"threshold", 1}};
    return {{"_type", "root"},
            {"spec_version", "1.0"},
            {"version", version},
            {"expires", Expires(expires)},
            {"consistent_snapshot", true},
            {"keys", keys},
            {"roles",
             {{"root", {{"keyids", ids}, {"threshold", threshold}}},
              {"timestamp", role},
              {"snapshot", role},
              {"targets", role}}}};
  }

  // Publishes targets, snapshot and timestamp for one target.
  void Publish(const Key& online, int version, const std::string& target, int64_t ts_expires = 86400,
               std::string served_target = "") {
    // Length and hash describe target even when served_target is given, so the signed metadata
    // stays consistent and only the served bytes differ.
    std::string h = sigverify::HexEncode(sigverify::SHA256(target));
    json targets = {{"_type", "targets"},
                    {"spec_version", "1.0"},
                    {"version", version},
                    {"expires", Expires(86400)},
                    {"targets", {{"trusted_root.json", {{"length", target.size()}, {"hashes", {{"sha256", h}}}}}}}};
    std::string t = Sign(targets, {&online});
    // Because the root sets consistent_snapshot, the version leads the name: version 2 is stored
    // as 2.targets.json. timestamp.json has no such prefix and is replaced by each Publish.
    Put(std::to_string(version) + ".targets.json", t);
    json snapshot = {{"_type", "snapshot"},
                     {"spec_version", "1.0"},
                     {"version", version},
                     {"expires", Expires(86400)},
                     {"meta", {{"targets.json", {{"version", version}}}}}};
    // Signed once and kept: the timestamp fixes the length and hash of these exact bytes, and a
    // second ECDSA signature would come out different.
    std::string s = Sign(snapshot, {&online});
    Put(std::to_string(version) + ".snapshot.json", s);
    json ts = {{"_type", "timestamp"},
               {"spec_version", "1.0"},
               {"version", version},
               {"expires", Expires(ts_expires)},
               {"meta",
                {{"snapshot.json",
                  {{"version", version},
                   {"length", s.size()},
                   {"hashes", {{"sha256", sigverify::HexEncode(sigverify::SHA256(s))}}}}}}}};
    Put("timestamp.json", Sign(ts, {&online}));
    Put("targets/" + h + ".trusted_root.json", served_target.empty() ? target : served_target);
  }

 private:
  httptest::ServerOptions ServerOpts() {
    auto kp = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
    return {.cert_pem = kp.cert_pem, .key_pem = kp.key_pem};
  }
  // The order of these members matters. server_ is built last, since ServerOpts needs ca_ by then,
  // and destroyed first, while the mu_ and files_ its handler uses still exist.
  httptest::TestCA ca_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  httptest::Server server_;
};

}  // namespace kelto::sigstore::tuf::tuftest
