// A small OCI distribution client: manifests, blobs and referrers, with the
// registry token flow (Bearer challenge), Basic credentials from a
// keychain, digest checks on everything fetched by digest and size caps on
// every body.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/sigstore/oci/keychain.h"
#include "agent/internal/sigstore/oci/manifest.h"
#include "agent/internal/sigstore/oci/reference.h"
#include "common/httpclient/client.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::sigstore::oci {

// The registry answered 404 for a manifest or blob; matched with
// xerrors::Is.
const xerrors::Error& ErrNotFound();

struct RegistryOptions {
  // Server certificate checks; the system roots when empty.
  httpclient::TLSConfig tls;
  // Null: anonymous access only.
  std::shared_ptr<const Keychain> keychain;
  int64_t max_manifest_bytes = 4 << 20;
  int64_t max_blob_bytes = 16 << 20;
  int64_t max_token_bytes = 1 << 20;
};

// "sha256:<hex>" of data.
std::string SHA256Digest(std::string_view data);

// Safe for concurrent use; it keeps registry tokens per repository.
class Registry {
 public:
  explicit Registry(RegistryOptions opts);
  virtual ~Registry() = default;

  // The manifest named by identifier (a tag or a digest) in ref's
  // repository, its raw bytes and its digest. A manifest fetched by digest
  // must hash to it.
  virtual xerrors::Error GetManifest(const xcontext::Context& ctx, const Reference& ref, const std::string& identifier,
                                     Manifest* manifest, std::string* raw, std::string* digest) const;
  // The blob of that digest; its bytes must hash to it.
  virtual xerrors::Error GetBlob(const xcontext::Context& ctx, const Reference& ref, const std::string& digest,
                                 std::string* out) const;
  // Descriptors of the manifests that name `digest` as their subject: the
  // referrers API, or, where the registry lacks it (404), the index under
  // the tag "<algorithm>-<hex>". Nothing found is an empty list.
  virtual xerrors::Error Referrers(const xcontext::Context& ctx, const Reference& ref, const std::string& digest,
                                   std::vector<Descriptor>* out) const;

 private:
  xerrors::Error Fetch(const xcontext::Context& ctx, const Reference& ref, const std::string& path,
                       const httpclient::Headers& headers, const httpclient::Client& client,
                       httpclient::Response* resp) const;
  xerrors::Error Authorize(const xcontext::Context& ctx, const Reference& ref, const std::string& challenge,
                           std::string* header) const;
  std::string BaseURL(const Reference& ref) const;

  RegistryOptions opts_;
  httpclient::Client manifests_;
  httpclient::Client blobs_;
  httpclient::Client tokens_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> auth_;  // "registry/repository" -> Authorization value
};

}  // namespace kelto::sigstore::oci
