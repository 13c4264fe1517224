// Long-running helper programs of the agent: the program is found and opened
// once, its checksum is computed over that open file, and every start runs
// that same file through its descriptor (fexecve), so what was checked is
// what runs, whatever later happens to the path. Each child leads a process
// group of its own, so that killing it also ends whatever it started: a
// grandchild that inherited the child's output cannot keep a pipe open after
// the child is gone.
//
// A child or grandchild can leave that group, or its session: the child is
// therefore killed by its process id as well as by its group, and a process
// that has made itself the reaper of its orphans (AdoptOrphans) kills every
// descendant it inherits. Once a child has ended, the processes it left
// behind have become this process's own children; each reap of a child
// sweeps them away, so nothing a child started outlives it for long, and
// KillAll at the end of the process leaves nothing behind. No wait for a
// child is unbounded: a killed child is reaped within kReapWait, or left to
// a later sweep when the kernel holds it longer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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
  core::UniqueFd err;  // empty when standard error is discarded
};

// Where the child's standard error goes: to the agent (Child::err), or to
// /dev/null, which costs the agent nothing however much the child writes.
enum class Stderr { kCapture, kDiscard };

// Starts the program with argv (argv[0] included) and envp. Failures read
// "stdin pipe", "stdout pipe", "stderr pipe" or "start process" around the
// cause.
xerrors::Error Start(const Program& prog, const std::vector<std::string>& argv, const procenv::Envp& envp, Child* out,
                     Stderr err = Stderr::kCapture);

// How long a blocking Reap waits for a child once it has been killed.
inline constexpr std::chrono::milliseconds kReapWait{2000};

// SIGKILL to the child and to its process group: a child that moved itself
// to another group or session goes all the same. Only signals: safe under a
// lock or from a context's callback.
void Kill(pid_t pid);
// Whether the child has ended; it is left unreaped, so its process id and
// group cannot be reused before Reap.
bool Ended(pid_t pid);
// Whether the child has ended, reaping it when it has; block waits for it,
// but kReapWait at most (kill it first). status, when given, receives the
// wait status of a reaped child. A reap sweeps the orphans away (see
// AdoptOrphans).
bool Reap(pid_t pid, bool block, int* status = nullptr);

// Makes this process the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER): a descendant whose parent ends becomes this
// process's child instead of init's. Nothing here waits for such a process
// or hands it to anyone, so every reap of a child started here kills and
// reaps each of them, with its group, and then the orphans that their deaths
// hand over in turn. The agent calls it once, at start; a process that never
// does sweeps nothing.
xerrors::Error AdoptOrphans();
// The sweep that each reap makes: kills and reaps every child of this
// process that it did not start. Nothing without AdoptOrphans.
void SweepOrphans();
// Kills and reaps every child of this process, started here or inherited,
// and what each of them hands over in turn: for the end of the process.
void KillAll();

// A child started another way than Start: spawn starts it and returns its
// process id (or a negative value) while no sweep looks, and sweeps leave it
// alone; its owner waits for it, and calls Forget once it has reaped it.
pid_t Track(const std::function<pid_t()>& spawn);
void Forget(pid_t pid);

// The children of the process pid, as the kernel lists them now.
std::vector<pid_t> ChildrenOf(pid_t pid);

}  // namespace kelto::childproc
