// The least a child can do: one fixed answer per request line, flushed at
// once, so the round trip measured is the attestor's own cost.
#include <cstdio>
#include <cstring>

int main() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strchr(line, '\n') == nullptr) continue;
    std::fputs("{\"payload\":\"bench-proof\"}\n", stdout);
    std::fflush(stdout);
  }
  return 0;
}
