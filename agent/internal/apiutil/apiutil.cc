/*
 * Turns a wire bundle into the agent's own bundle and collects its tainted key-set identifiers.
 * BundleFromProto fills a local bundle step by step and moves it into the output only at the end,
 * so a failure leaves the caller's object as it was.
 */
#include "agent/internal/apiutil/apiutil.h"

#include "common/x509util/x509util.h"
#include "protos/agent/v1/agentapi/api.pb.h"

namespace kelto::apiutil {
namespace {

// One loop serves the JWT and the WIT list: the member pointer picks the method that receives the
// keys, and kind goes only into the error texts. The first bad entry ends the conversion.
template <class Authorities>
xerrors::Error AddKeys(const Authorities& list, const char* kind, spiffe::Bundle& b,
                       xerrors::Error (spiffe::Bundle::*add)(const std::string&, spiffe::KeyPtr)) {
  for (const auto& a : list) {
    if (a.key_id().empty()) return xerrors::Newf("%s authority missing key ID", kind);
    spiffe::KeyPtr key;
    if (auto err = x509util::ParsePKIXPublicKey(a.public_key(), &key)) {
      return xerrors::Wrapf(err, "failed to parse %s authority public key", kind);
    }
    if (auto err = (b.*add)(a.key_id(), std::move(key))) {
      return xerrors::Wrapf(err, "failed to add %s authority to bundle", kind);
    }
  }
  return {};
}

}  // namespace

xerrors::Error BundleFromProto(const agentapi::Bundle* in, spiffe::Bundle* out) {
  // The default instance has an empty trust domain name, so null takes the same route through the
  // parse below as an empty message.
  const agentapi::Bundle& pb = in != nullptr ? *in : agentapi::Bundle::default_instance();
  spiffe::TrustDomain td;
  if (auto err = spiffe::TrustDomainFromString(pb.trust_domain_name(), &td)) {
    return xerrors::Wrap(err, "failed to parse bundle trust domain");
  }
  spiffe::Bundle b(td);
  if (pb.sequence_number() != 0) b.SetSequenceNumber(pb.sequence_number());
  if (pb.refresh_hint() != 0) b.SetRefreshHint(std::chrono::seconds(pb.refresh_hint()));
  for (const auto& a : pb.x509_authorities()) {
    spiffe::CertPtr cert;
    if (auto err = x509util::ParseCertificateDER(a.certificate(), &cert)) {
      return xerrors::Wrap(err, "failed to parse bundle certificate");
    }
    b.AddX509Authority(std::move(cert));
  }
  if (auto err = AddKeys(pb.jwt_authorities(), "JWT", b, &spiffe::Bundle::AddJWTAuthority)) return err;
  if (auto err = AddKeys(pb.wit_authorities(), "WIT", b, &spiffe::Bundle::AddWITAuthority)) return err;
  *out = std::move(b);
  return {};
}

KeySetIDs TaintedKeySetIDsFromProto(const agentapi::Bundle& in) {
  // The set drops repeated identifiers.
  return KeySetIDs(in.tainted_key_set_ids().begin(), in.tainted_key_set_ids().end());
}

}  // namespace kelto::apiutil
