// Transparency-log checks: the signed entry timestamp, the Merkle
// inclusion proof (RFC 9162) against a signed checkpoint, and the binding of
// an entry's body to the signature it is meant to record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/sigstore/sigverify/bundle.h"
#include "agent/internal/sigstore/sigverify/trustedroot.h"

namespace kelto::sigstore::sigverify {

// The text the log signs as its promise to include an entry.
std::string SETPayload(std::string_view body, int64_t integrated_time, std::string_view log_id_hex, int64_t log_index);

xerrors::Error VerifySET(const TransparencyLog& log, const TlogEntry& entry);

// RFC 9162 section 2.1.3.2: whether leaf_hash at index sits in the tree of
// that size and root.
bool VerifyInclusion(int64_t index, int64_t tree_size, std::string_view leaf_hash,
                     const std::vector<std::string>& proof, std::string_view root);
std::string LeafHash(std::string_view body);
std::string NodeHash(std::string_view left, std::string_view right);

// A checkpoint ("origin\nsize\nbase64 root\n...\n\n— name base64(hint+sig)\n")
// signed by the log's key, for this size and root.
xerrors::Error VerifyCheckpoint(const TransparencyLog& log, std::string_view note, int64_t tree_size,
                                std::string_view root_hash);

xerrors::Error VerifyInclusionProof(const TransparencyLog& log, const TlogEntry& entry);

// What an entry's body must record.
struct BodyBinding {
  std::string signature;                     // bytes; the signature over the artifact or envelope
  X509* cert = nullptr;                      // the signing certificate
  std::optional<std::string> artifact_hash;  // SHA-256 of the signed bytes (hashedrekord)
  std::optional<std::string> payload_hash;   // SHA-256 of a DSSE payload (dsse, intoto)
};
xerrors::Error CheckEntryBody(const TlogEntry& entry, const BodyBinding& want);

// Parses a kind/version out of a body for entries that do not say it
// (registry-attached bundles).
xerrors::Error CheckBody(std::string_view body, const BodyBinding& want);

}  // namespace kelto::sigstore::sigverify
