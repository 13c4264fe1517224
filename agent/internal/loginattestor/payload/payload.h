// Reading and writing the JSON payloads of agent attestors: members written
// in a fixed order, byte strings as standard base64 with padding; on reading,
// unknown members are ignored and names match without regard to case (an
// exact match wins).
//
// Text that is not UTF-8 is refused both ways rather than repaired: a proof
// or an answer whose bytes were replaced is one the central service cannot
// verify, and the refusal names the member and the offset (never the text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonparse/jsonparse.h"
#include "common/xerrors/errors.h"

namespace kelto::payload {

using Writer = nlohmann::ordered_json;

// Outside JSON as a value, bounded in depth and never throwing: see
// jsonparse. The parser's own message is never used: it quotes the input,
// which may be a secret.
using jsonparse::ErrNotUTF8;
using jsonparse::ErrTooDeep;
using jsonparse::kMaxDepth;
using jsonparse::Parse;

// The payload as a JSON object through Parse: its failures, or "payload is
// a JSON %s, not an object".
xerrors::Error ParseObject(std::string_view data, nlohmann::json* out);

// The member of that name, or null when absent.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// A byte-string member: absent or null leaves *out empty; anything but
// padded standard base64 text fails, naming the member.
xerrors::Error Bytes(const nlohmann::json& obj, std::string_view name, std::string* out);

// A record member: null when absent or null; a non-object fails.
xerrors::Error Record(const nlohmann::json& obj, std::string_view name, const nlohmann::json** out);

// A text member: absent or null leaves *out empty; any other kind fails
// with "<name> is not a string".
xerrors::Error Text(const nlohmann::json& obj, std::string_view name, std::string* out);

// Standard padded base64, for the writers.
std::string B64(std::string_view bytes);

// The compact JSON text. A key or text that is not UTF-8 fails with "json:
// member %q is not valid UTF-8 (byte 0x%02x at offset %d)" (matches
// ErrNotUTF8); the caller wraps it with its "marshal ..." phrase.
xerrors::Error Compact(const Writer& w, std::string* out);

using jsonparse::InvalidUTF8At;

}  // namespace kelto::payload

struct evp_pkey_st;

namespace kelto::payload {

// The kind of a private key as the attestors' messages name it:
// "*rsa.PrivateKey", "*ecdsa.PrivateKey", "ed25519.PrivateKey",
// "*dsa.PrivateKey", or "unknown key (<OpenSSL type>)".
std::string KeyKindName(const evp_pkey_st* key);

}  // namespace kelto::payload
