// A workload for the agent-binary tests of the workload attestors: a real
// process that may first join a cgroup made for it (named as a container
// engine or the kubelet names its groups), fetches its X.509-SVID through the
// Python Workload API client, and the attributes the agent then sent the
// test central service with the mint.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {

inline std::string Popen(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Single quotes for sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The mount point of a cgroup hierarchy that groups can be made in: the
// unified one when mounted, else a v1 hierarchy that needs no setup before
// a process joins (cpuset does).
inline std::string CgroupHierarchy() {
  std::ifstream f("/proc/self/mountinfo");
  std::string line, v1;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string w; in >> w;) fields.push_back(w);
    size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (sep + 3 >= fields.size()) continue;
    const std::string& type = fields[sep + 1];
    if (type == "cgroup2") return fields[4];
    if (type == "cgroup" && v1.empty() && fields[sep + 3].find("cpuset") == std::string::npos) v1 = fields[4];
  }
  return v1;
}

// A cgroup made for one workload below a fresh top group of its own,
// removed (leaf first) with the object. The workload joins it by writing
// its pid to the leaf's cgroup.procs; a group can only be removed once its
// processes have ended.
class WorkloadCgroup {
 public:
  // leaf: the path below the top group, e.g. "docker-<id>.scope".
  explicit WorkloadCgroup(const std::string& leaf) {
    static std::atomic<int> seq{0};
    const std::string hierarchy = CgroupHierarchy();
    if (hierarchy.empty()) {
      error_ = "no cgroup hierarchy is mounted";
      return;
    }
    top_ = fs::path(hierarchy) / ("kelto-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    leaf_ = top_ / leaf;
    std::error_code ec;
    fs::create_directories(leaf_, ec);
    if (ec) error_ = "cannot make the cgroup " + leaf_.string() + ": " + ec.message();
  }
  ~WorkloadCgroup() {
    if (top_.empty()) return;
    for (fs::path p = leaf_; p != top_.parent_path() && !p.empty(); p = p.parent_path()) ::rmdir(p.c_str());
  }
  WorkloadCgroup(const WorkloadCgroup&) = delete;
  WorkloadCgroup& operator=(const WorkloadCgroup&) = delete;

  // Empty when the group was made.
  const std::string& error() const { return error_; }
  // A shell command that moves the shell into the group and then becomes
  // cmd, so cmd runs in the group from its first instruction.
  std::string Join(const std::string& cmd) const {
    return "echo $$ > " + ShellQuote((leaf_ / "cgroup.procs").string()) + " && exec " + cmd;
  }

 private:
  fs::path top_, leaf_;
  std::string error_;
};

// One X.509-SVID fetch by a workload process.
struct Fetch {
  int pid = 0;          // the workload's pid, as the agent saw it
  nlohmann::json svid;  // the client's report; null when no SVID came
  std::string output;   // everything the client printed
};

// Runs the Python Workload API client as `wrap` makes it (a command prefix
// such as a cgroup join; empty: none), with env as extra environment
// assignments, until it gets an X.509-SVID or the limit passes.
inline Fetch FetchX509(const std::string& socket, const std::function<std::string(const std::string&)>& wrap = {},
                       const std::string& env = "", std::chrono::milliseconds limit = 30s) {
  const std::string client = "/usr/bin/env " + env + " /usr/bin/python3 " + std::string(KELTO_WORKLOAD_CLIENT) +
                             " x509 " + ShellQuote(socket) + " 1";
  const std::string body = wrap ? wrap(client) : "exec " + client;
  // The shell prints its pid, then becomes the client: the pid the agent
  // reads from the socket is this one. A client left waiting on a stuck
  // agent is ended after a minute.
  const std::string cmd = "/usr/bin/timeout 60 /bin/sh -c " + ShellQuote("echo pid=$$; " + body) + " 2>&1";
  Fetch f;
  testutil::Eventually(
      [&] {
        f.output = Popen(cmd);
        std::istringstream in(f.output);
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("pid=", 0) == 0) f.pid = std::atoi(line.c_str() + 4);
          if (line.rfind("{", 0) == 0 && line.find("\"spiffe_id\"") != std::string::npos) {
            f.svid = nlohmann::json::parse(line, nullptr, false);
          }
        }
        return f.svid.is_object();
      },
      limit, 200ms);
  if (!f.svid.is_object()) f.svid = nullptr;
  return f;
}

// The X.509-SVID mint requests the test central service has received, each
// in protobuf text form; the central service must have been started with
// Child::Options::stdin_pipe.
inline std::vector<std::string> MintRequests(Child& central) {
  const fs::path out = central.dir() / "out";
  auto read = [&] {
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const size_t from = read().size();
  std::vector<std::string> requests;
  if (!central.WriteStdin("calls /com.kelto.agent.v1.agent.API/MintX509SVID\n")) return requests;
  std::string answer;
  testutil::Eventually([&] {
    answer = read().substr(from);
    return answer.find("\nok\n") != std::string::npos || answer.rfind("ok\n", 0) == 0 ||
           answer.find("error:") != std::string::npos;
  });
  std::istringstream in(answer);
  for (std::string line; std::getline(in, line);) {
    auto call = nlohmann::json::parse(line, nullptr, false);
    if (!call.is_object() || !call.contains("requests")) continue;
    for (const auto& r : call["requests"]) requests.push_back(r.get<std::string>());
  }
  return requests;
}

// Whether some mint request carries the attribute, whatever its origin:
// its text form reads `value: "v" origin: "o" name: "a" name: "b"`.
inline bool Minted(const std::vector<std::string>& requests, const std::vector<std::string>& name,
                   const std::string& value) {
  const std::string head = "value: \"" + value + "\" origin: \"";
  std::string names;
  for (const auto& n : name) names += " name: \"" + n + "\"";
  for (const auto& r : requests) {
    for (size_t at = r.find(head); at != std::string::npos; at = r.find(head, at + 1)) {
      const size_t end = r.find('"', at + head.size());
      if (end != std::string::npos && r.compare(end + 1, names.size(), names) == 0 &&
          (end + 1 + names.size() == r.size() || r[end + 1 + names.size()] == ' ')) {
        return true;
      }
    }
  }
  return false;
}

inline std::string Joined(const std::vector<std::string>& requests) {
  std::string out;
  for (const auto& r : requests) out += r + "\n";
  return out;
}

}  // namespace kelto::agenttest
