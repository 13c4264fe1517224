// The agent binary logging in with the "kerberos" agent attestor against an
// MIT KDC the test starts: the test central service opens the proof and the
// answer with the service keytab (krb5_rd_req), then the agent serves a
// workload its X.509-SVID. The agent reads its krb5.conf from the setting,
// never from the environment, and keeps its tickets in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/kerberos/kerberostest/kdc.h"
#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

std::string Popen(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(AgentKerberosBinary, LogsInWithAKerberosProofAndServesAWorkload) {
  const testutil::TempDir material("kelto-kerberos");
  kerberostest::Kdc kdc("A.EXAMPLE");
  kdc.AddPrincipal("kelto/central.a.example");
  kdc.Keytab("kelto/central.a.example", material.Path("service.keytab"));
  kdc.AddPrincipal("host/node1.a.example");
  kdc.Keytab("host/node1.a.example", material.Path("krb5.keytab"));
  kdc.Start();
  material.Write("krb5.conf",
                 "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n" + kdc.RealmEntry());

  Deployment dep("kerberos", {"--expect-attestor", "kerberos=" + material.Path("service.keytab")});
  const fs::path config = dep.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n  - type: kerberos\n    config:\n"
                        << "      spn: kelto/central.a.example\n      keytabPath: " << material.Path("krb5.keytab")
                        << "\n      krb5ConfPath: " << material.Path("krb5.conf") << "\n";
  Child agent({"--config-file-path", config.string()}, dep.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr() << dep.central->Stderr();

  const std::string client =
      std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " + dep.env["SPIFFE_SOCKET_PATH"] + " 1 2>&1";
  std::string out;
  EXPECT_TRUE(testutil::Eventually([&] {
    out = Popen(client);
    return out.find("\"spiffe_id\"") != std::string::npos;
  })) << out;
  auto svid = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_FALSE(svid.is_discarded()) << out;
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;
  EXPECT_NE(agent.Stderr().find("kerberos session established"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(kdc.AsIssued(), 1) << kdc.Log();
  Deployment::Stop(agent);
}

// A krb5.conf that would hold the library's parser for minutes, a fan-out
// of includes and a keytab that is a FIFO: each login ends at once, with a
// size error or by logging in with the file read once, and SIGTERM stops
// the agent promptly after each.
TEST(AgentKerberosBinary, HostileConfigurationEndsTheLoginPromptly) {
  using Clock = std::chrono::steady_clock;
  const testutil::TempDir material("kelto-kerberos-bounds");
  kerberostest::Kdc kdc("A.EXAMPLE");
  kdc.AddPrincipal("kelto/central.a.example");
  kdc.Keytab("kelto/central.a.example", material.Path("service.keytab"));
  kdc.AddPrincipal("host/node1.a.example");
  kdc.Keytab("host/node1.a.example", material.Path("krb5.keytab"));
  kdc.Start();
  const std::string base =
      "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n" + kdc.RealmEntry();
  // 2,048 host mappings of 256 bytes each: half a megabyte that parses at
  // once when read once.
  std::string mappings = "[domain_realm]\n";
  for (int i = 0; i < 2048; ++i) {
    char host[16];
    std::snprintf(host, sizeof host, " h%05d", i);
    mappings += host + std::string(230, 'x') + ".example = A.EXAMPLE\n";
  }
  material.Write("mappings", mappings);
  ASSERT_EQ(::mkfifo(material.Path("fifo.keytab").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::function<std::string()> krb5_conf;  // writes the files; the main file's path
    std::string keytab;
    std::string want;  // in the agent's log
  };
  const Case cases[] = {
      {"a 4 MiB krb5.conf",
       [&] {
         std::string text = base + "[domain_realm]\n";
         while (text.size() < (4u << 20) - 16) text += " a = b\n";
         return material.Write("big.conf", text);
       },
       material.Path("krb5.keytab"), "krb5.conf and its includes exceed 1048576 bytes"},
      {"forty links to one included file",
       [&] {
         std::string text = base;
         for (int i = 0; i < 40; ++i) {
           const std::string link = material.Path("link" + std::to_string(i));
           fs::create_symlink(material.Path("mappings"), link);
           text += "include " + link + "\n";
         }
         return material.Write("links.conf", text);
       },
       material.Path("krb5.keytab"), "kerberos session established"},
      {"twenty distinct included files",
       [&] {
         std::string text = base;
         for (int i = 0; i < 20; ++i) text += "include " + material.Write("copy" + std::to_string(i), mappings) + "\n";
         return material.Write("copies.conf", text);
       },
       material.Path("krb5.keytab"), "krb5.conf and its includes exceed 1048576 bytes"},
      {"a keytab that is a FIFO", [&] { return material.Write("small.conf", base); }, material.Path("fifo.keytab"),
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = c.krb5_conf();
    Deployment dep("kerberos-bounds", {"--expect-attestor", "kerberos=" + material.Path("service.keytab")});
    const fs::path config = dep.tmp / "agent.yaml";
    std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n  - type: kerberos\n    config:\n"
                          << "      spn: kelto/central.a.example\n      keytabPath: " << c.keytab
                          << "\n      krb5ConfPath: " << conf << "\n";
    const auto start = Clock::now();
    Child agent({"--config-file-path", config.string()}, dep.env);
    EXPECT_TRUE(agent.WaitForStderr(c.want, 20s)) << agent.Stderr().substr(0, 8000);
    const auto outcome = Clock::now();
    agent.Signal(SIGTERM);
    Result r = agent.Wait(10s);
    std::cout << c.name << ": outcome "
              << std::chrono::duration_cast<std::chrono::milliseconds>(outcome - start).count()
              << " ms after the start, stop "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - outcome).count()
              << " ms, peak RSS " << r.peak_rss_kib << " KiB\n";
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 8000);
  }
}

}  // namespace
}  // namespace kelto::agenttest
