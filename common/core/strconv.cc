/*
 * Exact, case-sensitive matches against fixed spellings; mixed forms such as "tRUE" and text with
 * spaces give nullopt.
 */
#include "common/core/strconv.h"

namespace kelto::core {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace kelto::core
