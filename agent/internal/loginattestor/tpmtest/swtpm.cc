/*
 * Runs a swtpm child process and drives it with tpm2-tools and openssl shell commands. The
 * constructor picks ports, forks the server and polls until a query gets through; the destructor
 * ends and reaps it. Sh runs its commands in the object's folder, so they pass keys, contexts and
 * certificates to one another as files there. MakeDevID and WriteEKCert build their fixtures that
 * way and read the results back from those files.
 */
#include "agent/internal/loginattestor/tpmtest/swtpm.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/testutil/eventually.h"

namespace kelto::tpmtest {

// Binds a port the kernel picks, then tries the next one while the first is still held, up to 100
// times; 0 means no pair was found. Both sockets are closed before returning so that swtpm can
// bind the ports itself.
int FreePortPair() {
  for (int tries = 0; tries < 100; ++tries) {
    int a = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
    const int p = ntohs(addr.sin_port);
    int b = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(static_cast<uint16_t>(p + 1));
    // 65535 has no successor: p + 1 would wrap to 0 in 16 bits, and a bind to port 0 takes any
    // free port, which would pass for a pair.
    const bool ok = p < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(a);
    ::close(b);
    if (ok) return p;
  }
  return 0;
}

SoftwareTPM::SoftwareTPM() : dir_(tmp_.path()) {
  const auto state = dir_ / "state";
  std::filesystem::create_directories(state);
  // The swtpm TCTI reaches the control channel on the next port.
  const int port = port_ = FreePortPair();
  const int ctrl = port + 1;
  tcti_ = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
  const std::string server = "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1";
  const std::string control = "type=tcp,port=" + std::to_string(ctrl) + ",bindaddr=127.0.0.1";
  const std::string tpmstate = "dir=" + state.string();
  const std::string log = "file=" + (dir_ / "swtpm.log").string();
  // The argument strings are built before the fork, so the child only has to exec; it exits with
  // 127 if swtpm cannot be started.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl", control.c_str(), "--tpmstate",
             tpmstate.c_str(), "--flags", "not-need-init,startup-clear", "--log", log.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The fork returns before the server listens, so a harmless query is repeated until it exits
  // with zero.
  ok_ = testutil::Eventually([&] {
    bool ok = false;
    Sh("tpm2_getcap properties-fixed >/dev/null 2>&1", &ok);
    return ok;
  });
  if (!ok_) {
    std::ifstream a(dir_ / "swtpm.log"), b(dir_ / "tools.log");
    std::fprintf(stderr, "swtpm did not come up on %s\nswtpm: %s\ntools: %s\n", tcti_.c_str(),
                 std::string(std::istreambuf_iterator<char>(a), {}).c_str(),
                 std::string(std::istreambuf_iterator<char>(b), {}).c_str());
  }
}

// SIGCONT is sent as well because a process stopped by Pause would not act on SIGTERM, and waitpid
// would block. The check on pid_ matters after a failed fork: kill with -1 signals every process
// the user may signal.
SoftwareTPM::~SoftwareTPM() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// The command is wrapped in single quotes for an inner shell, so cmd must not contain a single
// quote itself. What it writes to stderr is appended to tools.log in the test's folder.
std::string SoftwareTPM::Sh(const std::string& cmd, bool* ok) const {
  const std::string full = "cd '" + dir_.string() + "' && TPM2TOOLS_TCTI='" + tcti_ + "' /bin/sh -c '" + cmd +
                           "' 2>>'" + (dir_ / "tools.log").string() + "'";
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  const bool good = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (ok) *ok = good;
  return good ? out : "";
}

std::string SoftwareTPM::TransientHandles() const {
  return Sh("tpm2_getcap handles-transient");
}

std::string SoftwareTPM::LoadedSessions() const {
  return Sh("tpm2_getcap handles-loaded-session");
}

void SoftwareTPM::Pause() const {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SoftwareTPM::Resume() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

SoftwareTPM::DevID SoftwareTPM::MakeDevID(const std::string& kind, int srk_template, const std::string& password,
                                          bool prefixed, const std::string& hash) const {
  // Names the files after the parameters so that different keys can share the folder: rsa, 1,
  // prefixed and sha256 give "rsa1psha256". The password is not part of the name, so a call that
  // differs only there overwrites the earlier files.
  const std::string n = kind + std::to_string(srk_template) + (prefixed ? "p" : "r") + hash;
  const std::string alg = kind == "rsa" ? "rsa2048:aes128cfb" : "ecc256:aes128cfb";
  // tpm2-tools copies the file into the TPMU_PUBLIC_ID union as it lies in
  // memory: each size field comes first, little-endian on this host. 256
  // zero bytes alone would read as an empty unique field (template 2).
  const std::string unique = kind == "rsa" ? "{ printf \"\\000\\001\"; head -c 256 /dev/zero; } > u.bin"
                                           : "{ printf \"\\040\\000\"; head -c 128 /dev/zero; printf \"\\040\\000\"; "
                                             "head -c 128 /dev/zero; } > u.bin";
  const std::string key_alg = kind == "rsa" ? "rsa2048:rsassa-" + hash : "ecc256:ecdsa-" + hash;
  Sh("test -e ca.key || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
     "-out ca.crt -subj /CN=devid-ca -days 1 >/dev/null 2>&1");
  // One && chain, so a failed step stops those after it. Transient objects are flushed between
  // steps because they would otherwise stay loaded and use up the TPM's few slots; later steps
  // reload what they need from srk.ctx or key.ctx.
  Sh(unique + " && tpm2_createprimary -Q -C o -G " + alg +
     " -g sha256 -a \"fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt\" -c srk.ctx " +
     (srk_template == 1 ? "-u u.bin" : "") + " && tpm2_flushcontext -t && tpm2_create -Q -C srk.ctx -G " + key_alg +
     " -g sha256 -a \"fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign\" " +
     (password.empty() ? "" : "-p " + password) + " -u " + n + ".pub -r " + n +
     ".priv && tpm2_flushcontext -t && tpm2_load -Q -C srk.ctx -u " + n + ".pub -r " + n +
     ".priv -c key.ctx && tpm2_flushcontext -t && tpm2_readpublic -Q -c key.ctx -f pem -o " + n +
     ".pem && tpm2_flushcontext -t && tpm2_readpublic -Q -c srk.ctx -q " + n + ".srkqn && tpm2_flushcontext -t");
  // A certificate for the TPM key: a throwaway request, its key replaced.
  Sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout throw.key -out throw.csr "
     "-subj /CN=devid-" +
     n +
     " >/dev/null 2>&1 && openssl x509 -req -in throw.csr -CA ca.crt -CAkey ca.key "
     "-force_pubkey " +
     n + ".pem -out " + n + ".crt -days 1 -set_serial 9 >/dev/null 2>&1");
  // tail -c +3 starts at the third byte and so drops the 2-byte size. It writes to a second file
  // because the shell would empty the source before tail read it, and it comes after tpm2_load,
  // which reads the files with their sizes.
  if (!prefixed) {
    Sh("tail -c +3 " + n + ".pub > " + n + ".pub.raw && mv " + n + ".pub.raw " + n + ".pub && tail -c +3 " + n +
       ".priv > " + n + ".priv.raw && mv " + n + ".priv.raw " + n + ".priv");
  }
  DevID d{(dir_ / (n + ".crt")).string(), (dir_ / (n + ".pub")).string(), (dir_ / (n + ".priv")).string(),
          (dir_ / "ca.crt").string()};
  std::ifstream qn(dir_ / (n + ".srkqn"), std::ios::binary);
  d.parent_qualified_name.assign(std::istreambuf_iterator<char>(qn), {});
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes; 0xAB gives the digits
  // 10 and 11, "ab".
  for (unsigned char ch : d.parent_qualified_name) {
    hex += kDigits[ch >> 4];
    hex += kDigits[ch & 15];
  }
  std::ifstream ca(dir_ / "ca.crt");
  d.trust_path = (dir_ / (n + ".trust")).string();
  std::ofstream(d.trust_path) << std::string(std::istreambuf_iterator<char>(ca), {})
                              << "tpm-devid-parent-qualified-name " << hex << "\n";
  return d;
}

std::string SoftwareTPM::WriteEKCert(const std::string& kind, size_t pad, bool written) const {
  const std::string index = kind == "rsa" ? "0x01C00002" : "0x01C0000A";
  const std::string n = "ek-" + kind;
  Sh("tpm2_createek -c " + n + ".ctx -G " + kind + " -u " + n +
     ".pub >/dev/null && tpm2_flushcontext -t && tpm2_readpublic -Q -c " + n + ".ctx -f pem -o " + n +
     ".pem; tpm2_flushcontext -t");
  Sh("test -e ekca.key || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ekca.key "
     "-out ekca.crt -subj /CN=ek-ca -days 1 >/dev/null 2>&1");
  Sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout throw.key -out throw.csr "
     "-subj /CN=ek >/dev/null 2>&1 && openssl x509 -req -in throw.csr -CA ekca.crt -CAkey ekca.key -force_pubkey " +
     n + ".pem -outform DER -out " + n + ".der -days 1 -set_serial 3 >/dev/null 2>&1");
  Sh("cp " + n + ".der " + n + ".nv && head -c " + std::to_string(pad) + " /dev/zero >> " + n + ".nv");
  // The index is defined with the exact size of certificate plus padding: 500 bytes of DER with
  // pad 10 make it 510. file_size throws if the steps above left no file.
  const auto size = std::filesystem::file_size(dir_ / (n + ".nv"));
  Sh("tpm2_nvdefine -Q " + index + " -C o -s " + std::to_string(size) +
     " -a \"ownerwrite|ownerread|authread|authwrite\"" +
     (written ? " && tpm2_nvwrite -Q " + index + " -C o -i " + n + ".nv" : std::string()));
  // Read from the .der file and not the .nv copy, so the padding is not in the result.
  std::ifstream f(dir_ / (n + ".der"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace kelto::tpmtest
