// Base64 (RFC 4648) in the forms the wire formats use: the standard alphabet
// with padding (certificates, CBOR text forms, signatures) and the URL-safe
// alphabet without padding (JWS, JWK key parameters). Decoding is strict:
// nothing outside the alphabet, and leftover bits must be zero, so every
// text has one decoding.
#pragma once

#include <string>
#include <string_view>

namespace kelto::core {

enum class Base64Padding {
  kRequired,  // the length is a multiple of 4, "=" filling the last group
  kNone,      // no "=" at all
  kOptional,  // either of the above
};

std::string Base64Encode(std::string_view data);     // standard, padded
std::string Base64URLEncode(std::string_view data);  // URL-safe, unpadded
// False for text outside the alphabet or of an impossible length; *out is
// set only on success.
bool Base64Decode(std::string_view text, std::string* out, Base64Padding padding = Base64Padding::kRequired);
bool Base64URLDecode(std::string_view text, std::string* out);  // unpadded

}  // namespace kelto::core
