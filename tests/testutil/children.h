// Child processes tests hand to the code under test as live peers.
//
//   pid_t child = testutil::SpawnSleeper();
//   core::ScopeGuard reap([&] { testutil::Reap(child); });
#pragma once

#include <sys/types.h>

namespace kelto::testutil {

// A child that sleeps until killed (600 s at most, so a test that dies
// leaves nothing behind for long).
pid_t SpawnSleeper();

// Kills the child and waits for it, so its pid is not reused meanwhile.
void Reap(pid_t pid);

}  // namespace kelto::testutil
