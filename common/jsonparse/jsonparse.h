// Reading JSON that came from outside the process (a metadata body, a
// challenge, a child's answer): bounded in depth while it is read, never
// throwing, and never quoting the input in its refusals, which may carry a
// secret or megabytes.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/xerrors/errors.h"

namespace kelto::jsonparse {

// How deep outside JSON may nest (the value itself is level 1). Deeper
// input is refused while it is read, so no deep tree is ever built.
inline constexpr int kMaxDepth = 64;

// Marks the failures of text that is not UTF-8: the value was complete and
// well framed, only its bytes are refused.
const xerrors::Error& ErrNotUTF8();
// Marks the refusal of JSON nested deeper than kMaxDepth.
const xerrors::Error& ErrTooDeep();

// data as a value. Failures: "JSON text is not valid UTF-8 (byte 0x%02x at
// offset %d)" (matches ErrNotUTF8), "JSON nested deeper than 64 levels (at
// offset %d)" (matches ErrTooDeep), "invalid JSON payload". Text that is not
// UTF-8 is reported as such only when that is its sole fault.
xerrors::Error Parse(std::string_view data, nlohmann::json* out);

// JSON's white space: space, tab, line feed, carriage return.
bool IsSpace(char c);

// The end of the first complete JSON value in buf (leading white space
// included), 0 when more input is needed; at eof, the whole rest when it is
// not complete. For a stream of values, such as a child's answers: only
// framing is decided here, Parse judges validity. A scalar (or a stray
// character) ends at white space or a structural character.
size_t ValueEnd(std::string_view buf, bool eof);

// The offset of the first byte of s that does not begin a well-formed UTF-8
// sequence, or npos.
size_t InvalidUTF8At(std::string_view s);

}  // namespace kelto::jsonparse
