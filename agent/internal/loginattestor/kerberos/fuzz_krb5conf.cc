// Fuzzes the krb5.conf loader: the input is up to four files separated by
// NUL bytes, the main file first and the others f1, f2 and d/g.conf in a
// private working directory, so relative include and includedir directives
// reach them. The prepared text is then parsed by the library's profile
// parser and looked up.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/internal/loginattestor/kerberos/krb5conf.h"

namespace {

const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string d =
        std::filesystem::temp_directory_path().string() + "/kelto-krb5conf-fuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(d + "/d");
    std::filesystem::current_path(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace kerberos = kelto::kerberos;
  namespace xcontext = kelto::xcontext;
  namespace xlog = kelto::xlog;
  const std::string& dir = WorkDir();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* names[] = {"krb5.conf", "f1", "f2", "d/g.conf"};
  for (const char* name : names) {
    const size_t nul = in.find('\0');
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  kerberos::Krb5Conf conf;
  if (!kerberos::LoadKrb5Conf(xcontext::Context::Background(), xlog::ContextLogger(), dir + "/krb5.conf", &conf)) {
    (void)conf.HostRealm("a.b.example");
    conf.SetHostRealm("a.b.example", "FUZZ.EXAMPLE");
    if (conf.HostRealm("a.b.example") != "FUZZ.EXAMPLE") std::abort();
  }
  return 0;
}
