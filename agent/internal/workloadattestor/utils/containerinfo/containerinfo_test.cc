/*
 * Tests the lookup of container and pod IDs at two levels: ExtractFromPath on single path strings,
 * and Helper on proc files written below a temporary directory. The HelperTest fixture builds a
 * Helper rooted there and a logger whose output is captured, so tests can check results, error
 * texts and log lines together. A test writes files for a made-up process number and then queries
 * that number; a file it does not write counts as missing. The last test reads the real proc files
 * of the test process itself.
 */
#include "agent/internal/workloadattestor/utils/containerinfo/containerinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/xlog/sink.h"
#include "tests/testutil/tempdir.h"

namespace kelto::containerinfo {
namespace {

using ::testing::HasSubstr;

// Exactly 64 hex digits, the length FindContainerID asks for; adding or joining one more word
// character makes it invalid.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kID2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kUID = "2c48913c-b29f-11e7-9350-020968147796";
const std::string kUID2 = "00000000-1111-2222-3333-444444444444";

// Gives the form a pod UID has in systemd slice names, where "-" separates levels of the slice
// hierarchy and so cannot be used inside the UID.
std::string Underscored(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Covers the path rules without any files: word boundaries, the walk from the last element and the
// stop at an empty one.
TEST(ExtractFromPathTest, Table) {
  struct Case {
    std::string path;
    bool pods;
    std::string want_uid, want_id;
  };
  // Two rows to trace: in "/kubepods/podUID//ID" the last element gives the ID, then the empty
  // element ends the walk before the pod is reached. In "podUID-ID" the ID starts after the "-",
  // and the text before it is searched for the pod first.
  std::vector<Case> cases = {
      {"/kubepods/besteffort/pod" + kUID + "/" + kID, true, kUID, kID},
      {"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + Underscored(kUID) +
           ".slice/cri-containerd-" + kID + ".scope",
       true, kUID, kID},
      {"/kubepods/besteffort/pod" + kUID + "/" + kID, false, "", kID},
      {"/docker/" + kID, true, "", kID},
      {"/system.slice/docker-" + kID + ".scope", true, "", kID},
      {"/x/abc_" + kID, true, "", ""},    // "_" joins the digits to a longer word
      {"/x/" + kID + "0", true, "", ""},  // 65 digits
      {"/x/" + kID + "/", true, "", ""},  // ends in "/"
      {"/", true, "", ""},
      {"", true, "", ""},
      {"/kubepods/pod" + kUID + "//" + kID, true, "", kID},   // the walk stops at "//"
      {"/kubepods/pod" + kUID + "-" + kID, true, kUID, kID},  // pod UID before the ID in one element
      {"/kubepods/xpod" + kUID + "/" + kID, true, "", kID},   // "xpod" is no word boundary
      {"/a/" + kID + "/b/" + kID2, true, "", kID2},           // the last element with an ID wins
      {"/pod" + kUID2 + "/pod" + kUID + "/" + kID, true, kUID, kID},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Non-empty start values show that the outputs are cleared even when nothing is found. The
    // delegated owner is left out here, which its null default allows; LayoutFixtures covers it.
    std::string uid = "stale", id = "stale";
    internal::ExtractFromPath(tc.path, tc.pods, &uid, &id);
    EXPECT_EQ(uid, tc.want_uid);
    EXPECT_EQ(id, tc.want_id);
  }
}

TEST(NewHelperTest, DefaultsAndTemplates) {
  Helper h;
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here. Three empty
  // settings select the real root and the two default addresses.
  ASSERT_FALSE(NewHelper("", "", "", &h));
  EXPECT_EQ(h.root_dir(), "");
  EXPECT_EQ(h.podman_socket_path(), "unix:///run/podman/podman.sock");
  EXPECT_EQ(h.podman_socket_path_template(), "unix:///run/user/%d/podman/podman.sock");

  // An empty second value means the template is valid. "%%/%d/%%%%" is read in pairs as a percent
  // sign, the placeholder and two percent signs, so it has one placeholder. "/run/%%d" has none,
  // because the first pair uses up both percent signs and leaves a plain "d".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"unix:///run/user/%d/podman.sock", ""},
      {"%%/%d/%%%%", ""},
      {"/run/%d/%d", "template must contain exactly one %d UID placeholder"},
      {"/run/%%d", "template must contain exactly one %d UID placeholder"},
      {"/run/%s", "template only supports %% or the %d UID placeholder"},
      {"/run/%d/%", "trailing % at end of template"},
  };
  for (const auto& [tmpl, want] : cases) {
    SCOPED_TRACE(tmpl);
    auto err = NewHelper("", "", tmpl, &h);
    // The texts are compared in full, prefix included, so a change of wording in NewHelper or in
    // the template check shows up here.
    EXPECT_EQ(err.Message(), want.empty() ? "" : "invalid podmanSocketPathTemplate: " + want);
  }
}

// A /proc below a temporary root.
class HelperTest : public ::testing::Test {
 protected:
  // The debug level is needed because the tests also look for the "enumerated" lines, which Scan
  // writes only when that level is on.
  void SetUp() override {
    ASSERT_FALSE(NewHelper(root_, "", "", &helper_));
    log_ = xlog::New({.level = xlog::Level::kDebug, .sink = sink_});
  }

