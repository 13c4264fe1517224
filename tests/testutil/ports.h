// Loopback ports for servers a test starts in another process, where the
// port must be chosen before the server binds it.
#pragma once

namespace kelto::testutil {

// A loopback TCP port that was free a moment ago (another process may take
// it before the test binds it; in-process servers should bind port 0).
int FreePort();

}  // namespace kelto::testutil
