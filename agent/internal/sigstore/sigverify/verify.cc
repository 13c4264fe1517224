/*
 * Checks a signature bundle against one artifact digest and reports who signed it. Verify first
 * checks the signature with the leaf certificate's key, directly over the digest or through an
 * envelope whose statement names the digest. It then checks that log entries record that same
 * signature, and collects the times those entries vouch for. VerifyCertificate comes last because
 * it needs these times: a short-lived signing certificate is judged at the time of signing, not at
 * the time of the check.
 */
#include "agent/internal/sigstore/sigverify/verify.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigverify/tlog.h"

namespace kelto::sigstore::sigverify {

using json = nlohmann::json;

xerrors::Error ParseStatement(std::string_view payload, Statement* out) {
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("statement is not a JSON object");
  Statement s;
  if (auto t = j.find("_type"); t != j.end() && t->is_string()) s.type = t->get<std::string>();
  if (s.type != "https://in-toto.io/Statement/v1" && s.type != "https://in-toto.io/Statement/v0.1") {
    return xerrors::Newf("unsupported statement type %q", s.type);
  }
  if (auto p = j.find("predicateType"); p != j.end() && p->is_string()) s.predicate_type = p->get<std::string>();
  auto subs = j.find("subject");
  if (subs == j.end() || !subs->is_array()) return xerrors::New("statement has no subjects");
  // Each subject adds one map, even when it has no usable digest; such an empty map simply matches
  // nothing in StatementNames. Digest values that are not strings are dropped.
  for (const auto& sub : *subs) {
    std::map<std::string, std::string> digests;
    if (sub.is_object()) {
      if (auto d = sub.find("digest"); d != sub.end() && d->is_object()) {
        for (auto& [k, v] : d->items()) {
          if (v.is_string()) digests[k] = v.get<std::string>();
        }
      }
    }
    s.subject_digests.push_back(std::move(digests));
  }
  *out = std::move(s);
  return {};
}

// Statements carry digests as hex text while ArtifactDigest holds raw bytes, so the bytes are
// encoded first. Algorithm and hex must match exactly, letter case included; one matching subject
// is enough.
bool StatementNames(const Statement& s, const ArtifactDigest& d) {
  const std::string hex = HexEncode(d.digest);
  for (const auto& sub : s.subject_digests) {
    auto it = sub.find(d.algorithm);
    if (it != sub.end() && it->second == hex) return true;
  }
  return false;
}

// The chain must hold at every given time, so one time outside the validity fails the call. The
// issuer found by VerifyChain is kept because the SCT count needs it. The summary is written only
// on success and may be null.
xerrors::Error VerifyCertificate(const TrustedRoot& root, X509* leaf, const std::vector<CertPtr>& extra,
                                 const std::vector<int64_t>& times, int sct_threshold,
                                 const IdentityPolicies& identities, CertificateSummary* summary) {
  CertPtr issuer;
  for (int64_t t : times) {
    if (auto err = VerifyChain(root, leaf, extra, t, &issuer)) return err;
  }
  if (sct_threshold > 0) {
    int n = CountValidSCTs(root, leaf, issuer.get());
    if (n < sct_threshold) {
      return xerrors::Newf("signing certificate has %d valid signed certificate timestamps, need %d", n, sct_threshold);
    }
  }
  CertificateSummary s{CertSubject(leaf), CertIssuer(leaf)};
  if (!identities.empty()) {
    bool ok = false;
    // One matching policy is enough, and an empty list skips the check altogether.
    for (const auto& p : identities) ok = ok || p->Matches(s.issuer, s.subject_alternative_name);
    if (!ok) {
      return xerrors::Newf("certificate identity (issuer %q, subject %q): %w", s.issuer, s.subject_alternative_name,
                           ErrIdentityNotAllowed());
    }
  }
  if (summary) *summary = std::move(s);
  return {};
}

// Zero is a valid threshold and switches the matching requirement off; only negative values are
// refused. The constructor is private, so each verifier passes through here and root_ is never
// null.
xerrors::Error BundleVerifier::New(std::shared_ptr<const TrustedRoot> root, VerifierConfig cfg,
                                   std::shared_ptr<const BundleVerifier>* out) {
  if (!root) return xerrors::New("no trusted root");
  if (cfg.tlog_threshold < 0 || cfg.sct_threshold < 0 || cfg.integrated_time_threshold < 0) {
    return xerrors::New("thresholds must not be negative");
  }
  out->reset(new BundleVerifier(std::move(root), std::move(cfg)));
  return {};
}

xerrors::Error BundleVerifier::Verify(const Bundle& b, const ArtifactDigest& artifact,
                                      const IdentityPolicies& identities, Outcome* out) const {
  if (b.certs.empty()) return xerrors::New("bundle has no signing certificate");
  // The first certificate is the signer's; the others only help to build the chain. The leaf and
  // its key are borrowed from the bundle and must not be freed here.
  X509* leaf = b.certs[0].get();
  std::vector<CertPtr> extra(b.certs.begin() + 1, b.certs.end());
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (artifact.algorithm != "sha256" || artifact.digest.size() != 32) {
    return xerrors::Newf("unsupported artifact digest algorithm %q", artifact.algorithm);
  }
  Outcome o;
  BodyBinding binding;
  binding.cert = leaf;
  if (b.message_signature) {
    const auto& ms = *b.message_signature;
    // The digest inside the bundle is optional and only compared. The signature is checked over
    // the caller's digest, so a bundle without one is still tied to the artifact.
    if (!ms.digest.empty() && (ms.digest_algorithm != "SHA2_256" || ms.digest != artifact.digest)) {
      return xerrors::New("bundle signs another artifact digest");
    }
    if (!VerifyDigestSignature(key, artifact.digest, ms.signature))
      return xerrors::New("bundle signature does not verify");
    binding.signature = ms.signature;
    binding.artifact_hash = artifact.digest;
  } else if (b.dsse) {
    const auto& env = *b.dsse;
    if (env.payload_type != kInTotoPayloadType)
      return xerrors::Newf("unsupported envelope payload type %q", env.payload_type);
    // Envelope signatures cover the PAE encoding, which joins payload type and payload, so neither
    // can be changed alone. The payload is parsed only once a signature over it has verified.
    auto pae = PAE(env.payload_type, env.payload);
    const std::string* good = nullptr;
    for (const auto& s : env.signatures) {
      if (VerifySignature(key, pae, s)) {
        good = &s;
        break;
      }
    }
    if (!good) return xerrors::New("envelope signature does not verify");
    Statement st;
    if (auto err = ParseStatement(env.payload, &st)) return err;
    if (!StatementNames(st, artifact)) return xerrors::New("statement does not name the artifact digest");
    // The log entry has to record the signature that verified, not just any signature in the
    // envelope.
    binding.signature = *good;
    binding.payload_hash = SHA256(env.payload);
    o.statement = std::move(st);
  } else {
    return xerrors::New("bundle has no signature content");
  }

  std::vector<int64_t> times;
  int verified_entries = 0;
  // A failing entry is skipped rather than fatal, since others may still reach the threshold. The
  // last failure is kept to explain a shortfall.
  xerrors::Error last;
  for (const auto& e : b.tlog_entries) {
    const TransparencyLog* log = root_->FindTLog(e.log_id);
    if (!log) {
      last = xerrors::Newf("entry of unknown log %s", HexEncode(e.log_id));
      continue;
    }
    xerrors::Error err;
    bool set_ok = false;
    if (e.has_inclusion_promise) {
      err = VerifySET(*log, e);
      set_ok = !err;
    }
    // An entry that has both a promise and a proof must pass both; one that has neither is refused
    // below.
    if (!err && e.inclusion_proof) err = VerifyInclusionProof(*log, e);
    if (!err && !e.has_inclusion_promise && !e.inclusion_proof)
      err = xerrors::New("entry has neither promise nor proof");
    if (!err) err = CheckEntryBody(e, binding);
    if (!err && !log->valid_for.Contains(e.integrated_time))
      err = xerrors::New("entry integrated outside the log key's validity");
    if (err) {
      last = xerrors::Wrapf(err, "log entry %d", e.log_index);
      continue;
    }
    ++verified_entries;
    // The integrated time is covered by the signed promise but not by the inclusion proof, so only
    // a verified promise makes it usable. With both thresholds at 1, a single entry with just a
    // proof counts as 1 verified entry but gives 0 times, and the check below fails.
    if (set_ok && e.integrated_time > 0) times.push_back(e.integrated_time);
  }
  if (cfg_.tlog_threshold > 0) {
    if (verified_entries < cfg_.tlog_threshold) {
      if (last)
        return xerrors::Newf("transparency log: %d verified entries, need %d: %w", verified_entries,
                             cfg_.tlog_threshold, last);
      return xerrors::Newf("transparency log: %d verified entries, need %d", verified_entries, cfg_.tlog_threshold);
    }
    if (static_cast<int>(times.size()) < cfg_.integrated_time_threshold) {
      return xerrors::Newf("transparency log: %d verified integrated times, need %d", times.size(),
                           cfg_.integrated_time_threshold);
    }
  } else {
    // With no log entries required, the current time replaces whatever times the loop collected.
    times = {std::chrono::duration_cast<std::chrono::seconds>(cfg_.clock.Now().time_since_epoch()).count()};
  }
  CertificateSummary summary;
  if (auto err = VerifyCertificate(*root_, leaf, extra, times, cfg_.sct_threshold, identities, &summary)) return err;
  o.certificate = std::move(summary);
  *out = std::move(o);
  return {};
}

}  // namespace kelto::sigstore::sigverify
