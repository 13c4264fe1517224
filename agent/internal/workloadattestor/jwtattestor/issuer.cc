#include "agent/internal/workloadattestor/jwtattestor/issuer.h"

namespace kelto::jwtattestor {

xerrors::Error Issuer::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  enc.AddString("issuer", issuer);
  enc.AddString("jwks_uri", jwks_uri);
  return xerrors::Error();
}

std::optional<Issuer> IssuerAllowList::Contains(std::string_view iss) const {
  for (const Issuer& entry : *this) {
    if (entry.issuer == iss) return entry;
  }
  return std::nullopt;
}

xerrors::Error IssuerAllowList::MarshalLogArray(xlog::ArrayEncoder& enc) const {
  for (const Issuer& entry : *this) {
    if (xerrors::Error err = enc.AppendObject(entry); err) {
      return xerrors::Wrap(err, "failed to append issuer object");
    }
  }
  return xerrors::Error();
}

}  // namespace kelto::jwtattestor
