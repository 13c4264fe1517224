// Reading and writing the JSON payloads of agent attestors: members written
// in a fixed order, byte strings as standard base64 with padding; on reading,
// unknown members are ignored and names match without regard to case (an
// exact match wins).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/xerrors/errors.h"

namespace kelto::payload {

using Writer = nlohmann::ordered_json;

// The payload as a JSON object; "unexpected end of JSON input",
// "invalid character ..." style failures, or "payload is not a JSON object".
xerrors::Error ParseObject(std::string_view data, nlohmann::json* out);

// The member of that name, or null when absent.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// A byte-string member: absent or null leaves *out empty; anything but
// padded standard base64 text fails, naming the member.
xerrors::Error Bytes(const nlohmann::json& obj, std::string_view name, std::string* out);

// A record member: null when absent or null; a non-object fails.
xerrors::Error Record(const nlohmann::json& obj, std::string_view name, const nlohmann::json** out);

// Standard padded base64, for the writers.
std::string B64(std::string_view bytes);

// The compact JSON text.
std::string Compact(const Writer& w);

}  // namespace kelto::payload

struct evp_pkey_st;

namespace kelto::payload {

// The kind of a private key as the attestors' messages name it:
// "*rsa.PrivateKey", "*ecdsa.PrivateKey", "ed25519.PrivateKey",
// "*dsa.PrivateKey", or "unknown key (<OpenSSL type>)".
std::string KeyKindName(const evp_pkey_st* key);

}  // namespace kelto::payload
