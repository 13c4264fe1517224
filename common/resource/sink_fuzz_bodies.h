// A property check of the pull protocol's sink on arbitrary response
// sequences, shared by the libFuzzer target and a bounded deterministic pass
// in the unit tests. Returns the empty text when every property holds, else
// a description of the first that failed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::resource::fuzz {

// The input is read as a sequence of responses (resources over a small key
// pool, new chunks with sizes, zlib data that is valid, damaged or raw,
// `more` flags) given to a sink over a store that already holds a
// container. The sink never crashes, a failed session changes nothing, and
// whatever it stores has data for every chunk key its resources name.
std::string CheckSink(std::string_view data);

}  // namespace kelto::resource::fuzz
