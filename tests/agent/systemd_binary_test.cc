// The agent binary with the systemd workload attestor switched on by its
// configuration: the attestor opens libsystemd only then (the agent does not
// link it) and asks the system bus, here a private dbus-daemon with a fake
// systemd manager, which unit a calling workload belongs to.
#include <gtest/gtest.h>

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

TEST(AgentSystemdBinary, AttestorLoadsLibsystemdAndAsksTheBus) {
  const testutil::TempDir bus_dir("kelto-systemd-bus");
  const fs::path dir = bus_dir.path();
  const std::string address = "unix:path=" + (dir / "bus").string();
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>"
      << address
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
         "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  Child daemon({"--nofork", "--config-file=" + (dir / "bus.conf").string()}, {}, "/usr/bin/dbus-daemon");
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(dir / "bus"); })) << daemon.Stderr();
  Child manager({std::string(KELTO_SOURCE_DIR) + "/agent/internal/workloadattestor/systemd/testdata/fake_systemd1.py",
                 address, (dir / "ready").string()},
                {}, "/usr/bin/python3");
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(dir / "ready"); })) << manager.Stderr();

  const testutil::TempDir conf_dir("kelto-systemd-conf");
  const fs::path conf = conf_dir.Path("conf.json");
  std::ofstream(conf) << R"({"workloadAttestation": {"systemd": {"enabled": true}}})";
  Deployment d("systemd", {"--agent-config", conf.string()});
  d.env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();

  // The workload client's process belongs to no unit of the fake manager:
  // its answer, in the agent's log, shows that the library was loaded and
  // the bus reached.
  const std::string client =
      std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " + d.env["SPIFFE_SOCKET_PATH"] + " 1 2>&1";
  std::string out;
  EXPECT_TRUE(testutil::Eventually([&] {
    out = Popen(client);
    return agent.Stderr().find("does not belong to any loaded unit") != std::string::npos;
  })) << agent.Stderr()
      << out;
  EXPECT_EQ(agent.Stderr().find("load libsystemd.so.0"), std::string::npos) << agent.Stderr();
  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
