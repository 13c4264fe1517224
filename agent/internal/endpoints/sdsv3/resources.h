// The secrets an Envoy proxy asks for over SDS: "default" (its X.509-SVID and
// key) and "ROOTCA" (the trust bundles it validates peers with), as
// discovery resources whose version follows their serialized content.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/credrecords/credrecords.h"
#include "common/xerrors/errors.h"
#include "protos/envoy/extensions/transport_sockets/tls/v3/secret.pb.h"
#include "protos/envoy/service/discovery/v3/discovery.pb.h"

namespace kelto::sdsv3 {

inline constexpr std::string_view kDefaultSecretName = "default";
inline constexpr std::string_view kRootCASecretName = "ROOTCA";
inline constexpr std::string_view kSecretTypeURL =
    "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret";
inline constexpr std::string_view kSPIFFEValidatorName = "envoy.tls.cert_validator.spiffe";

using Resources = std::vector<envoy::service::discovery::v3::Resource>;

// Empty when the update carries no SVID.
xerrors::Error BuildTLSCertificateResources(const credrecords::X509SVIDUpdate& update, Resources* out);
// One "ROOTCA" resource in the SPIFFE validator form, every trust domain
// sorted by name.
xerrors::Error BuildValidationContextResources(const credrecords::X509BundlesUpdate& update, Resources* out);
// One "ROOTCA" resource with every authority in one trusted-CA text.
xerrors::Error BuildLegacyValidationContextResources(const credrecords::X509BundlesUpdate& update, Resources* out);
// The "ROOTCA" resources of update in either form, built once for every
// stream of the process: a bundle change reaches every stream with the same
// bundle set, and each stream keeping its own copy of the same bytes would
// cost as much as the set times the streams. The result never changes.
xerrors::Error SharedValidationContextResources(const credrecords::X509BundlesUpdate& update, bool legacy,
                                                std::shared_ptr<const Resources>* out);

xerrors::Error BuildSecretResource(std::string_view name,
                                   const envoy::extensions::transport_sockets::tls::v3::Secret& secret,
                                   envoy::service::discovery::v3::Resource* out);
// The version of a packed secret: 16 lower-case hex digits from its SHA-256.
std::string ResourceHash(const google::protobuf::Any& any);

// The message's bytes with map entries and unknown fields in a fixed order,
// so equal messages give equal bytes and equal versions.
xerrors::Error SerializeDeterministic(const google::protobuf::Message& m, std::string* out);
// Packs with the deterministic bytes.
xerrors::Error PackDeterministic(const google::protobuf::Message& m, google::protobuf::Any* out);

}  // namespace kelto::sdsv3
