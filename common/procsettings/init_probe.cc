// A process that only runs the settings initialisation, so a test can watch
// an unreadable setting stop a real process.
#include <cstdio>

#include "common/procsettings/procsettings.h"

int main() {
  kelto::procsettings::InitProcessOrDie();
  std::printf("env=%s log_debug=%d\n", kelto::procsettings::Config().Env.c_str(),
              kelto::procsettings::Config().LogDebug ? 1 : 0);
  return 0;
}
