/*
 * Checks the skip rules mostly in pairs, where a change of method, code or message turns a skipped
 * error into a reported one.
 */
#include "agent/internal/reportpolicy/reportpolicy.h"

#include <gtest/gtest.h>

namespace kelto::reportpolicy {
namespace {

TEST(ReportPolicy, SkipTable) {
  using xerrors::Code;
  // The message defaults to "x" for the rules that look only at method and code.
  auto st = [](Code c, std::string m = "x") { return xerrors::Status(c, m); };
  EXPECT_TRUE(SkipSentryException("/grpc.health.v1.Health/Check", st(Code::kInternal)));
  EXPECT_TRUE(SkipSentryException("/com.kelto.agent.v1.agent.API/SyncTrustBundles", st(Code::kCanceled)));
  EXPECT_FALSE(SkipSentryException("/com.kelto.agent.v1.agent.API/MintX509SVID", st(Code::kCanceled)));
  EXPECT_TRUE(SkipSentryException("/any/Method", st(Code::kUnauthenticated)));
  EXPECT_TRUE(SkipSentryException("/com.kelto.api.v1.session.API/FinishLogin", st(Code::kUnimplemented)));
  EXPECT_FALSE(SkipSentryException("/com.kelto.api.v1.session.API/FinishLogin", st(Code::kInternal)));
  // Wrapped on purpose: code and message must still be recognised beneath added context.
  EXPECT_TRUE(
      SkipSentryException("/com.kelto.agent.v1.session.API/NewSession",
                          xerrors::Wrap(st(Code::kUnavailable, "cluster configuration not yet available"), "s")));
  // One extra character is enough to be reported, so the message is not matched as a prefix.
  EXPECT_FALSE(SkipSentryException("/com.kelto.agent.v1.session.API/NewSession",
                                   st(Code::kUnavailable, "cluster configuration not yet available!")));
  EXPECT_FALSE(SkipSentryException("/x/Y", xerrors::New("plain")));
}

}  // namespace
}  // namespace kelto::reportpolicy
