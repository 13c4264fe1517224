// The issuers whose tokens the JWT attestor accepts, as the agent's
// configuration lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xerrors/errors.h"
#include "common/xlog/field.h"
#include "protos/resource/commonconf/records.h"

namespace kelto::jwtattestor {

// The configuration's trusted-issuer record, taken as it is.
using Issuer = commonconf::JWTAttestation_TrustedIssuer;

// Ordered; with several entries for one issuer, the first counts.
class IssuerAllowList : public std::vector<Issuer> {
 public:
  using std::vector<Issuer>::vector;
  explicit IssuerAllowList(std::vector<Issuer> entries) : std::vector<Issuer>(std::move(entries)) {}

  // A copy of the first entry whose issuer equals `iss` exactly (no trimming,
  // no case folding).
  std::optional<Issuer> Contains(std::string_view iss) const;
  // One object per entry, with "issuer" and "jwks_uri".
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const;
};

class IssuerAllowListFetcher {
 public:
  virtual ~IssuerAllowListFetcher() = default;
  // The current list; false when there is none (the list is empty).
  virtual bool GetIssuerAllowList(IssuerAllowList* out) const = 0;
};

}  // namespace kelto::jwtattestor
