#include "agent/cmd/fuzz_bodies.h"

#include <nlohmann/json.hpp>

#include "agent/cmd/configfile.h"
#include "common/core/exception.h"

namespace kelto::cmd::fuzz {
namespace {

constexpr std::string_view kFormats[] = {"yaml", "json", "toml", "dotenv"};

// Depth of a value, counted without recursion so that the check itself
// cannot run out of stack on a value the bound missed.
int Depth(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured()) {
      for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
  }
  return deepest;
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

std::string CheckConfigText(std::string_view data) {
  if (data.empty()) return "";
  const std::string_view format = kFormats[static_cast<unsigned char>(data[0]) % 4];
  const std::string_view text = data.substr(1);
  nlohmann::json out;
  xerrors::Error err;
  try {
    err = ParseConfigText(format, text, &out);
  } catch (...) {
    return std::string(format) + ": exception escaped: " + core::ExceptionText(std::current_exception());
  }
  if (err) {
    if (err.Message().empty()) return std::string(format) + ": error without a message";
    return "";
  }
  if (!out.is_object()) return std::string(format) + ": result is not a map";
  // The bound counts the top-level map as the first level; a TOML or JSON
  // scalar adds one below the deepest container.
  if (Depth(out) > kMaxConfigDepth + 1) return std::string(format) + ": result nested beyond the bound";
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (HasUpper(it.key())) return std::string(format) + ": key not folded: " + it.key();
  }
  return "";
}

}  // namespace kelto::cmd::fuzz
