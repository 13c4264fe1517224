/*
 * Turns credential updates into SDS discovery resources. An update becomes an Envoy Secret, the
 * Secret is packed into an Any with deterministic bytes, and the resource's version is hashed from
 * those bytes, so any step that let equal input give different bytes would change the version.
 * Builders clear their output first and append to it as their last step, so a failed build leaves
 * it empty. The root CA build can also go through a process-wide memo, which keeps the two forms
 * apart.
 */
#include "agent/internal/endpoints/sdsv3/resources.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/pemutil/pem.h"
#include "common/spiffe/bundlesetmemo.h"

namespace kelto::sdsv3 {
namespace {

namespace tls = envoy::extensions::transport_sockets::tls::v3;
using envoy::service::discovery::v3::Resource;

}  // namespace

xerrors::Error SerializeDeterministic(const google::protobuf::Message& m, std::string* out) {
  // Written into a buffer of the exact size: a growing string would keep up
  // to twice the bytes for as long as the resource lives.
  const size_t size = m.ByteSizeLong();
  // ArrayOutputStream takes its size as an int, so a larger size could not survive the cast below.
  if (size > static_cast<size_t>(INT_MAX)) return xerrors::Newf("failed to serialize %s", m.GetTypeName());
  std::string buf(size, '\0');
  {
    // The inner scope ends both streams before buf, which they write into, is moved away.
    google::protobuf::io::ArrayOutputStream raw(buf.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    // Relies on the sizes cached by ByteSizeLong above, so the message must not be changed by
    // anyone between the two calls; the byte count check below catches a length that no longer
    // fits.
    m.SerializeWithCachedSizes(&coded);
    if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
      return xerrors::Newf("failed to serialize %s", m.GetTypeName());
    }
  }
  *out = std::move(buf);
  return xerrors::Error();
}

xerrors::Error PackDeterministic(const google::protobuf::Message& m, google::protobuf::Any* out) {
  std::string value;
  if (xerrors::Error err = SerializeDeterministic(m, &value); err) return err;
  out->set_type_url("type.googleapis.com/" + m.GetTypeName());
  out->set_value(std::move(value));
  return xerrors::Error();
}

std::string ResourceHash(const google::protobuf::Any& any) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(any.value().data()), any.value().size(), h);
  // Only the first two bytes are folded; the rest of the version is the
  // digest's bytes 2 to 7 as they are. Peers compare versions, so the form
  // stays exactly this.
  for (int i = 0; i < 2; ++i) h[i] = h[i] ^ h[i + 8] ^ h[i + 16] ^ h[i + 24];
  static const char hex[] = "0123456789abcdef";
  std::string v(16, '0');
  for (int i = 0; i < 8; ++i) {
    // High nibble first: a byte 0x3a at i = 1 puts '3' at index 2 and 'a' at index 3, and eight
    // bytes fill all 16 places.
    v[2 * i] = hex[h[i] >> 4];
    v[2 * i + 1] = hex[h[i] & 0xf];
  }
  return v;
}

xerrors::Error BuildSecretResource(std::string_view name, const tls::Secret& secret, Resource* out) {
  google::protobuf::Any any;
  if (xerrors::Error err = PackDeterministic(secret, &any); err) {
    return xerrors::Wrap(err, "marshalling secret to Any");
  }
  out->set_name(std::string(name));
  // Hash before the move below, which gives away the bytes the version is made from.
  out->set_version(ResourceHash(any));
  *out->mutable_resource() = std::move(any);
  return xerrors::Error();
}

