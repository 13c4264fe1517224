/*
 * Searches the allow list from the front by plain string comparison and writes it to the log entry
 * by entry.
 */
#include "agent/internal/workloadattestor/jwtattestor/issuer.h"

namespace kelto::jwtattestor {

std::optional<Issuer> IssuerAllowList::Contains(std::string_view iss) const {
  for (const Issuer& entry : *this) {
    // Returned by value, so the result outlives the list.
    if (entry.issuer == iss) return entry;
  }
  return std::nullopt;
}

xerrors::Error IssuerAllowList::MarshalLogArray(xlog::ArrayEncoder& enc) const {
  for (const Issuer& entry : *this) {
    const auto object = xlog::ObjectFunc{[&entry](xlog::ObjectEncoder& e) {
      e.AddString("issuer", entry.issuer);
      e.AddString("jwks_uri", entry.jwks_uri);
      return xerrors::Error();
    }};
    // The first entry that fails to encode ends the whole encoding.
    if (xerrors::Error err = enc.AppendObject(object); err) {
      return xerrors::Wrap(err, "failed to append issuer object");
    }
  }
  return xerrors::Error();
}

}  // namespace kelto::jwtattestor
