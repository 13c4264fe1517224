/*
 * Drives the krb5 command-line tools and the krb5kdc daemon as child processes, with one
 * directory, realm and port fixed at construction. The constructor writes the configuration and
 * creates the database; principals and keytabs then go through Run, which works on that database
 * with kadmin.local whether or not the daemon is up. Start and Stop share pid_, which is positive
 * while there is a child to stop. A failed tool becomes an exception that quotes tools.log.
 */
#include "agent/internal/loginattestor/kerberos/kerberostest/kdc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/testutil/ports.h"

extern char** environ;

namespace kelto::kerberostest {
namespace {

// A file that cannot be opened gives an empty string, so Log() is "" and AsIssued() is 0 before
// the daemon has written anything.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TcpAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Kdc::Kdc(std::string realm) : dir_("kdc"), realm_(std::move(realm)), port_(testutil::FreePort()) {
  const std::string d = dir_.path();
  const std::string p = std::to_string(port_);
  dir_.Write("kdc.conf", "[kdcdefaults]\n kdc_ports = " + p + "\n kdc_tcp_ports = " + p + "\n[realms]\n " + realm_ +
                             " = {\n  database_name = " + d + "/principal\n  key_stash_file = " + d +
                             "/stash\n  acl_file = " + d + "/kadm5.acl\n  kdc_listen = 127.0.0.1:" + p +
                             "\n  kdc_tcp_listen = 127.0.0.1:" + p +
                             "\n  supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
                             "  max_life = 10h\n }\n[logging]\n kdc = FILE:" +
                             d + "/kdc.log\n");
  // DNS lookup is off, so the KDC of this realm is found only through the entry RealmEntry gives.
  dir_.Write("krb5.conf",
             "[libdefaults]\n default_realm = " + realm_ + "\n dns_lookup_kdc = false\n[realms]\n" + RealmEntry());
  dir_.Write("kadm5.acl", "");
  // -s stashes the master key, which lets krb5kdc start later without asking for it. The single >
  // starts tools.log afresh; Run appends to it.
  const std::string cmd = Env() + " kdb5_util create -s -r " + realm_ + " -P kelto-master >" + d + "/tools.log 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("kdb5_util create failed: " + ReadAll(d + "/tools.log"));
}

Kdc::~Kdc() {
  Stop();
}

std::string Kdc::Env() const {
  return "KRB5_CONFIG=" + dir_.Path("krb5.conf") + " KRB5_KDC_PROFILE=" + dir_.Path("kdc.conf");
}

std::string Kdc::RealmEntry() const {
  return " " + realm_ + " = {\n  kdc = 127.0.0.1:" + std::to_string(port_) + "\n }\n";
}

void Kdc::Run(const std::string& q) {
  // q sits inside single quotes in a shell command, so it must not contain one. The variables from
  // Env apply to this command alone.
  const std::string cmd =
      Env() + " kadmin.local -r " + realm_ + " -q '" + q + "' >>" + dir_.Path("tools.log") + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    throw std::runtime_error("kadmin.local " + q + " failed: " + ReadAll(dir_.Path("tools.log")));
  }
}

void Kdc::AddPrincipal(const std::string& name) {
  Run("addprinc -randkey " + name);
}

void Kdc::AddPrincipalWithPassword(const std::string& name, const std::string& password) {
  Run("addprinc -pw " + password + " " + name);
}

void Kdc::Keytab(const std::string& name, const std::string& keytab_path) {
  // Without -norandkey, ktadd would give the principal new keys, and keytabs written earlier would
  // stop matching.
  Run("ktadd -norandkey -k " + keytab_path + " " + name);
}

void Kdc::Start() {
  if (pid_ > 0) return;
  const std::string conf = "KRB5_CONFIG=" + dir_.Path("krb5.conf");
  const std::string prof = "KRB5_KDC_PROFILE=" + dir_.Path("kdc.conf");
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited values are dropped so that the two added below are the only ones the daemon finds.
    if (v.starts_with("KRB5_CONFIG=") || v.starts_with("KRB5_KDC_PROFILE=")) continue;
    env_s.emplace_back(v);
  }
  env_s.push_back(conf);
  env_s.push_back(prof);
  std::vector<char*> envp;
  // These pointers reach into env_s, so it must be complete first: a later push_back could move
  // the strings.
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // -n keeps krb5kdc in the foreground, so pid_ names the server itself and not a parent that has
  // already exited.
  std::string bin = "/usr/sbin/krb5kdc", n = "-n", r = "-r";
  std::string realm = realm_;
  char* argv[] = {bin.data(), n.data(), r.data(), realm.data(), nullptr};
  // The KDC logs to its file; its standard streams must not hold the
  // caller's pipes open.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start krb5kdc");
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!TcpAnswers(port_)) {
    int status = 0;
    // A child that has exited is reaped here, and pid_ is cleared so that Stop cannot signal an
    // unrelated process that later gets the same number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("krb5kdc exited: " + Log());
    }
    // On a timeout pid_ stays set, so Stop can still kill the child.
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("krb5kdc did not start: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Kdc::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Kdc::Log() const {
  return ReadAll(dir_.Path("kdc.log"));
}

int Kdc::AsIssued() const {
  std::istringstream in(Log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // A TGS_REQ line may hold ISSUE too but does not contain AS_REQ, and an AS_REQ answered with a
    // demand for preauthentication lacks ISSUE; neither counts.
    if (line.find("AS_REQ") != std::string::npos && line.find("ISSUE") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace kelto::kerberostest
