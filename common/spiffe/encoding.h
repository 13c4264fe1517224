// Base64 forms used by the key and bundle documents: the standard alphabet
// with padding (certificates in "x5c") and the URL-safe alphabet without
// padding (JWK key parameters).
#pragma once

#include <string>
#include <string_view>

namespace kelto::spiffe::internal {

std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
// False for text outside the alphabet or of an impossible length.
bool Base64Decode(std::string_view text, std::string* out);
bool Base64URLDecode(std::string_view text, std::string* out);

}  // namespace kelto::spiffe::internal
