/*
 * Reads typed members out of parsed JSON objects and writes JSON back as compact text. The readers
 * share Member for the lookup and treat an absent or null member as success, while a value of the
 * wrong kind is an error that names the member. Writing checks every text for valid UTF-8 first,
 * so a failure can say where it lies. A last helper names the kind of a private key.
 */
#include "agent/internal/loginattestor/payload/payload.h"

#include <exception>

#include "common/core/base64.h"
#include "common/core/format.h"

namespace kelto::payload {
namespace {

// The first text (key or value) of v that is not UTF-8, with its member's
// name.
bool FindInvalidText(const Writer& v, const std::string& name, std::string* member, size_t* at, unsigned char* byte) {
  auto check = [&](const std::string& text, const std::string& where) {
    const size_t i = InvalidUTF8At(text);
    if (i == std::string::npos) return false;
    *member = where;
    *at = i;
    *byte = static_cast<unsigned char>(text[i]);
    return true;
  };
  switch (v.type()) {
    case Writer::value_t::string:
      return check(v.get_ref<const std::string&>(), name);
    case Writer::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (check(it.key(), it.key()) || FindInvalidText(it.value(), it.key(), member, at, byte)) return true;
      }
      return false;
    case Writer::value_t::array:
      for (const auto& e : v) {
        if (FindInvalidText(e, name, member, at, byte)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Folds ASCII letters only; all other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      // Integers, unsigned integers and floating-point values share this name.
      return "number";
  }
}

}  // namespace

// *out is assigned only when the text parses and its top level is an object.
xerrors::Error ParseObject(std::string_view data, nlohmann::json* out) {
  nlohmann::json v;
  if (auto err = Parse(data, &v)) return err;
  if (!v.is_object()) return xerrors::Newf("payload is a JSON %s, not an object", KindName(v));
  *out = std::move(v);
  return {};
}

// An exact match wins over one that differs in case. Among several of the latter the first in key
// order is taken: asked for "key", an object with "KEY" and "Key" gives "KEY". The pointer leads
// into obj, so it must not outlive it.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// An absent or null member gives an empty result, which the caller cannot tell from an empty text.
xerrors::Error Bytes(const nlohmann::json& obj, std::string_view name, std::string* out) {
  out->clear();
  const nlohmann::json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return xerrors::Newf("member %q: expected base64 text, got a JSON %s", name, KindName(*m));
  if (!core::Base64Decode(m->get_ref<const std::string&>(), out)) {
    return xerrors::Newf("member %q: illegal base64 data", name);
  }
  return {};
}

// Success with *out null means absent or null, so callers must test the pointer before using it.
xerrors::Error Record(const nlohmann::json& obj, std::string_view name, const nlohmann::json** out) {
  *out = nullptr;
  const nlohmann::json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_object()) return xerrors::Newf("member %q: expected an object, got a JSON %s", name, KindName(*m));
  *out = m;
  return {};
}

// Unlike Bytes, this leaves *out as it was when the member is absent or null, so a default set
// beforehand survives.
xerrors::Error Text(const nlohmann::json& obj, std::string_view name, std::string* out) {
  const nlohmann::json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return xerrors::Newf("%s is not a string", name);
  *out = m->get<std::string>();
  return {};
}

std::string B64(std::string_view bytes) {
  return core::Base64Encode(bytes);
}

xerrors::Error Compact(const Writer& w, std::string* out) {
  std::string member;
  size_t at = 0;
  unsigned char byte = 0;
  // dump() throws on invalid UTF-8. Checking first gives an error with a position instead: for
  // member "a" holding "x" and then byte 0xff, it reports "a", 0xff and offset 1.
  if (FindInvalidText(w, "", &member, &at, &byte)) {
    return xerrors::Builder::Make(
        core::Sprintf("json: member %q is not valid UTF-8 (byte 0x%02x at offset %d)", member, byte, at),
        {ErrNotUTF8()}, false, true, std::source_location::current());
  }
  try {
    *out = w.dump();
  } catch (const std::exception& e) {
    // Every text was checked above; this only keeps a library exception
    // from ending the calling thread.
    return xerrors::Newf("json: %s", e.what());
  }
  return {};
}

}  // namespace kelto::payload

#include <openssl/evp.h>
#include <openssl/objects.h>

namespace kelto::payload {

// Looks only at the key's type, and spells it the way Go names its private key types. RSA and
// RSA-PSS keys share one name.
std::string KeyKindName(const evp_pkey_st* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "*rsa.PrivateKey";
    case EVP_PKEY_EC:
      return "*ecdsa.PrivateKey";
    case EVP_PKEY_ED25519:
      return "ed25519.PrivateKey";
    case EVP_PKEY_DSA:
      return "*dsa.PrivateKey";
    default:
      return core::Sprintf("unknown key (%s)", OBJ_nid2sn(EVP_PKEY_get_base_id(key)));
  }
}

}  // namespace kelto::payload
