// The interceptor chains without a transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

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
  // The chain, call info and messages live in this frame, and the handler holds err by reference,
  // so the whole call has to finish inside RunUnary.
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
    // The name and the refuse flag are captured by value because mark's parameters are gone by the
    // time the chain runs; order outlives the chain and is shared by reference.
    return [&order, name, refuse](const xcontext::Context& c, const Message& req, Message* resp, const ServerInfo&,
                                  UnaryHandler next) -> xerrors::Error {
      order.push_back(name);
      // Refusing returns without calling next, so nothing further in runs and this interceptor
      // leaves no "/name" entry.
      if (refuse) return xerrors::Status(xerrors::Code::kPermissionDenied, "no");
      xerrors::Error err = next(c, req, resp);
      order.push_back("/" + name);
      return err;
    };
  };
  // An empty error is false and means success. Each name is logged on the way in and "/name" on
  // the way out, so the list shows the nesting.
  EXPECT_FALSE(RunChain({mark("a"), mark("b")}, xcontext::Context(), testing::kUnary, {}));
  EXPECT_THAT(order, ElementsAre("a", "b", "/b", "/a"));
  order.clear();
  EXPECT_EQ(
      xerrors::StatusCode(RunChain({mark("a"), mark("b", true), mark("c")}, xcontext::Context(), testing::kUnary, {})),
      xerrors::Code::kPermissionDenied);
  // "c" is missing because b never called next, and "/b" because b returned early; "/a" is there
  // since a's next simply returned b's refusal.
  EXPECT_THAT(order, ElementsAre("a", "b", "/a"));
  EXPECT_EQ(SplitFullMethodName("/a.B/C"), std::make_pair(std::string_view("a.B"), std::string_view("C")));
  // A name without the "/service/method" shape gives "unknown" for both halves instead of an
  // error.
  EXPECT_EQ(SplitFullMethodName("nothing"), std::make_pair(std::string_view("unknown"), std::string_view("unknown")));
}

// One client interceptor in the callback form serves both kinds of call: a
// blocking one, and one whose end comes later on another thread, after the
// chain has returned. Its post-work sees the call's error in both, once.
TEST(Chain, CallbackClientInterceptorServesBlockingAndStartedCalls) {
  std::vector<std::string> order;
  auto mark = [&order](std::string name) {
    return UnaryClientInterceptor::Callback([&order, name](const xcontext::Context& c, const CallInfo&,
                                                           const Message& req, Message* resp, AsyncUnaryInvoker next,
                                                           UnaryDone done) {
      order.push_back(name);
      // The continuation takes ownership of done and copies name, since it may run after this
      // callback has returned.
      next(c, req, resp, [&order, name, done = std::move(done)](xerrors::Error err) {
        // The entry is logged before done runs, because b's done leads into a's continuation; the
        // other way round "/a" would precede "/b". The message must also be read before err is
        // moved away.
        order.push_back("/" + name + (err ? ":" + err.Message() : ""));
        done(std::move(err));
      });
    });
  };
  const std::vector<UnaryClientInterceptor> chain = {mark("a"), mark("b")};
  // Asserted, not just expected, because StartUnaryClient below depends on the chain having this
  // form.
  ASSERT_TRUE(HasCallbackForm(chain));
  CallInfo info(testing::kUnary, MethodType::kUnary);
  pb::Request req;
  pb::Response resp;

  xerrors::Error err = RunUnaryClient(chain, xcontext::Context(), info, req, &resp,
                                      [](const xcontext::Context&, const Message&, Message*) {
                                        return xerrors::Status(xerrors::Code::kUnavailable, "down");
                                      });
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
  EXPECT_THAT(order, ElementsAre("a", "b", "/b:rpc error: code = Unavailable desc = down",
                                 "/a:rpc error: code = Unavailable desc = down"));

  order.clear();
  std::thread later;
  std::promise<xerrors::Error> ended;
  StartUnaryClient(
      chain, xcontext::Context(), info, req, &resp,
      [&later](const xcontext::Context&, const Message&, Message*, UnaryDone d) {
        // The invoker returns at once and the call ends with an empty error from the new thread,
        // which owns the moved callback.
        later = std::thread([d = std::move(d)] { d({}); });
      },
      [&ended](xerrors::Error e) { ended.set_value(std::move(e)); });
  // Blocks until the outermost done has run. A second end would make set_value throw, as a promise
  // can be set just once.
  EXPECT_FALSE(ended.get_future().get());
  // The future can be ready while the thread is still returning, so the join comes before order is
  // read; destroying a joinable std::thread would also terminate the program.
  later.join();
  EXPECT_THAT(order, ElementsAre("a", "b", "/b", "/a"));

  // A blocking interceptor has no callback form: such a chain only runs
  // blocking calls.
  EXPECT_FALSE(HasCallbackForm({mark("a"), [](const xcontext::Context& c, const CallInfo&, const Message& r,
                                              Message* out, UnaryInvoker next) { return next(c, r, out); }}));
}

}  // namespace
}  // namespace kelto::grpcruntime
