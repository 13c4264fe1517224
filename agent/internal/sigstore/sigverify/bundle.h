// Sigstore bundles (media types v0.1 to v0.3) in their JSON form, and the
// transparency-log entry they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/sigstore/sigverify/encoding.h"

namespace kelto::sigstore::sigverify {

inline constexpr std::string_view kBundleMediaType01 = "application/vnd.dev.sigstore.bundle+json;version=0.1";
inline constexpr std::string_view kBundleMediaType02 = "application/vnd.dev.sigstore.bundle+json;version=0.2";
inline constexpr std::string_view kBundleMediaType03 = "application/vnd.dev.sigstore.bundle.v0.3+json";
inline constexpr std::string_view kBundleMediaType03Alt = "application/vnd.dev.sigstore.bundle+json;version=0.3";

struct InclusionProof {
  int64_t log_index = 0;
  std::string root_hash;  // bytes
  int64_t tree_size = 0;
  std::vector<std::string> hashes;  // bytes
  std::string checkpoint;           // signed note text
};

struct TlogEntry {
  int64_t log_index = 0;
  std::string log_id;  // key identifier bytes
  std::string kind;
  std::string version;
  int64_t integrated_time = 0;
  std::string signed_entry_timestamp;  // bytes; empty without an inclusion promise
  bool has_inclusion_promise = false;
  std::optional<InclusionProof> inclusion_proof;
  std::string canonicalized_body;  // bytes
};

struct DSSEEnvelope {
  std::string payload_type;
  std::string payload;                  // bytes
  std::vector<std::string> signatures;  // bytes
};

struct Bundle {
  int minor_version = 0;       // 1, 2 or 3
  std::vector<CertPtr> certs;  // signing certificate first
  std::vector<TlogEntry> tlog_entries;
  // Exactly one of the two is set.
  struct MessageSignature {
    std::string digest_algorithm;  // "SHA2_256"
    std::string digest;            // bytes
    std::string signature;         // bytes
  };
  std::optional<MessageSignature> message_signature;
  std::optional<DSSEEnvelope> dsse;

  // The signature bytes recorded for this bundle (the message signature or
  // the first envelope signature).
  std::string Signature() const;
};

xerrors::Error ParseBundle(std::string_view json_text, Bundle* out);

// A DSSE envelope in its JSON form ({"payloadType","payload","signatures"}).
xerrors::Error ParseDSSEEnvelope(std::string_view json_text, DSSEEnvelope* out);

// The DSSE pre-authentication encoding that signatures cover.
std::string PAE(std::string_view payload_type, std::string_view payload);

}  // namespace kelto::sigstore::sigverify