xerrors::Error BuildTLSCertificateResources(const credrecords::X509SVIDUpdate& update, Resources* out) {
  out->clear();
  const spiffe::X509SVID& svid = update.X509SVID;
  // With neither a chain nor a key in either form, success with an empty list is the answer, not
  // an error.
  if (svid.Certificates.empty() && !svid.PrivateKey && !update.PrivateKeyDER) return xerrors::Error();
  std::string key;
  // The encoded key wins when present, since a stream may have dropped the parsed one; both
  // branches yield PEM.
  if (update.PrivateKeyDER) {
    key = pemutil::EncodeBlock(pemutil::kPrivateKeyType, *update.PrivateKeyDER);
  } else if (xerrors::Error err = pemutil::EncodePKCS8PrivateKey(svid.PrivateKey.get(), &key); err) {
    return err;
  }
  tls::Secret secret;
  secret.set_name(std::string(kDefaultSecretName));
  tls::TlsCertificate* cert = secret.mutable_tls_certificate();
  cert->mutable_certificate_chain()->set_inline_bytes(pemutil::EncodeCertificates(svid.Certificates));
  cert->mutable_private_key()->set_inline_bytes(std::move(key));
  Resource r;
  if (xerrors::Error err = BuildSecretResource(kDefaultSecretName, secret, &r); err) return err;
  out->push_back(std::move(r));
  return xerrors::Error();
}

xerrors::Error BuildValidationContextResources(const credrecords::X509BundlesUpdate& update, Resources* out) {
  out->clear();
  tls::SPIFFECertValidatorConfig config;
  if (update.X509Bundles) {
    std::vector<std::pair<std::string, std::string>> domains;
    for (const auto& [td, bundle] : update.X509Bundles->Map()) {
      domains.emplace_back(td.Name(), pemutil::EncodeCertificates(bundle->X509Authorities()));
    }
    // The order of a repeated field is part of the serialized bytes, so it feeds the version too.
    std::sort(domains.begin(), domains.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, pem] : domains) {
      auto* td = config.add_trust_domains();
      td->set_name(name);
      // Set even when empty: the field's presence is what Envoy reads.
      td->mutable_trust_bundle()->set_inline_bytes(std::move(pem));
    }
  }
  tls::Secret secret;
  secret.set_name(std::string(kRootCASecretName));
  auto* validator = secret.mutable_validation_context()->mutable_custom_validator_config();
  validator->set_name(std::string(kSPIFFEValidatorName));
  // The config ends up as opaque bytes inside the secret, so the outer deterministic pass cannot
  // reorder it; it has to be packed deterministically here as well.
  if (xerrors::Error err = PackDeterministic(config, validator->mutable_typed_config()); err) {
    return xerrors::Wrap(err, "marshalling validator config to Any");
  }
  Resource r;
  if (xerrors::Error err = BuildSecretResource(kRootCASecretName, secret, &r); err) return err;
  out->push_back(std::move(r));
  return xerrors::Error();
}

xerrors::Error BuildLegacyValidationContextResources(const credrecords::X509BundlesUpdate& update, Resources* out) {
  out->clear();
  std::string pem;
  if (update.X509Bundles) {
    // The set iterates in ascending trust domain name.
    for (const auto& [td, bundle] : update.X509Bundles->Map())
      pem += pemutil::EncodeCertificates(bundle->X509Authorities());
  }
  tls::Secret secret;
  secret.set_name(std::string(kRootCASecretName));
  // Runs for a missing bundle set too, which leaves trusted_ca present with empty bytes.
  secret.mutable_validation_context()->mutable_trusted_ca()->set_inline_bytes(std::move(pem));
  Resource r;
  if (xerrors::Error err = BuildSecretResource(kRootCASecretName, secret, &r); err) return err;
  out->push_back(std::move(r));
  return xerrors::Error();
}

xerrors::Error SharedValidationContextResources(const credrecords::X509BundlesUpdate& update, bool legacy,
                                                std::shared_ptr<const Resources>* out) {
  // One memo per form. Never destroyed: streams may still be ending on
  // other threads while the process exits.
  static spiffe::BundleSetMemo<Resources>* const memos = new spiffe::BundleSetMemo<Resources>[2];
  // The memo is asked by bundle set alone, so a single one for both forms could answer a legacy
  // request with the validator form. Index 0 holds the validator form, index 1 the legacy one.
  return memos[legacy ? 1 : 0].Get(
      update.X509Bundles,
      [&](Resources* built) {
        return legacy ? BuildLegacyValidationContextResources(update, built)
                      : BuildValidationContextResources(update, built);
      },
      out);
}

}  // namespace kelto::sdsv3
