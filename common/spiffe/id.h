// Trust domains and SPIFFE IDs, checked by the rules of the public SPIFFE ID
// standard: the "spiffe" scheme, a lower-case trust domain name of letters,
// digits, ".", "-" and "_" (at most 255 bytes), and an optional path of
// non-empty segments of letters, digits, ".", "-" and "_" without "." or ".."
// segments and without a trailing "/" (the whole ID at most 2048 bytes).
// Nothing is percent-decoded: an ID is compared byte for byte.
//
//   spiffe::ID id;
//   if (auto err = spiffe::IDFromString("spiffe://example.org/ns/web", &id)) ...;
//   id.trust_domain().Name();   // "example.org"
//   id.Path();                  // "/ns/web"
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::spiffe {

inline constexpr size_t kMaxTrustDomainLength = 255;
inline constexpr size_t kMaxIDLength = 2048;

class ID;

// The name of a trust domain; the zero value has no name.
class TrustDomain {
 public:
  TrustDomain() = default;

  // The bare name ("example.org").
  const std::string& Name() const { return name_; }
  std::string String() const { return name_; }
  // "spiffe://" followed by the name.
  std::string IDString() const;
  // The SPIFFE ID of the trust domain itself (no path).
  ID ToID() const;
  bool IsZero() const { return name_.empty(); }

  friend bool operator==(const TrustDomain&, const TrustDomain&) = default;
  friend std::strong_ordering operator<=>(const TrustDomain& a, const TrustDomain& b) {
    return a.name_.compare(b.name_) <=> 0;
  }

 private:
  friend xerrors::Error TrustDomainFromString(std::string_view, TrustDomain*);
  friend xerrors::Error IDFromString(std::string_view, ID*);
  friend class ID;
  explicit TrustDomain(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A SPIFFE ID; the zero value has no trust domain.
class ID {
 public:
  ID() = default;

  const TrustDomain& trust_domain() const { return td_; }
  // Empty, or "/" followed by the segments.
  const std::string& Path() const { return path_; }
  // "spiffe://<trust domain><path>"; empty for the zero ID.
  std::string String() const;
  bool IsZero() const { return td_.IsZero(); }
  bool MemberOf(const TrustDomain& td) const { return !IsZero() && td_ == td; }

  friend bool operator==(const ID&, const ID&) = default;
  friend std::strong_ordering operator<=>(const ID& a, const ID& b) {
    if (auto c = a.td_ <=> b.td_; c != 0) return c;
    return a.path_.compare(b.path_) <=> 0;
  }

 private:
  friend xerrors::Error IDFromString(std::string_view, ID*);
  friend xerrors::Error IDFromPath(const TrustDomain&, std::string_view, ID*);
  friend class TrustDomain;
  ID(TrustDomain td, std::string path) : td_(std::move(td)), path_(std::move(path)) {}
  TrustDomain td_;
  std::string path_;
};

// A bare trust domain name, or a SPIFFE ID (text containing ":/") whose trust
// domain is taken. On failure out is left unchanged.
xerrors::Error TrustDomainFromString(std::string_view text, TrustDomain* out);

// A SPIFFE ID in its text form. On failure out is left unchanged.
xerrors::Error IDFromString(std::string_view text, ID* out);

// The ID of a path ("" or "/a/b") in a trust domain.
xerrors::Error IDFromPath(const TrustDomain& td, std::string_view path, ID* out);

// For constants in tests and tools: the parsed value, or std::invalid_argument.
TrustDomain RequireTrustDomainFromString(std::string_view text);
ID RequireIDFromString(std::string_view text);

}  // namespace kelto::spiffe