  // Replaces an earlier file of the same name, so a loop can reuse one process number as long as
  // it writes the same files each time.
  void Write(int pid, const std::string& file, const std::string& content) {
    std::filesystem::create_directories(root_ + "/proc/" + std::to_string(pid));
    std::ofstream(root_ + "/proc/" + std::to_string(pid) + "/" + file) << content;
  }
  static std::string MountLine(const std::string& root, const std::string& fstype) {
    // Has no optional fields, so the "-" is field 6 and the line has exactly the 10 fields that
    // ParseMountInfo requires. The root is inserted as given; a space in it must already be
    // escaped.
    return "30 25 0:26 " + root + " /sys/fs/cgroup rw,nosuid - " + fstype + " cgroup rw\n";
  }
  static std::string CgroupLines(const std::vector<std::string>& paths) {
    std::string out;
    // Numbers the lines from 1, giving for example "1:ctl:/docker/ID"; only the path part matters
    // to these tests.
    for (size_t i = 0; i < paths.size(); ++i) out += std::to_string(i + 1) + ":ctl:" + paths[i] + "\n";
    return out;
  }

  xcontext::Context ctx_;
  // Declared before root_, whose initializer calls tmp_.path(); members are initialized in the
  // order of their declaration.
  testutil::TempDir tmp_{"containerinfo"};
  std::string root_ = tmp_.path();
  Helper helper_;
  // Shared with the logger made in SetUp, so a test can read here what the helper logged.
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_;
};

// Checks how several paths of one cgroup file are merged. No mount table is written, so each
// lookup falls through to the cgroup file.
TEST_F(HelperTest, CgroupFileScan) {
  const std::string v1 = "/kubepods/besteffort/pod" + kUID + "/" + kID;
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool pods;
    std::string want_uid, want_id, want_err;
  };
  // The order of lines matters. Without a pod, "/" before an ID is fine but "/" after it is a
  // conflict, reported with an empty second value. With a pod, later lines that name none are
  // skipped, even one with a different container ID, and an earlier ID without a pod is replaced.
  std::vector<Case> cases = {
      {"no container", {"/user.slice", "/"}, true, "", "", ""},
      {"same ID on every line", {"/docker/" + kID, "/docker/" + kID}, false, "", kID, ""},
      {"no ID, then ID", {"/", "/docker/" + kID}, false, "", kID, ""},
      {"ID, then no ID",
       {"/docker/" + kID, "/"},
       false,
       "",
       "",
       "rpc error: code = FailedPrecondition desc = multiple container IDs found (\"" + kID + "\", \"\")"},
      {"two IDs",
       {"/docker/" + kID, "/docker/" + kID2},
       false,
       "",
       "",
       "rpc error: code = FailedPrecondition desc = multiple container IDs found (\"" + kID + "\", \"" + kID2 + "\")"},
      {"pod line, then a line without a pod", {v1, "/docker/" + kID2, "/"}, true, kUID, kID, ""},
      {"a pod line replaces an ID without a pod", {"/docker/" + kID2, v1}, true, kUID, kID, ""},
      {"two pods",
       {v1, "/kubepods/pod" + kUID2 + "/" + kID},
       true,
       "",
       "",
       "rpc error: code = FailedPrecondition desc = multiple pod UIDs found (\"" + kUID + "\", \"" + kUID2 + "\")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(100, "cgroup", CgroupLines(tc.paths));
    std::string uid = "stale", id = "stale";
    // With pods unset only id is filled, so uid keeps its start value and is not compared below.
    auto err = tc.pods ? helper_.GetPodUIDAndContainerID(ctx_, 100, log_, &uid, &id)
                       : helper_.GetContainerID(ctx_, 100, log_, &id);
    EXPECT_EQ(err.Message(), tc.want_err);
    if (err) {
      EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kFailedPrecondition);
      // The outputs are not compared after a conflict, since Scan failed and neither lookup wrote
      // to them.
      continue;
    }
    EXPECT_EQ(id, tc.want_id);
    if (tc.pods) {
      EXPECT_EQ(uid, tc.want_uid);
    }
  }
  // Conflicts are logged at warn with both values.
  auto text = sink_->Text();
  EXPECT_THAT(text, HasSubstr(R"("level":"warn")"));
  // The path comes from the logger that Scan derives for each line, so it stands between the
  // message and the fields added by Extract. The second pod's path is expected, as that is the
  // line where the conflict shows.
  EXPECT_THAT(text, HasSubstr(R"("msg":"Workload pod UID conflict","cgroupPath":"/kubepods/pod)" + kUID2 + "/" + kID +
                              R"(","previous":")" + kUID + R"(","current":")" + kUID2 + R"(")"));
  EXPECT_THAT(text, HasSubstr(R"("msg":"Workload container ID conflict")"));
  // The sink keeps the output of all cases, so this line may come from any case with two paths
  // that starts with the Docker one.
  EXPECT_THAT(text, HasSubstr(R"("msg":"PID cgroup enumerated","index":1,"total":2,"path":"/docker/)" + kID));
}

TEST_F(HelperTest, MountTableComesFirst) {
  // A cgroup mount whose root names the container decides...
  Write(200, "mountinfo", MountLine("/", "ext4") + MountLine("/docker/" + kID, "cgroup2"));
  // Names a different container on purpose: if the cgroup file were read as well and merged, the
  // result would be a conflict and not kID.
  Write(200, "cgroup", CgroupLines({"/docker/" + kID2}));
  std::string id;
  ASSERT_FALSE(helper_.GetContainerID(ctx_, 200, log_, &id));
  EXPECT_EQ(id, kID);

  // ...a root of "/" (a private cgroup namespace) leaves it to the cgroup file.
  Write(201, "mountinfo", MountLine("/", "cgroup2"));
  // Here the mount root "/" gives no ID, so the scan goes on to this file.
  Write(201, "cgroup", CgroupLines({"/docker/" + kID2}));
  ASSERT_FALSE(helper_.GetContainerID(ctx_, 201, log_, &id));
  EXPECT_EQ(id, kID2);

  // Octal escapes in the root are undone; only cgroup mounts count.
  Write(202, "mountinfo", MountLine("/x\\040y/" + kID2, "tmpfs") + MountLine("/a\\040b/" + kID, "cgroup"));
  // The tmpfs line names kID2, so counting it would cause a conflict. In the source "\\040" is a
  // backslash and three digits in the file, which Unescape turns into a space.
  ASSERT_FALSE(helper_.GetContainerID(ctx_, 202, log_, &id));
  EXPECT_EQ(id, kID);
  // Every mount is logged before the filter on its type, so the cgroup mount has index 2 of 2, and
  // its root appears with the space restored.
  EXPECT_THAT(sink_->Text(),
              HasSubstr(R"("msg":"PID mount enumerated","index":2,"total":2,"type":"cgroup","root":"/a b/)" + kID));

  // Two cgroup mounts naming different containers conflict.
  Write(203, "mountinfo", MountLine("/docker/" + kID, "cgroup") + MountLine("/docker/" + kID2, "cgroup"));
  auto err = helper_.GetContainerID(ctx_, 203, log_, &id);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kFailedPrecondition);
  // The second mount root is in the log line, because the conflict arises while that one is
  // merged.
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"Workload container ID conflict","mountInfoRoot":"/docker/)" + kID2));
}

