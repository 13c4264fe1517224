/*
 * Checks the pod list decoder against complete, broken and oversized JSON. One test reads a
 * realistic pod field by field through DecodePodList. A table then feeds small bodies to
 * PodListDecoder in pieces of several sizes and compares the names of the pods kept, or the error,
 * which may come from Feed or from Finish. The last test feeds a long list pod by pod, then a
 * single member that never ends, to exercise the size bound.
 */
#include "agent/internal/workloadattestor/k8s/podlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::k8s {
namespace {

using ::testing::HasSubstr;

const char kPod[] = R"({
  "metadata": {"name": "web-1", "namespace": "shop", "uid": "2c48913c-b29f-11e7-9350-020968147796",
    "labels": {"app": "web", "tier": "caf\u00e9\n"}, "annotations": {"example.com/owner": "ops", "other": "x"},
    "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet", "name": "web", "uid": "rs-1", "controller": true}],
    "managedFields": [{"manager": "kubelet", "fieldsV1": {"f:status": {"f:conditions": {}}}}]},
  "spec": {"serviceAccountName": "web-sa", "nodeName": "node-1", "containers": [{"name": "web", "image": "nginx",
    "env": [{"name": "A", "value": "1"}], "resources": {"limits": {"cpu": 1.5e0}}}], "nodeSelector": null},
  "status": {"phase": "Running", "podIP": "10.0.0.1",
    "initContainerStatuses": [{"name": "init", "ready": false, "image": "busybox", "imageID": "docker-pullable://busybox@sha256:11",
      "containerID": "containerd://aaaa", "state": {"terminated": {"exitCode": 0}}}],
    "containerStatuses": [{"name": "web", "ready": true, "image": "nginx:1", "imageID": "docker.io/library/nginx@sha256:22",
      "containerID": "containerd://bbbb", "state": {"running": {"startedAt": "2024-01-01T00:00:00Z"}}, "restartCount": 0}]}
})";

// The phase doubles as the pod's name, so a list of names shows which phases were kept. statuses
// is pasted straight after the phase's closing quote, so it must be empty or begin with a comma.
std::string PodWith(const std::string& phase, const std::string& statuses) {
  return R"({"metadata":{"name":")" + phase + R"("},"status":{"phase":")" + phase + "\"" + statuses + "}}";
}

TEST(DecodePodListTest, Fields) {
  PodList pods;
  const std::string body =
      std::string(R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"9"},"items":[)") + kPod + "]}";
  ASSERT_FALSE(DecodePodList(body, &pods));
  ASSERT_EQ(pods.size(), 1u);
  const Pod& p = pods[0];
  EXPECT_EQ(p.Name, "web-1");
  EXPECT_EQ(p.Namespace, "shop");
  EXPECT_EQ(p.UID, "2c48913c-b29f-11e7-9350-020968147796");
  EXPECT_EQ(p.Labels, (StringPairs{{"app", "web"}, {"tier", "caf\xc3\xa9\n"}}));
  EXPECT_EQ(p.Annotations, (StringPairs{{"example.com/owner", "ops"}, {"other", "x"}}));
  ASSERT_EQ(p.OwnerReferences.size(), 1u);
  EXPECT_EQ(p.OwnerReferences[0].Kind, "ReplicaSet");
  EXPECT_EQ(p.OwnerReferences[0].UID, "rs-1");
  EXPECT_EQ(p.ServiceAccountName, "web-sa");
  EXPECT_EQ(p.NodeName, "node-1");
  ASSERT_EQ(p.ContainerStatuses.size(), 1u);
  EXPECT_EQ(p.ContainerStatuses[0].ContainerID, "containerd://bbbb");
  EXPECT_TRUE(p.ContainerStatuses[0].Ready);
  EXPECT_TRUE(p.ContainerStatuses[0].Running);
  ASSERT_EQ(p.InitContainerStatuses.size(), 1u);
  EXPECT_EQ(p.InitContainerStatuses[0].ImageID, "docker-pullable://busybox@sha256:11");
  // The init container's state holds "terminated" and no "running" member.
  EXPECT_FALSE(p.InitContainerStatuses[0].Running);
}

