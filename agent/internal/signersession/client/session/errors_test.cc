/*
 * Runs both error predicates over one table of errors, so a row proves that the right one matches
 * and also that the other does not. A status is still found under one or two wraps, and in a join
 * the first member decides.
 */
#include "agent/internal/signersession/client/session/errors.h"

#include <gtest/gtest.h>

namespace kelto::session {
namespace {

using xerrors::Code;

TEST(SessionErrorsTest, MatchesCodeAndExactMessageThroughWraps) {
  const auto not_ready = xerrors::Status(Code::kUnavailable, "cluster configuration not yet available");
  const auto bad_proof = xerrors::Status(Code::kUnauthenticated, "failed to verify cluster version key proof");
  struct Case {
    const char* name;
    xerrors::Error err;
    bool not_ready;
    bool bad_proof;
  };
  const Case cases[] = {
      {"not ready", not_ready, true, false},
      {"not ready, wrapped", xerrors::Wrap(not_ready, "receiving challenge"), true, false},
      {"not ready, first of a join", xerrors::Join(not_ready, bad_proof), true, false},
      {"bad proof, wrapped twice", xerrors::Wrap(xerrors::Wrap(bad_proof, "a"), "b"), false, true},
      {"other code, same message", xerrors::Status(Code::kInternal, "cluster configuration not yet available"), false,
       false},
      {"same code, longer message",
       xerrors::Status(Code::kUnauthenticated, "failed to verify cluster version key proof!"), false, false},
      {"no status", xerrors::New("cluster configuration not yet available"), false, false},
      {"nothing", xerrors::Error(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsClusterConfigNotReady(c.err), c.not_ready);
    EXPECT_EQ(IsClusterVersionKeyProofInvalid(c.err), c.bad_proof);
  }
}

}  // namespace
}  // namespace kelto::session