TEST_F(HelperTest, FileFailures) {
  // A process that is gone: nothing found, no error.
  std::string uid = "stale", id = "stale";
  // No directory exists for this process number, so both files are missing. The lookup succeeds
  // and overwrites the stale values with empty ones.
  ASSERT_FALSE(helper_.GetPodUIDAndContainerID(ctx_, 300, log_, &uid, &id));
  EXPECT_EQ(uid, "");
  EXPECT_EQ(id, "");

  // Four fields, where a mount line needs at least 10. The file exists, so the failure is an error
  // and not an empty result.
  Write(301, "mountinfo", "not a mount line\n");
  auto err = helper_.GetContainerID(ctx_, 301, log_, &id);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_THAT(err.Message(), HasSubstr("desc = failed to parse mount info at \"" + root_ + "/proc/301/mountinfo\": "));

  // No mount table is written for this number, so the failure comes from the cgroup file. The
  // expected text shows the parser's message wrapped by the one from Scan.
  Write(302, "cgroup", "garbage\n");
  err = helper_.GetContainerID(ctx_, 302, log_, &id);
  EXPECT_EQ(err.Message(),
            "rpc error: code = Internal desc = unable to obtain cgroups: cgroup entry contains 0 colons, but expected "
            "at least 2 colons: \"garbage\"");
}

