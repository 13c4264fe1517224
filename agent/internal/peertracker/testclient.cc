// A workload for the caller-identification tests, run as a separate process
// (often under another user):
//   testclient <socket> who <n>   n calls, each on a new connection; each
//                                 answer must name this process
//   testclient <socket> nodump    marks itself not dumpable, then asks
//                                 whether the server still sees it alive
//   testclient <socket> orphan    opens a stream, hands the connection to a
//                                 child that keeps it open, prints the
//                                 child's pid and exits
#include <grpcpp/grpcpp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testdata/test.grpc.pb.h"

namespace pb = kelto::middleware::test;

namespace {

std::unique_ptr<pb::TestService::Stub> Dial(const std::string& sock) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return pb::TestService::NewStub(grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), args));
}

grpc::Status Call(pb::TestService::Stub& stub, const std::string& mode, std::string* text) {
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::Request req;
  req.set_mode(mode);
  pb::Response resp;
  grpc::Status st = stub.Unary(&c, req, &resp);
  *text = resp.text();
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string sock = argv[1], mode = argv[2];
  if (mode == "who") {
    const int n = argc > 3 ? std::stoi(argv[3]) : 1;
    const std::string want =
        std::to_string(getpid()) + " " + std::to_string(geteuid()) + " " + std::to_string(getegid());
    for (int i = 0; i < n; ++i) {
      auto stub = Dial(sock);
      std::string got;
      grpc::Status st = Call(*stub, "who", &got);
      if (!st.ok()) {
        std::printf("error: %s\n", st.error_message().c_str());
        return 1;
      }
      if (got != want) {
        std::printf("mismatch: got %s, want %s\n", got.c_str(), want.c_str());
        return 1;
      }
    }
    std::printf("ok\n");
    return 0;
  }
  if (mode == "nodump") {
    if (prctl(PR_SET_DUMPABLE, 0) != 0) return 3;
    std::string got;
    grpc::Status st = Call(*Dial(sock), "alive", &got);
    std::printf("%s\n", st.ok() ? got.c_str() : st.error_message().c_str());
    return st.ok() ? 0 : 1;
  }
  if (mode == "orphan") {
    auto stub = Dial(sock);
    grpc::ClientContext c;
    pb::Request req;
    req.set_mode("watch");
    auto reader = stub->ServerStream(&c, req);
    pb::Response first;
    if (!reader->Read(&first)) return 1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      // Holds the inherited connection open; touches nothing of gRPC.
      ::close(1);
      ::close(2);
      for (;;) pause();
    }
    std::printf("%d\n", child);
    std::fflush(stdout);
    _exit(0);
  }
  return 2;
}
