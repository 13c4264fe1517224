// The one translation unit that holds toml++'s parser; every other user
// includes <toml++/toml.h> with TOML_HEADER_ONLY=0 and links kelto_toml.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
