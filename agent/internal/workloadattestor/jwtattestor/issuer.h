// The issuers whose tokens the JWT attestor accepts, as the agent's
// configuration lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::jwtattestor {

struct Issuer {
  std::string issuer;    // compared byte for byte with a token's "iss"
  std::string jwks_uri;  // empty: found by discovery from `issuer`

  friend bool operator==(const Issuer&, const Issuer&) = default;
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;
};

// Ordered; with several entries for one issuer, the first counts.
class IssuerAllowList : public std::vector<Issuer> {
 public:
  using std::vector<Issuer>::vector;

  // A copy of the first entry whose issuer equals `iss` exactly (no trimming,
  // no case folding).
  std::optional<Issuer> Contains(std::string_view iss) const;
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const;
};

class IssuerAllowListFetcher {
 public:
  virtual ~IssuerAllowListFetcher() = default;
  // The current list; false when there is none (the list is empty).
  virtual bool GetIssuerAllowList(IssuerAllowList* out) const = 0;
};

}  // namespace kelto::jwtattestor
