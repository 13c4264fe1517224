// Child processes tests hand to the code under test as live peers.
//
//   pid_t child = testutil::SpawnSleeper();
//   core::ScopeGuard reap([&] { testutil::Reap(child); });
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelto::testutil {

// A child that sleeps until killed (600 s at most, so a test that dies
// leaves nothing behind for long).
pid_t SpawnSleeper();

// Kills the child and waits for it, so its pid is not reused meanwhile.
void Reap(pid_t pid);

// Whether pid names a process that still runs: not gone, and not a zombie
// waiting for its parent (or a reaper) to collect it.
bool Running(pid_t pid);

// The pids written to path, one a line (as a test's scripts record
// themselves); none when the file does not exist yet.
std::vector<pid_t> PidsIn(const std::string& path);

}  // namespace kelto::testutil