TEST(DecodePodListTest, Table) {
  const std::string running = R"(,"containerStatuses":[{"state":{"running":{}}}])";
  const std::string running_init = R"(,"initContainerStatuses":[{"state":{"running":{}}}])";
  const std::string running_eph = R"(,"ephemeralContainerStatuses":[{"state":{"running":{}}}])";
  // A "running" member that is null must count as not running: the Failed pod with these statuses
  // is dropped in the table below.
  const std::string stopped = R"(,"containerStatuses":[{"state":{"terminated":{}, "running": null}}])";
  struct Case {
    std::string name, body;
    std::vector<std::string> want;  // pod names kept
    std::string want_err;
  };
  // In the "finished pods" row two of seven pods go: the Failed one whose container has stopped
  // and the Succeeded one without statuses. A running init or ephemeral container keeps a finished
  // pod just as a running main container does, and a Running pod stays even with its container
  // stopped.
  std::vector<Case> cases = {
      {"null items", R"({"items":null})", {}, ""},
      {"no items", R"({"kind":"PodList"})", {}, ""},
      {"empty items", R"( { "items" : [ ] } )", {}, ""},
      {"items object", R"({"items":{}})", {}, "pod list items is not an array"},
      {"items string", R"({"items":"x"})", {}, "pod list items is not an array"},
      {"items number", R"({"items":12})", {}, "pod list items is not an array"},
      {"not an object", R"([])", {}, "unexpected JSON token [, want {"},
      {"no closing bracket", R"({"items":[{}} )", {}, "unexpected JSON token }, want ]"},
      {"garbage after a pod", R"({"items":[{} x])", {}, "unexpected JSON token x, want ]"},
      {"truncated", R"({"items":[{"metadata":{)", {}, "unexpected EOF"},
      {"truncated after items", R"({"items":[])", {}, "unexpected EOF"},
      {"pod not an object", R"({"items":[1]})", {}, "cannot decode pod: not an object"},
      {"bad field type", R"({"items":[{"metadata":{"name":5}}]})", {}, "cannot decode metadata.name: not a string"},
      {"bad label value", R"({"items":[{"metadata":{"labels":{"a":1}}}]})", {}, "not a string"},
      {"broken literal", R"({"items":[{"spec":{"x":tru}}]})", {}, "invalid character"},
      {"escaped quotes and brackets in strings",
       R"({"x":"\"}","items":[{"metadata":{"name":"q\"]}\\"}}]})",
       {"q\"]}\\"},
       ""},
      {"other members skipped",
       R"({"a":[1,{"b":"]"}],"items":[{"metadata":{"name":"p"}}],"z":-1.5e3,"n":null})",
       {"p"},
       ""},
      {"finished pods",
       "{\"items\":[" + PodWith("Succeeded", running) + "," + PodWith("Failed", stopped) + "," +
           PodWith("Pending", "") + "," + PodWith("Failed", running_init) + "," + PodWith("Succeeded", running_eph) +
           "," + PodWith("Succeeded", "") + "," + PodWith("Running", stopped) + "]}",
       {"Succeeded", "Pending", "Failed", "Succeeded", "Running"},
       ""},
  };
  for (const auto& tc : cases) {
    // Whole, and one byte at a time: pieces must not change the outcome.
    for (size_t piece : {tc.body.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(tc.name + " in pieces of " + std::to_string(piece));
      PodListDecoder d;
      xerrors::Error err;
      // Feeding stops at the first error because errors are final. The step is the piece size, so
      // a row with an empty body would make the first size zero and this loop would not run at
      // all.
      for (size_t i = 0; i < tc.body.size() && !err; i += piece)
        err = d.Feed(std::string_view(tc.body).substr(i, piece));
      PodList pods;
      if (!err) err = d.Finish(&pods);
      // Rows that expect an error match only a part of the message, and the list is not looked at.
      if (!tc.want_err.empty()) {
        EXPECT_THAT(err.Message(), HasSubstr(tc.want_err));
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      std::vector<std::string> names;
      for (const auto& p : pods) names.push_back(p.Name);
      EXPECT_EQ(names, tc.want);
    }
  }
}

TEST(DecodePodListTest, HoldsOnePodAtATime) {
  // A long list fed in pieces: the decoder's buffer never holds more than
  // the unfinished pod.
  PodListDecoder d;
  ASSERT_FALSE(d.Feed(R"({"items":[)"));
  // The comma goes in front of each pod but the first, so every piece ends exactly where a pod
  // ends.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(d.Feed(std::string(i ? "," : "") + kPod));
  ASSERT_FALSE(d.Feed("]}"));
  PodList pods;
  ASSERT_FALSE(d.Finish(&pods));
  EXPECT_EQ(pods.size(), 2000u);

  // One member larger than the bound fails instead of growing without end.
  PodListDecoder big;
  // The name's string is never closed, so the pod stays unfinished. After sixteen pieces of 1 MiB
  // the element, with its opening text, is already past kMaxElementBytes (16 MiB); the limit of 20
  // rounds only keeps a decoder without the bound from being fed forever.
  ASSERT_FALSE(big.Feed(R"({"items":[{"metadata":{"name":")"));
  const std::string mb(1 << 20, 'a');
  xerrors::Error err;
  for (int i = 0; i < 20 && !err; ++i) err = big.Feed(mb);
  EXPECT_THAT(err.Message(), HasSubstr("pod list element larger than"));
}

}  // namespace
}  // namespace kelto::k8s
