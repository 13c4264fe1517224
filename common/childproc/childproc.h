// Long-running helper programs of the agent: the program is found and opened
// once, its checksum is computed over that open file, and every start runs
// that same file through its descriptor (fexecve), so what was checked is
// what runs, whatever later happens to the path. Each child leads a process
// group of its own, so that killing it also ends whatever it started: a
// grandchild that inherited the child's output cannot keep a pipe open after
// the child is gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/core/fd.h"
#include "common/procenv/procenv.h"
#include "common/xerrors/errors.h"

namespace kelto::childproc {

// An opened program. A command without a slash is looked up on the
// environment's PATH, in absolute directories only: a search that would end
// in the working directory lets whoever can write there choose the program.
class Program {
 public:
  static xerrors::Error Open(const std::string& cmd, const procenv::Environ& env, Program* out);

  int fd() const { return fd_.get(); }
  // The path that was opened.
  const std::string& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // The SHA-256 of the open file's whole content, 64 lower-case hex digits.
  // A read failure is "calculate checksum: %w".
  xerrors::Error Sha256Hex(std::string* out) const;
  // Compares the digest with expected ("sha256:" prefix allowed; upper-case
  // digits do not match): "checksum mismatch: expected %s, got %s".
  xerrors::Error VerifyChecksum(const std::string& expected) const;

 private:
  core::UniqueFd fd_;
  std::string path_;
};

// A started child: its process (also its process group) and the agent's
// ends of its standard streams. Standard input and error are sockets
// (writes never raise SIGPIPE; a reader can be woken with shutdown), standard
// output a pipe; out is non-blocking.
struct Child {
  pid_t pid = -1;
  core::UniqueFd in;
  core::UniqueFd out;
  core::UniqueFd err;
};

// Starts the program with argv (argv[0] included) and envp. Failures read
// "stdin pipe", "stdout pipe", "stderr pipe" or "start process" around the
// cause.
xerrors::Error Start(const Program& prog, const std::vector<std::string>& argv, const procenv::Envp& envp, Child* out);

// SIGKILL to the child's whole process group.
void KillGroup(pid_t pid);
// Whether the child has ended; it is left unreaped, so its process id and
// group cannot be reused before Reap.
bool Ended(pid_t pid);
// Whether the child has ended, reaping it when it has; block waits for it.
// status, when given, receives the wait status of a reaped child.
bool Reap(pid_t pid, bool block, int* status = nullptr);

}  // namespace kelto::childproc
