// The interceptor chains without a transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/grpcruntime/server.h"
#include "common/grpcruntime/testing.h"

namespace kelto::grpcruntime {
namespace {

using ::testing::ElementsAre;
namespace pb = testing::pb;

// Runs one unary call through a chain of interceptors, the handler
// returning err.
xerrors::Error RunChain(std::vector<UnaryServerInterceptor> chain, const xcontext::Context& ctx,
                        const std::string& full_method, xerrors::Error err) {
  ServerOptions so;
  so.unary_interceptors = std::move(chain);
  ServerChain sc(std::move(so));
  CallInfo info(full_method, MethodType::kUnary);
  pb::Request req;
  pb::Response resp;
  return sc.RunUnary(ctx, info, req, &resp, [&](const xcontext::Context&, const Message&, Message*) { return err; });
}

TEST(Chain, InterceptorsRunOutermostFirstAndMayRefuse) {
  std::vector<std::string> order;
  auto mark = [&](std::string name, bool refuse = false) -> UnaryServerInterceptor {
    return [&order, name, refuse](const xcontext::Context& c, const Message& req, Message* resp, const ServerInfo&,
                                  UnaryHandler next) -> xerrors::Error {
      order.push_back(name);
      if (refuse) return xerrors::Status(xerrors::Code::kPermissionDenied, "no");
      xerrors::Error err = next(c, req, resp);
      order.push_back("/" + name);
      return err;
    };
  };
  EXPECT_FALSE(RunChain({mark("a"), mark("b")}, xcontext::Context(), testing::kUnary, {}));
  EXPECT_THAT(order, ElementsAre("a", "b", "/b", "/a"));
  order.clear();
  EXPECT_EQ(
      xerrors::StatusCode(RunChain({mark("a"), mark("b", true), mark("c")}, xcontext::Context(), testing::kUnary, {})),
      xerrors::Code::kPermissionDenied);
  EXPECT_THAT(order, ElementsAre("a", "b", "/a"));
  EXPECT_EQ(SplitFullMethodName("/a.B/C"), std::make_pair(std::string_view("a.B"), std::string_view("C")));
  EXPECT_EQ(SplitFullMethodName("nothing"), std::make_pair(std::string_view("unknown"), std::string_view("unknown")));
}

}  // namespace
}  // namespace kelto::grpcruntime
