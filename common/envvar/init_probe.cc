// A process that only runs the settings initialisation, so a test can watch
// an unreadable setting stop a real process.
#include <cstdio>

#include "common/envvar/envvar.h"

int main() {
  kelto::envvar::InitProcessOrDie();
  std::printf("env=%s log_debug=%d\n", kelto::envvar::Config().Env.c_str(),
              kelto::envvar::Config().LogDebug ? 1 : 0);
  return 0;
}
