/*
 * Checks the text of trust domain names and SPIFFE IDs and turns it into values. The parsing
 * functions run CheckTrustDomainName and CheckPath on slices of the input and assign the output as
 * their last step, so a failure changes nothing. TrustDomainFromString hands ID-like text to
 * IDFromString, and the Require functions turn the returned error into an exception.
 */
#include "common/spiffe/id.h"

#include <stdexcept>

namespace kelto::spiffe {
namespace {

constexpr std::string_view kScheme = "spiffe://";

bool IsTrustDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool IsPathSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

xerrors::Error CheckTrustDomainName(std::string_view name) {
  if (name.empty()) return xerrors::New("trust domain is missing");
  // Length is tested before characters, so an overlong name with a bad character reports its
  // length.
  if (name.size() > kMaxTrustDomainLength) {
    return xerrors::Newf("trust domain name is longer than %d bytes", kMaxTrustDomainLength);
  }
  for (char c : name) {
    if (!IsTrustDomainChar(c)) {
      return xerrors::New(
          "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and underscores");
    }
  }
  return {};
}

xerrors::Error CheckPath(std::string_view path) {
  if (path.empty()) return {};
  if (path.front() != '/') return xerrors::New("path must have a leading slash");
  // Scanning starts after the leading slash. In "/a//b" the second segment starts at 3, where the
  // next slash also is, so it is empty with more text to come. In "/a/" it starts at 3, the end of
  // the text, and no slash follows: a trailing slash. A lone "/" ends the same way.
  size_t start = 1;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) {
      if (end == std::string_view::npos) return xerrors::New("path cannot have a trailing slash");
      return xerrors::New("path cannot contain empty segments");
    }
    // Only whole segments are refused; "..a" and "a.." pass.
    if (seg == "." || seg == "..") return xerrors::New("path cannot contain dot segments");
    for (char c : seg) {
      if (!IsPathSegmentChar(c)) {
        return xerrors::New("path segment characters are limited to letters, numbers, dots, dashes, and underscores");
      }
    }
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace

std::string TrustDomain::IDString() const {
  // The zero value gives an empty string, not a bare scheme.
  return IsZero() ? std::string() : std::string(kScheme) + name_;
}

ID TrustDomain::ToID() const {
  return ID(*this, "");
}

std::string ID::String() const {
  if (IsZero()) return {};
  std::string out;
  out.reserve(kScheme.size() + td_.name_.size() + path_.size());
  out.append(kScheme).append(td_.name_).append(path_);
  return out;
}

xerrors::Error TrustDomainFromString(std::string_view text, TrustDomain* out) {
  // The test is for ":/", not the full scheme, so "spiffe:/x" gets the scheme error, while
  // "example.org:8080" is checked as a name and fails on its colon.
  if (text.find(":/") != std::string_view::npos) {
    ID id;
    if (auto err = IDFromString(text, &id)) return err;
    *out = id.trust_domain();
    return {};
  }
  if (auto err = CheckTrustDomainName(text)) return err;
  *out = TrustDomain(std::string(text));
  return {};
}

xerrors::Error IDFromString(std::string_view text, ID* out) {
  if (text.empty()) return xerrors::New("cannot be empty");
  if (text.size() > kMaxIDLength) return xerrors::Newf("SPIFFE ID is longer than %d bytes", kMaxIDLength);
  if (text.substr(0, kScheme.size()) != kScheme) return xerrors::New("scheme is missing or invalid");
  const std::string_view rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  // Without a slash, slash is npos and the name is all of rest. The path keeps its slash, as
  // CheckPath requires: "example.org/ns/web" splits into "example.org" and "/ns/web".
  const std::string_view name = rest.substr(0, slash);
  if (auto err = CheckTrustDomainName(name)) return err;
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto err = CheckPath(path)) return err;
  *out = ID(TrustDomain(std::string(name)), std::string(path));
  return {};
}

xerrors::Error IDFromPath(const TrustDomain& td, std::string_view path, ID* out) {
  if (td.IsZero()) return xerrors::New("trust domain is missing");
  if (auto err = CheckPath(path)) return err;
  // The limit covers the whole ID: with "example.org" the scheme and name take 9 + 11 = 20 bytes,
  // leaving 2028 for the path.
  if (kScheme.size() + td.Name().size() + path.size() > kMaxIDLength) {
    return xerrors::Newf("SPIFFE ID is longer than %d bytes", kMaxIDLength);
  }
  *out = ID(td, std::string(path));
  return {};
}

TrustDomain RequireTrustDomainFromString(std::string_view text) {
  TrustDomain td;
  if (auto err = TrustDomainFromString(text, &td)) throw std::invalid_argument(err.Message());
  return td;
}

ID RequireIDFromString(std::string_view text) {
  ID id;
  if (auto err = IDFromString(text, &id)) throw std::invalid_argument(err.Message());
  return id;
}

}  // namespace kelto::spiffe
