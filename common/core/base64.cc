/*
 * Converts between bytes and base64 text for two alphabets that differ in their last two
 * characters. The public functions only choose an alphabet and a padding rule; Encode and Decode
 * do the work for both. Decoding looks characters up in a reverse table and builds its result
 * locally, so the caller's string changes only on success.
 */
#include "common/core/base64.h"

#include <array>
#include <cstdint>

namespace kelto::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xfb would otherwise extend
    // its sign over the neighbouring bits.
    const uint32_t v =
        (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint32_t(uint8_t(data[i + 2]));
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, and the low four bits of the second are zero.
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    // Two bytes fill three characters with two zero bits at the end: 0xfb 0xff gives the values
    // 62, 63 and 60, which is "+/8" in the standard alphabet.
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Reverse = std::array<int8_t, 256>;

Reverse ReverseOf(const char* alphabet) {
  Reverse rev;
  // -1 marks a character outside the alphabet; the real values 0 to 63 fit in int8_t.
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
  return rev;
}

bool Decode(std::string_view text, const Reverse& rev, Base64Padding padding, std::string* out) {
  if (padding != Base64Padding::kNone) {
    // At most two "=" are stripped. A third stays in the text and fails the table lookup, as does
    // any "=" under kNone.
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    // Padding, when there is any, fills the last group of four.
    if ((padding == Base64Padding::kRequired || pads > 0) && text.size() % 4 != 0) return false;
    text.remove_suffix(pads);
  }
  // A last group of one character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  std::string res;
  res.reserve(text.size() * 3 / 4);
  // acc is never cleared: old bits shift out at the top, which is well defined for an unsigned
  // type, and only the low bits counted by bits are still to be written.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      res.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  *out = std::move(res);
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(data, kStd, true);
}
std::string Base64URLEncode(std::string_view data) {
  return Encode(data, kURL, false);
}
bool Base64Decode(std::string_view text, std::string* out, Base64Padding padding) {
  // Built once on first use; C++ makes the initialisation of a local static thread-safe.
  static const Reverse rev = ReverseOf(kStd);
  return Decode(text, rev, padding, out);
}
bool Base64URLDecode(std::string_view text, std::string* out) {
  static const Reverse rev = ReverseOf(kURL);
  return Decode(text, rev, Base64Padding::kNone, out);
}

}  // namespace kelto::core
