/*
 * Splits the text of an image reference into registry, repository, tag and digest, and fills in
 * Docker Hub's defaults. ParseReference works from the right, taking the digest, then the tag,
 * then deciding whether the first path component is a registry, because a colon means something
 * different in each part. The patterns are matched against whole parts, and ValidDigest also
 * serves the manifest parser and the registry client.
 */
#include "agent/internal/sigstore/oci/reference.h"

#include <re2/re2.h>

namespace kelto::sigstore::oci {
namespace {

// Letters and digits joined by one dot, one or two underscores, or a run of dashes, so "a--b"
// passes while "a..b" and "-a" do not. The pattern is compiled once, on first use.
const RE2& ComponentRE() {
  static const RE2 re("[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*");
  return re;
}
const RE2& DomainRE() {
  static const RE2 re(
      "(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*|\\[[0-9a-fA-F:.]+\\]"
      ")"
      "(?::[0-9]+)?");
  return re;
}
// Up to 128 characters, of which the first may not be a dot or a dash.
const RE2& TagRE() {
  static const RE2 re("[\\w][\\w.-]{0,127}");
  return re;
}

// True for empty text; ValidDigest checks the length before calling it.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool ValidDigest(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto alg = text.substr(0, colon);
  auto hex = text.substr(colon + 1);
  // An unknown algorithm gets length 0, which the next line refuses even when the hex part is
  // empty as well.
  size_t want = alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
  return want != 0 && hex.size() == want && IsHex(hex);
}

std::string Reference::String() const {
  if (!digest.empty()) return Context() + "@" + digest;
  return Context() + ":" + tag;
}

xerrors::Error ParseReference(std::string_view text, Reference* out) {
  if (text.empty()) return xerrors::New("could not parse reference: empty text");
  if (text.size() > 4096) return xerrors::New("could not parse reference: too long");
  // An image ID alone names no repository to look in.
  if (ValidDigest(text))
    return xerrors::Newf("could not parse reference: %s: a digest is not a reference", std::string(text));
  Reference r;
  std::string_view rest = text;
  // The digest goes first, since its own colon would otherwise be taken for the start of a tag.
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    auto d = rest.substr(at + 1);
    if (!ValidDigest(d)) return xerrors::Newf("could not parse reference: %s: invalid digest", std::string(text));
    r.digest = std::string(d);
    rest = rest.substr(0, at);
  }
  // A tag follows the last ':' that comes after the last '/'.
  auto slash = rest.rfind('/');
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    auto t = rest.substr(colon + 1);
    if (!RE2::FullMatch(t, TagRE()))
      return xerrors::Newf("could not parse reference: %s: invalid tag", std::string(text));
    r.tag = std::string(t);
    rest = rest.substr(0, colon);
  }
  std::string_view repo = rest;
  auto first = rest.find('/');
  if (first != std::string_view::npos) {
    auto head = rest.substr(0, first);
    // A first component without any of these marks is part of the repository: "bitnami/redis"
    // stays whole, while "ghcr.io/org" is split.
    if (head.find('.') != std::string_view::npos || head.find(':') != std::string_view::npos || head == "localhost" ||
        head.find('[') != std::string_view::npos) {
      if (!RE2::FullMatch(head, DomainRE())) {
        return xerrors::Newf("could not parse reference: %s: invalid registry", std::string(text));
      }
      r.registry = std::string(head);
      repo = rest.substr(first + 1);
    }
  }
  // Docker Hub's other names become one, so that the same image gives the same Context().
  if (r.registry.empty() || r.registry == "docker.io" || r.registry == "registry-1.docker.io") {
    r.registry = std::string(kDefaultRegistry);
  }
  if (repo.empty() || repo.size() > 255)
    return xerrors::Newf("could not parse reference: %s: invalid repository", std::string(text));
  size_t start = 0;
  int components = 0;
  while (true) {
    auto end = repo.find('/', start);
    auto comp = repo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Two slashes in a row or one at the end give an empty component, which fails the pattern.
    if (!RE2::FullMatch(comp, ComponentRE())) {
      return xerrors::Newf("could not parse reference: %s: repository must be lowercase", std::string(text));
    }
    ++components;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  r.repository = std::string(repo);
  // Must follow the registry defaults above: "nginx" becomes "library/nginx", but "ghcr.io/app"
  // keeps its single component.
  if (r.registry == kDefaultRegistry && components == 1) r.repository = "library/" + r.repository;
  // With a digest the tag stays empty, so a default is not mistaken for a tag that was given.
  if (r.tag.empty() && r.digest.empty()) r.tag = std::string(kDefaultTag);
  *out = std::move(r);
  return {};
}

}  // namespace kelto::sigstore::oci