// Real-shaped /proc files of the layouts met in the field: what the kernel
// writes for processes under each runtime, cgroup driver and cgroup version.
TEST_F(HelperTest, LayoutFixtures) {
  // Pod UID as it appears in the slice names of the systemd cgroup driver; the expected results
  // still use the form with "-".
  const std::string U = Underscored(kUID);
  // A mount table with the container's own cgroup namespace: roots are "/".
  const std::string private_ns =
      "1393 1392 0:352 / / rw,relatime master:1 - overlay overlay rw\n"
      "1399 1393 0:30 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw,nsdelegate\n";
  // Without a cgroup namespace, cgroup v1 mounts show the container's
  // directory as their root.
  const std::string v1_docker_mounts =
      "700 690 0:54 / / rw,relatime - overlay overlay rw\n"
      "712 711 0:27 /docker/" +
      kID +
      " /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
      "713 711 0:28 /docker/" +
      kID + " /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n";
  // Each layout goes through both GetPodUIDAndContainerID and GetRuntimeInfo. The two have
  // separate expected IDs because they differ for a delegated subtree: the first withholds the
  // container ID, the second returns it along with the owner.
  struct Case {
    std::string name;
    std::string mountinfo;  // empty: none
    std::string cgroup;
    std::string want_uid, want_id;  // GetPodUIDAndContainerID
    std::string want_err;           // of GetPodUIDAndContainerID
    // An empty address stands for the Docker engine, which the Kubernetes rows and the plain host
    // process expect too, as nothing marks them as Podman.
    std::string want_rt_id, want_socket;
    int64_t want_delegated = -1;
  };
  // The default template with user 1000 filled in. The check of EngineUID in the loop compares
  // against this value to tell rootless rows from the others.
  const std::string podman_rootless_tmpl = "unix:///run/user/1000/podman/podman.sock";
  std::vector<Case> cases = {
      {"v1 cgroupfs docker", v1_docker_mounts,
       "12:memory:/docker/" + kID + "\n11:cpu,cpuacct:/docker/" + kID + "\n1:name=systemd:/docker/" + kID + "\n", "",
       kID, "", kID, ""},
      {"v2 systemd docker, private namespace", private_ns, "0::/system.slice/docker-" + kID + ".scope\n", "", kID, "",
       kID, ""},
      {"hybrid systemd docker", "",
       "12:memory:/system.slice/docker-" + kID + ".scope\n1:name=systemd:/system.slice/docker-" + kID +
           ".scope\n0::/system.slice/docker-" + kID + ".scope\n",
       "", kID, "", kID, ""},
      {"v1 cgroupfs kubernetes containerd", "",
       "11:cpuset:/kubepods/burstable/pod" + kUID + "/" + kID + "\n1:name=systemd:/kubepods/burstable/pod" + kUID +
           "/" + kID + "\n",
       kUID, kID, "", kID, ""},
      {"v2 systemd kubernetes containerd", private_ns,
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + U + ".slice/cri-containerd-" + kID +
           ".scope\n",
       kUID, kID, "", kID, ""},
      {"v2 systemd kubernetes cri-o", "",
       "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + U + ".slice/crio-" + kID + ".scope\n",
       kUID, kID, "", kID, ""},
      {"hybrid kubernetes cri-o with conmon", "",
       "10:memory:/kubepods.slice/kubepods-pod" + U + ".slice/crio-" + kID + ".scope\n0::/kubepods.slice/kubepods-pod" +
           U + ".slice/crio-" + kID + ".scope\n",
       kUID, kID, "", kID, ""},
      {"v2 rootful podman", "", "0::/machine.slice/libpod-" + kID + ".scope/container\n", "", kID, "", kID,
       "unix:///run/podman/podman.sock"},
      {"v1 rootful podman cgroupfs", "", "4:memory:/libpod_parent/libpod-" + kID + "\n", "", kID, "", kID,
       "unix:///run/podman/podman.sock"},
      {"v2 rootless podman", "",
       "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kID + ".scope/container\n", "", "", "",
       kID, podman_rootless_tmpl, 1000},
      {"rootless podman in a user's session", "",
       "0::/user.slice/user-1000.slice/session-3.scope/libpod-" + kID + ".scope\n", "", kID, "", kID,
       podman_rootless_tmpl},
      {"plain host process", "", "0::/user.slice/user-1000.slice/session-3.scope\n", "", "", "", "", ""},
      // Forgeries: a user makes cgroups below its own delegated subtree that
      // look like someone else's.
      {"forged kubernetes pod in a user subtree", "",
       "0::/user.slice/user-1000.slice/user@1000.service/kubepods/burstable/pod" + kUID + "/" + kID + "\n", "", "",
       "rpc error: code = PermissionDenied desc = pod UID \"" + kUID +
           "\" found inside the delegated cgroup subtree of user 1000",
       kID, podman_rootless_tmpl, 1000},
      {"forged docker container in a user subtree", "",
       "0::/user.slice/user-1000.slice/user@1000.service/system.slice/docker-" + kID + ".scope\n", "", "", "", kID,
       podman_rootless_tmpl, 1000},
      {"forged rootful podman in a user subtree", "",
       "0::/user.slice/user-1000.slice/user@1000.service/machine.slice/libpod-" + kID + ".scope\n", "", "", "", kID,
       podman_rootless_tmpl, 1000},
      {"forged other user's slice in a user subtree", "",
       "0::/user.slice/user-1000.slice/user@1000.service/user-0.slice/libpod-" + kID + ".scope\n", "", "", "", kID,
       podman_rootless_tmpl, 1000},
      {"forged subtree of a bind-mounted cgroup",
       "1 0 0:30 /user.slice/user-1000.slice/user@1000.service/kubepods/pod" + kUID + "/" + kID +
           " /x rw - cgroup2 cgroup rw\n",
       "0::/\n", "", "",
       "rpc error: code = PermissionDenied desc = pod UID \"" + kUID +
           "\" found inside the delegated cgroup subtree of user 1000",
       kID, podman_rootless_tmpl, 1000},
  };
  int pid = 1000;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own number, starting at 1001, so the mount table of one case cannot be
    // picked up by a later case that has none.
    ++pid;
    if (!tc.mountinfo.empty()) Write(pid, "mountinfo", tc.mountinfo);
    Write(pid, "cgroup", tc.cgroup);
    std::string uid = "stale", id = "stale";
    auto err = helper_.GetPodUIDAndContainerID(ctx_, pid, log_, &uid, &id);
    EXPECT_EQ(err.Message(), tc.want_err);
    // Refused pods are judged by their error text alone; the outputs are compared only on success.
    if (!err) {
      EXPECT_EQ(uid, tc.want_uid);
      EXPECT_EQ(id, tc.want_id);
    }
    RuntimeInfo info;
    // Must succeed even where the pod lookup was refused: this lookup does not search for pods,
    // and it reports the owner instead of failing.
    ASSERT_FALSE(helper_.GetRuntimeInfo(ctx_, pid, log_, &info));
    EXPECT_EQ(info.ContainerID, tc.want_rt_id);
    EXPECT_EQ(info.SocketPath, tc.want_socket);
    EXPECT_EQ(info.DelegatedUID, tc.want_delegated);
    // A user's engine must be that user's: the address alone proves nothing.
    EXPECT_EQ(info.EngineUID, tc.want_socket == podman_rootless_tmpl ? 1000 : -1);
  }
}

