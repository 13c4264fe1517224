// The management plane's validation violations: fixed records of a type
// ("validation.DeletionProtection"), a one-line message stating the broken
// rule, and a help text for keltoctl users. All of them are registered under
// their full type on first use (or by InitOrDie at start) and are read-only
// afterwards, safe to read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/internal/validations/violation_table.h"

namespace kelto::validations {

class Violation {
 public:
  Violation(std::string type, std::string message, std::string cli_help_message)
      : type_(std::move(type)), message_(std::move(message)), cli_help_message_(std::move(cli_help_message)) {}

  const std::string& Type() const { return type_; }
  const std::string& Message() const { return message_; }
  const std::string& CLIHelpMessage() const { return cli_help_message_; }

  friend bool operator==(const Violation&, const Violation&) = default;

 private:
  std::string type_;
  std::string message_;
  std::string cli_help_message_;
};

// Every violation by its full type.
const std::map<std::string, Violation, std::less<>>& ViolationRegistry();
// The violation registered under a full type ("validation.KeyActive"), or
// nullptr.
const Violation* FindViolation(std::string_view full_type);

// One accessor per violation: DeletionProtection(), KeyActive(), ...
#define KELTO_VALIDATIONS_DECLARE(Name, Unit, Message, Help) const Violation& Name();
KELTO_VALIDATION_VIOLATIONS(KELTO_VALIDATIONS_DECLARE)
#undef KELTO_VALIDATIONS_DECLARE

// Builds the patterns, the statistics tables and the registry, in that
// order. Called once at process start so that a pattern that does not
// compile stops the process (one line on standard error, status 1) before
// any work begins; later calls return at once.
void InitOrDie();

}  // namespace kelto::validations
