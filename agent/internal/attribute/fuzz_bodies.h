// Property checks on arbitrary input, shared by the libFuzzer targets and a
// bounded deterministic pass in the unit tests. Each returns the empty text
// when every property holds, else a description of the first that failed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::attribute::fuzz {

// ParseName never crashes, fails only with the known messages, and a parsed
// name (or any name built from the input) comes back unchanged from its text
// form, unless it holds a character that the text form writes with a short
// escape (\b \t \n \f \r), which the parser refuses.
std::string CheckParseName(std::string_view data);

// ParseFilter never crashes and fails only with the known messages; a
// pattern without wildcards matches exactly the name it spells; and a
// pattern built from the input matches a name built from the input exactly
// when a plain reference matcher says so.
std::string CheckFilter(std::string_view data);

}  // namespace kelto::attribute::fuzz
