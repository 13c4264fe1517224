/*
 * Each call to RunCommand splits one text line on whitespace, takes the first word as the command
 * and reads its arguments from the same stream. A command then changes an endpoint, the shared
 * State, the token login or the credential backend, or it appends one JSON string per stored
 * record to the caller's vector. Input is parsed into a local value and handed to the service once
 * it is complete, so a rejected line leaves the service as it was. Failures come back as errors
 * carrying the text to show, and an empty error means success.
 */
#include "tests/centralservice/control.h"

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "common/core/base64.h"
#include "tests/centralservice/credentials.h"

namespace kelto::centralservice {
namespace {

using grpc::StatusCode;

// The position of each name is its numeric gRPC status code, from OK at 0 to UNAUTHENTICATED at
// 16. CodeName and ParseCode both convert by index, so reordering the table would silently change
// codes in both directions.
constexpr const char* kCodeNames[] = {
    "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED",
};
constexpr int kCodeCount = sizeof(kCodeNames) / sizeof(kCodeNames[0]);

// A number outside the table is printed in decimal, so a record holding code 42 shows "42" and
// nothing reads past the array.
std::string CodeName(StatusCode code) {
  const int n = static_cast<int>(code);
  return n >= 0 && n < kCodeCount ? kCodeNames[n] : std::to_string(n);
}

std::optional<StatusCode> ParseCode(const std::string& text) {
  for (int i = 0; i < kCodeCount; ++i) {
    if (text == kCodeNames[i]) return static_cast<StatusCode>(i);
  }
  // Besides the exact names, a one or two digit number is accepted: "14" gives UNAVAILABLE, while
  // "17" is past the table and fails. The digit and length tests come before std::stoi, which
  // would throw on other text.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 3 &&
      std::stoi(text) < kCodeCount) {
    return static_cast<StatusCode>(std::stoi(text));
  }
  return std::nullopt;
}

bool ParseCount(const std::string& text, int* out) {
  // At most nine digits are taken because 999999999 still fits an int, whereas ten digits could
  // make std::stoi throw. Signs are refused too, and *out is untouched on failure.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::stoi(text);
  return true;
}

xerrors::Error Fail(const std::string& error) {
  return xerrors::New(error);
}

// Matches the enum value's name exactly, including its upper case, so "serving" yields nullopt.
std::optional<HealthStatus> ParseHealth(const std::string& text) {
  HealthStatus status;
  if (!::grpc::health::v1::HealthCheckResponse::ServingStatus_Parse(text, &status)) {
    return std::nullopt;
  }
  return status;
}

std::string Json(const CallRecord& call) {
  nlohmann::json j;
  j["id"] = call.id;
  j["endpoint"] = call.endpoint;
  j["method"] = call.method;
  j["peer"] = call.peer;
  j["metadata"] = nlohmann::json::array();
  // Each entry becomes a two-element array such as ["key","value"] instead of an object member,
  // which keeps repeated metadata keys.
  for (const auto& [k, v] : call.metadata) j["metadata"].push_back({k, v});
  j["requests"] = nlohmann::json::array();
  for (const auto& r : call.requests) j["requests"].push_back(r->ShortDebugString());
  j["finished"] = call.finished;
  // A call still running has no outcome yet, so code and message are left out until finished is
  // true.
  if (call.finished) {
    j["code"] = CodeName(call.code);
    j["message"] = call.message;
  }
  return j.dump();
}

std::string Json(const SessionRecord& s) {
  nlohmann::json j;
  j["token"] = s.info.token();
  j["expires_at"] = s.info.expires_at().seconds();
  j["agent_id"] = s.agent_id;
  j["login_kind"] = s.login_kind;
  j["endpoint"] = s.endpoint;
  j["revoked"] = s.revoked;
  return j.dump();
}

std::string Json(const LoginRecord& l) {
  nlohmann::json j;
  j["endpoint"] = l.endpoint;
  j["login_kind"] = l.login_kind;
  j["login"] = l.exchange.login.ShortDebugString();
  j["authorization"] = l.exchange.authorization.ShortDebugString();
  j["code"] = CodeName(l.status.error_code());
  j["message"] = l.status.error_message();
  j["token"] = l.token;
  return j.dump();
}

// Reads the method and then the settings in the order given; a repeated setting overwrites the
// earlier one. The fault reaches the State only after the whole line has parsed, so a bad setting
// near the end installs nothing.
xerrors::Error AddFault(CentralService& central, std::istringstream& in) {
  Fault fault;
  if (!(in >> fault.method) || fault.method.empty() || fault.method[0] != '/') {
    return Fail("fault needs a full method name such as /pkg.Service/Method");
  }
  std::optional<StatusCode> code;
  std::string message;
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    // Without an equals sign eq is npos, and substr then returns the whole word as the key with an
    // empty value.
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    // hang is a bare flag, so "hang=1" falls through to the unknown setting error.
    if (key == "hang" && eq == std::string::npos) {
      fault.hang = true;
    } else if (key == "endpoint") {
      fault.endpoint = value;
    } else if (key == "code") {
      code = ParseCode(value);
      if (!code) return Fail("unknown status code \"" + value + "\"");
    } else if (key == "delay") {
      if (!ParseDuration(value, &fault.delay)) return Fail("bad delay \"" + value + "\"");
    } else if (key == "close-after") {
      if (!ParseCount(value, &fault.close_after_messages)) {
        return Fail("bad close-after \"" + value + "\"");
      }
    } else if (key == "times") {
      // Zero is refused here although ParseCount accepts it; close-after has no such check.
      if (!ParseCount(value, &fault.times) || fault.times == 0) {
        return Fail("bad times \"" + value + "\"");
      }
    } else if (key == "message") {
      // The word split has already cut the text at its first blank, so the remainder of the line
      // is glued back on. For "message=no route left" value is "no" and rest is " route left".
      // This consumes the line, so any setting written after message becomes part of the text.
      std::string rest;
      std::getline(in, rest);
      message = value + rest;
      break;
    } else {
      return Fail("unknown fault setting \"" + word + "\"");
    }
  }
  // The status is built last because code and message may come in either order. Text given without
  // a code is not used, and the fault keeps its default status.
  if (code) fault.status = grpc::Status(*code, message);
  central.state().AddFault(std::move(fault));
  return {};
}

}  // namespace

