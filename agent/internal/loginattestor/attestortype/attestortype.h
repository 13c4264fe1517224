// The names of the agent attestor types and their lookup.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::attestortype {

// Every known attestor type, in registration order, which is also the order
// TypeFromString searches. "github" and "gcp_agent_identity" are known names
// the agent has no attestor for.
//   X(enumerator, name)
#define KELTO_AGENT_ATTESTOR_TYPES(X)        \
  X(kAwsIid, "aws_iid")                      \
  X(kExtension, "extension")                 \
  X(kAwsToken, "aws_token")                  \
  X(kX509Pop, "x509pop")                     \
  X(kAzureMsi, "azure_msi")                  \
  X(kAzureImds, "azure_imds")                \
  X(kGcpIit, "gcp_iit")                      \
  X(kTpmEk, "tpm_ek")                        \
  X(kTpmDevId, "tpm_devid")                  \
  X(kHttpDns, "http_dns")                    \
  X(kGithub, "github")                       \
  X(kCustomJwt, "custom_jwt")                \
  X(kSshPop, "ssh_pop")                      \
  X(kStaticKey, "static_key")                \
  X(kK8sToken, "k8s_token")                  \
  X(kGcpAgentIdentity, "gcp_agent_identity") \
  X(kKerberos, "kerberos")

enum class Known {
#define KELTO_ATTESTOR_ENUM(e, name) e,
  KELTO_AGENT_ATTESTOR_TYPES(KELTO_ATTESTOR_ENUM)
#undef KELTO_ATTESTOR_ENUM
};

// The name of a known type.
std::string_view NameOf(Known k);

// An attestor type: one of the known names.
class Type {
 public:
  Type() = default;
  explicit Type(std::string name) : name_(std::move(name)) {}
  explicit Type(Known k) : name_(NameOf(k)) {}
  bool Valid() const { return !name_.empty(); }
  const std::string& String() const { return name_; }
  friend bool operator==(const Type&, const Type&) = default;

 private:
  std::string name_;
};

// Every known type name, in registration order.
std::span<const std::string_view> KnownTypes();

// The type of exactly that name (byte for byte), or
// "unknown attestor type: %q".
xerrors::Error TypeFromString(std::string_view name, Type* out);

}  // namespace kelto::attestortype
