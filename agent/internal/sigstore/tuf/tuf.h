// A TUF client (The Update Framework, specification 1.0) for the Sigstore
// trusted root: starting from a trusted initial root it follows root
// rotations, then reads timestamp, snapshot and targets metadata, each
// checked for signature thresholds, versions and expiry, and fetches a
// target whose length and hash the targets metadata fixes. Metadata and
// targets are kept in a local cache directory between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/httpclient/client.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::sigstore::tuf {

// The address of the public Sigstore TUF repository.
inline constexpr const char* kPublicRepositoryURL = "https://tuf-repo-cdn.sigstore.dev";

// The initial root of the public repository, built in.
const char* PublicInitialRoot();

struct Options {
  std::string repository_url = kPublicRepositoryURL;
  // The trusted root metadata to start from (JSON); the cached root, when
  // newer and valid, takes its place.
  std::string initial_root = PublicInitialRoot();
  // Where metadata and targets are kept between runs; empty: nowhere.
  std::string cache_dir;
  httpclient::TLSConfig tls;
  // Bound on one refresh.
  std::chrono::seconds timeout{30};
  int max_root_rotations = 32;
  int64_t max_metadata_bytes = 1 << 20;
  int64_t max_target_bytes = 4 << 20;
  clock::Clock clock;  // real time when empty
};

// OLPC canonical JSON, which TUF signatures cover.
std::string CanonicalJSON(const std::string& json_text, bool* ok);

class Client {
 public:
  explicit Client(Options opts);
  ~Client();

  // Brings the metadata up to date from the repository.
  xerrors::Error Refresh(const xcontext::Context& ctx);
  // A target named in the current targets metadata, from the cache when
  // its copy matches, else from the repository. Refresh first.
  xerrors::Error GetTarget(const xcontext::Context& ctx, const std::string& name, std::string* out);

  struct State;

 private:
  Options opts_;
  httpclient::Client http_;
  std::unique_ptr<State> state_;
};

// The trusted root document by the standard route: refresh from the
// repository, falling back to the cached metadata and target while they
// have not expired when the repository cannot be reached.
xerrors::Error FetchTrustedRoot(const xcontext::Context& ctx, const Options& opts, std::string* out);

}  // namespace kelto::sigstore::tuf