// Sums number and unit pairs from left to right, so "1m30s" gives 60000 + 30000 = 90000 ms. A
// leading minus applies to the whole sum: "-1m30s" is -90000 ms. Empty text, a lone "-", a number
// without a unit and fractions are refused, and *out is written only on success.
bool ParseDuration(const std::string& text, std::chrono::milliseconds* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == text.size()) return false;
  std::chrono::milliseconds total{0};
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // A group must start with at least one digit. The limit of nine keeps std::stoll in range, and
    // even 999999999 hours fits in 64-bit milliseconds.
    if (i == start || i - start > 9) return false;
    const long long n = std::stoll(text.substr(start, i - start));
    start = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    // The whole run of letters is taken before comparing, so "5ms" is not read as five minutes
    // followed by a stray "s".
    const std::string unit = text.substr(start, i - start);
    if (unit == "ms") {
      total += std::chrono::milliseconds(n);
    } else if (unit == "s") {
      total += std::chrono::seconds(n);
    } else if (unit == "m") {
      total += std::chrono::minutes(n);
    } else if (unit == "h") {
      total += std::chrono::hours(n);
    } else {
      return false;
    }
  }
  *out = negative ? -total : total;
  return true;
}

// The if chain ends each command with its own return, and words left over after its arguments are
// ignored. Arguments end at a blank, so a file path cannot contain one.
xerrors::Error RunCommand(CentralService& central, const std::string& line, std::vector<std::string>* lines) {
  std::istringstream in(line);
  std::string command;
  if (!(in >> command)) return Fail("empty command");
  std::string arg1, arg2;

  // These three share the endpoint lookup, which comes first, so an unknown endpoint is reported
  // before a bad health status.
  if (command == "health" || command == "stop" || command == "start") {
    in >> arg1;
    Endpoint* endpoint = central.FindEndpoint(arg1);
    if (!endpoint) return Fail("unknown endpoint \"" + arg1 + "\"");
    if (command == "stop") {
      endpoint->Stop();
    } else if (command == "start") {
      if (grpc::Status s = endpoint->Start(); !s.ok()) return Fail(s.error_message());
    } else {
      in >> arg2;
      std::optional<HealthStatus> status = ParseHealth(arg2);
      if (!status) return Fail("unknown health status \"" + arg2 + "\"");
      endpoint->SetHealth(*status);
    }
    return {};
  }
  if (command == "fault") return AddFault(central, in);
  if (command == "clear-faults") {
    central.state().ClearFaults();
    return {};
  }
  if (command == "session-lifetime") {
    std::chrono::milliseconds lifetime;
    if (!(in >> arg1) || !ParseDuration(arg1, &lifetime)) return Fail("bad duration \"" + arg1 + "\"");
    central.state().SetSessionLifetime(lifetime);
    return {};
  }
  if (command == "provider-challenge") {
    in >> arg1;
    if (arg1 == "none") {
      central.state().SetProviderChallenge(ProviderChallenge::kNone);
    } else if (arg1 == "local") {
      central.state().SetProviderChallenge(ProviderChallenge::kLocal);
    } else if (arg1 == "aws") {
      central.state().SetProviderChallenge(ProviderChallenge::kAWS);
    } else {
      return Fail("unknown provider challenge \"" + arg1 + "\"");
    }
    return {};
  }
  if (command == "accept-token") {
    if (!(in >> arg1)) return Fail("accept-token needs a token");
    central.projected_token_login().AcceptToken(arg1);
    return {};
  }
  if (command == "revoke") {
    if (!(in >> arg1)) return Fail("revoke needs a token");
    if (!central.state().RevokeSession(arg1)) return Fail("unknown session token");
    return {};
  }
  if (command == "revoke-all") {
    central.state().RevokeAllSessions();
    return {};
  }
  if (command == "sessions") {
    for (const auto& s : central.state().Sessions()) lines->push_back(Json(s));
    return {};
  }
  if (command == "logins") {
    for (const auto& l : central.state().Logins()) lines->push_back(Json(l));
    return {};
  }
  if (command == "calls") {
    // The extraction doubles as the test for the optional method: with no further word it fails
    // and the unfiltered overload is used.
    auto calls = (in >> arg1) ? central.state().Calls(arg1) : central.state().Calls();
    for (const auto& c : calls) lines->push_back(Json(c));
    return {};
  }
  if (command == "clear-calls") {
    central.state().ClearCalls();
    return {};
  }
  if (command == "new-signing-keys") {
    // The State holds its backend under a more general type, and the cast yields null when it is
    // not a CredentialBackend. The commands below that need minting or resources repeat this test
    // before touching it.
    auto creds = std::dynamic_pointer_cast<CredentialBackend>(central.state().backend());
    if (!creds) return Fail("the backend mints nothing");
    creds->NewSigningKeys();
    return {};
  }
  if (command == "rotate-signing-keys") {
    if (!(in >> arg1)) return Fail("rotate-signing-keys needs a key set ID");
    auto creds = std::dynamic_pointer_cast<CredentialBackend>(central.state().backend());
    if (!creds) return Fail("the backend mints nothing");
    creds->RotateSigningKeys(arg1);
    return {};
  }
  if (command == "mint-rate") {
    double rate = -1;
    if (!(in >> rate) || rate < 0) return Fail("mint-rate needs a rate of 0 or more per second");
    auto creds = std::dynamic_pointer_cast<CredentialBackend>(central.state().backend());
    if (!creds) return Fail("the backend mints nothing");
    creds->SetMintRate(rate);
    return {};
  }
  if (command == "publish-resources") {
    if (!(in >> arg1)) return Fail("publish-resources needs a file");
    auto creds = std::dynamic_pointer_cast<CredentialBackend>(central.state().backend());
    if (!creds) return Fail("the backend serves no resources");
    std::ifstream file(arg1);
    if (!file) return Fail("cannot read \"" + arg1 + "\"");
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // tests. The try block further down covers well-formed JSON whose members have the wrong
    // types.
    const nlohmann::json j = nlohmann::json::parse(file, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("not a JSON object");
    ResourceSet set;
    try {
      for (const auto& r : j.value("resources", nlohmann::json::array())) {
        resource::ResourceMetadata m;
        m.set_kind(r.value("kind", ""));
        m.set_version(r.value("version", ""));
        for (const auto& k : r.value("chunkKeys", nlohmann::json::array())) m.add_chunk_keys(k.get<std::string>());
        set.resources.push_back(std::move(m));
      }
      // The object is kept in a named variable because items() only refers to it; calling items()
      // on the temporary in the loop header would leave the loop reading a destroyed object.
      const nlohmann::json chunks = j.value("chunkData", nlohmann::json::object());
      for (const auto& [key, b64] : chunks.items()) {
        std::string bytes;
        if (!core::Base64Decode(b64.get<std::string>(), &bytes)) {
          return Fail("chunk \"" + key + "\" is not base64");
        }
        set.chunks.emplace(key, std::move(bytes));
      }
    } catch (const nlohmann::json::exception& e) {
      return Fail(e.what());
    }
    // Published in one step after every chunk has decoded, so a broken file never replaces part of
    // the current set.
    creds->resources().Publish(std::move(set));
    return {};
  }
  if (command == "inject-resource-answer") {
    if (!(in >> arg1)) return Fail("inject-resource-answer needs a file");
    auto creds = std::dynamic_pointer_cast<CredentialBackend>(central.state().backend());
    if (!creds) return Fail("the backend serves no resources");
    std::ifstream file(arg1);
    if (!file) return Fail("cannot read \"" + arg1 + "\"");
    const nlohmann::json j = nlohmann::json::parse(file, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return Fail("not a JSON array");
    std::vector<resource::SourceResponse> responses;
    for (const auto& r : j) {
      resource::SourceResponse resp;
      // The protobuf parser takes text, so each array element is written back to JSON first. One
      // bad element rejects the whole file before anything is injected.
      if (auto st = google::protobuf::util::JsonStringToMessage(r.dump(), &resp); !st.ok()) {
        return Fail("not a SourceResponse: " + st.ToString());
      }
      responses.push_back(std::move(resp));
    }
    creds->resources().InjectAnswer(std::move(responses));
    return {};
  }
  return Fail("unknown command \"" + command + "\"");
}

}  // namespace kelto::centralservice
