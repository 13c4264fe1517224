// The agent's entry point: hands the built-in brand to the command layer.
#include <string>
#include <vector>

#include "agent/cmd/execute.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelto::cmd::Execute(kelto::cmd::BuiltinBrand(), args);
}