// Checks that the configured addresses replace the defaults and that formatting turns "%%" into a
// single percent sign.
TEST_F(HelperTest, RuntimeInfoUsesTheConfiguredEngines) {
  Helper h;
  ASSERT_FALSE(NewHelper(root_, "unix:///srv/podman.sock", "unix:///srv/%d/p%%.sock", &h));
  Write(1, "cgroup", "0::/user.slice/user-1001.slice/user@1001.service/user.slice/libpod-" + kID + ".scope\n");
  Write(2, "cgroup", "0::/machine.slice/libpod-" + kID + ".scope\n");
  Write(3, "cgroup", "1:cpu:/\n");
  RuntimeInfo info;
  ASSERT_FALSE(h.GetRuntimeInfo(ctx_, 1, log_, &info));
  EXPECT_EQ(info.SocketPath, "unix:///srv/1001/p%.sock");
  ASSERT_FALSE(h.GetRuntimeInfo(ctx_, 2, log_, &info));
  // "libpod" without a user slice or a delegated subtree selects the plain socket path, which is
  // used as given and not formatted.
  EXPECT_EQ(info.SocketPath, "unix:///srv/podman.sock");
  ASSERT_FALSE(h.GetRuntimeInfo(ctx_, 3, log_, &info));
  // info still holds the container of process 2 before this call, so an empty ID shows that the
  // lookup resets its output.
  EXPECT_EQ(info.ContainerID, "");
  ASSERT_FALSE(h.GetRuntimeInfo(ctx_, 4, log_, &info));  // gone
  EXPECT_EQ(info.ContainerID, "");
}

TEST(HelperRealProcTest, OwnProcessDoesNotFail) {
  Helper h;
  ASSERT_FALSE(NewHelper("", "", "", &h));
  std::string uid, id;
  // Whatever the machine, reading our own files works; the IDs depend on
  // where the test runs.
  auto err = h.GetPodUIDAndContainerID(xcontext::Context(), getpid(), xlog::NewNop(), &uid, &id);
  if (err) {
    // Accepts only an ID conflict, which the cgroup layout of the machine can cause. An Internal
    // status, from a proc file that could not be read or parsed, fails the test.
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kFailedPrecondition) << err.Message();
  }
}

}  // namespace
}  // namespace kelto::containerinfo
