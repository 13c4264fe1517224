// The few URL operations key discovery needs, on libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::jwkscache {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port; brackets kept for IPv6
  std::string port;    // empty when absent
};

xerrors::Error ParseURL(std::string_view url, URLParts* out);
// The reference (a Location header) resolved against base.
xerrors::Error ResolveReference(std::string_view base, std::string_view ref, std::string* out);
// url with its host replaced and its port dropped.
xerrors::Error ReplaceHost(std::string_view url, std::string_view host, std::string* out);

}  // namespace kelto::jwkscache
