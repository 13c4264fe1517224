// Asking a running test central service (started with a standard-input pipe)
// what it has seen: one control command, and the JSON lines it answered
// before its "ok".
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/agent/agent_fixture.h"
#include "tests/testutil/eventually.h"

namespace kelto::agenttest {

inline std::string CentralStdout(const Child& central) {
  std::ifstream f(central.dir() / "out");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs command ("logins", "calls /pkg.Service/Method", ...) and returns its
// data lines as JSON; fails the test when the service answers an error or
// nothing within the wait.
inline std::vector<nlohmann::json> CentralQuery(Child& central, const std::string& command) {
  const size_t from = CentralStdout(central).size();
  std::vector<nlohmann::json> lines;
  if (!central.WriteStdin(command + "\n")) {
    ADD_FAILURE() << "cannot write to the central service's standard input";
    return lines;
  }
  std::string answer;
  const bool done = testutil::Eventually(
      [&] {
        answer = CentralStdout(central).substr(from);
        return answer.ends_with("ok\n") || answer.find("error: ") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << command << ": no answer, got " << answer;
  std::istringstream in(answer);
  for (std::string line; std::getline(in, line);) {
    if (line == "ok") break;
    if (line.starts_with("error: ")) {
      ADD_FAILURE() << command << ": " << line;
      break;
    }
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) lines.push_back(j);
  }
  return lines;
}

}  // namespace kelto::agenttest
