/*
 * Splits a URL into scheme and host, then accepts it only if both are present and the scheme is
 * "https". ParseURL leaves an output untouched when that part is absent and still succeeds, so
 * ValidateRekorURL starts from empty strings and tests for them afterwards.
 */
#include "agent/internal/validations/rekor_url.h"

#include <cctype>
#include <string>

namespace kelto::validations {
namespace {

// The scheme and host of a URL, read the way URL parsers of the standard
// form do: a scheme is a letter followed by letters, digits, "+", "-" or
// "." and a colon; an authority follows "//".
xerrors::Error ParseURL(std::string_view s, std::string* scheme, std::string* host) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return xerrors::New("invalid control character in URL");
  }
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return xerrors::New("missing protocol scheme");
      *scheme = std::string(s.substr(0, i));
      // Schemes ignore case, so "HTTPS" becomes "https" before the caller compares it.
      for (auto& ch : *scheme) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      rest = s.substr(i + 1);
    }
    break;
  }
  // Without "//" there is no host, as in "mailto:x"; this is no parse error, and the caller
  // refuses the empty host.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view h = authority;
  // Bracketed IPv6 addresses contain colons, so they are handled before the search for a port:
  // "[::1]:3000" gives the host "[::1]", brackets included.
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return xerrors::New("missing ']' in host");
    auto port = h.substr(close + 1);
    if (!port.empty() && port[0] != ':') return xerrors::New("invalid port after host");
    h = h.substr(0, close + 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    for (char c : h.substr(colon + 1)) {
      if (!isdigit(static_cast<unsigned char>(c))) {
        return xerrors::Newf("invalid port %q after host", std::string(h.substr(colon)));
      }
    }
    h = h.substr(0, colon);
  }
  for (char c : h) {
    if (c == ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return xerrors::New("invalid character in host name");
    }
  }
  *host = std::string(h);
  return {};
}

}  // namespace

xerrors::Error ValidateRekorURL(std::string_view text) {
  std::string scheme, host;
  if (auto err = ParseURL(text, &scheme, &host)) return xerrors::Newf("invalid URL %q: %w", std::string(text), err);
  // Runs before the HTTPS check, so "rekor.example.com" is reported as not absolute rather than as
  // lacking HTTPS.
  if (scheme.empty() || host.empty()) return xerrors::Newf("%q must be an absolute URL with a host", std::string(text));
  if (scheme != "https") return xerrors::Newf("%q must use HTTPS", std::string(text));
  return {};
}

}  // namespace kelto::validations
