// Decoding an agent-attestor entry's settings map into an attestor's
// settings record, with weak typing: keys match without regard to case, a
// text becomes a number or a boolean and back, a single value fills a list,
// a text for a list of texts is split at every ",", a text for a duration is
// Go duration text and a bare number for one is nanoseconds. Unknown keys
// and every conversion problem are collected into one error:
//
//   decoding failed due to the following error(s):
//
//   'config' has invalid keys: bogus, other
//   'config.port' cannot parse value as 'int': strconv.ParseInt: invalid syntax
//
// A record names its fields by binding them:
//
//   struct Config {
//     std::string PrivateKeyPath;
//     void Bind(attestorconfig::Binder& b) { b.Text("privateKeyPath", &PrivateKeyPath); }
//     xerrors::Error Validate() const;
//   };
//   Config c;
//   if (auto err = attestorconfig::ParseAndValidate(settings, &c)) return xerrors::Wrap(err, "parse config");
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/xerrors/errors.h"

namespace kelto::attestorconfig {

// The fields of one settings record, each under its settings key.
class Binder {
 public:
  void Text(std::string_view key, std::string* field) { Add(key, field); }
  void TextList(std::string_view key, std::vector<std::string>* field) { Add(key, field); }
  void Int(std::string_view key, int64_t* field) { Add(key, field); }
  void Bool(std::string_view key, bool* field) { Add(key, field); }
  void Duration(std::string_view key, std::chrono::nanoseconds* field) { Add(key, field); }
  void TextMap(std::string_view key, std::map<std::string, std::string>* field) { Add(key, field); }

  using Target = std::variant<std::string*, std::vector<std::string>*, int64_t*, bool*, std::chrono::nanoseconds*,
                              std::map<std::string, std::string>*>;
  struct Field {
    std::string key;
    Target target;
  };
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  void Add(std::string_view key, Target t) { fields_.push_back({std::string(key), t}); }
  std::vector<Field> fields_;
};

// Fills the bound fields from the settings map (null or empty: every field
// stays as it is). The fields should hold their zero values.
xerrors::Error Decode(const nlohmann::json& settings, const Binder& fields);

// A fresh record decoded from the settings, then its Validate (only when
// decoding succeeded), whose error is returned unchanged. The caller wraps
// any error with its own phrase.
template <class Record>
xerrors::Error ParseAndValidate(const nlohmann::json& settings, Record* out) {
  Record rec{};
  Binder b;
  rec.Bind(b);
  if (auto err = Decode(settings, b)) return err;
  if (auto err = rec.Validate()) return err;
  *out = std::move(rec);
  return {};
}

}  // namespace kelto::attestorconfig
