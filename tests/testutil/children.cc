/*
 * Starts, ends and inspects processes, using fork and exec for the first and the kernel's /proc
 * entries to tell a live process from a zombie.
 */
#include "tests/testutil/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kelto::testutil {

pid_t SpawnSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which may itself hold ") ".
  const auto close = line.rfind(')');
  // In "12 (sleep) S 1" the last parenthesis is at index 9, so the state S is at 11.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> PidsIn(const std::string& path) {
  std::ifstream f(path);
  std::vector<pid_t> out;
  long v;
  while (f >> v) out.push_back(static_cast<pid_t>(v));
  return out;
}

}  // namespace kelto::testutil
