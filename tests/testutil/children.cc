#include "tests/testutil/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace kelto::testutil
