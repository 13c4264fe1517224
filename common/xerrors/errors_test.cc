/*
 * Checks the error chain from construction to report: errors are built by the free helpers and by
 * Group, then inspected through message text, Is, status lookup, stack traces and the report.
 * Identity matters throughout, since two errors are equal when they share one node, whatever their
 * text. The stack tests use small maker functions that store their own return address in a global,
 * which the test compares with the recorded frames right after each call.
 */
#include "common/xerrors/errors.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelto::xerrors {
namespace {

// The function-local static gives every call the same node. A new Sentinel call each time would
// have the same text but fail Is, which goes by identity.
const Error& ErrSentinel() {
  static const Error e = Sentinel("not found");
  return e;
}

// The empty error must pass through each helper as empty, so callers can wrap a result without
// testing it first. Join of two empties drops both members and has nothing left to report.
TEST(Errors, WrapNothingIsNothing) {
  EXPECT_FALSE(Wrap(Error(), "phrase"));
  EXPECT_FALSE(Wrapf(Error(), "phrase %d", 1));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_FALSE(JoinList({}));
}

TEST(Errors, TwoLevelsOfWrappingKeepSentinel) {
  Error inner = Wrap(ErrSentinel(), "inner");
  Error outer = Wrapf(inner, "outer %s", "x");
  EXPECT_EQ(outer.Message(), "outer x: inner: not found");
  EXPECT_TRUE(Is(outer, ErrSentinel()));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, Sentinel("not found")));  // identity, not text
  EXPECT_FALSE(Is(Error(), ErrSentinel()));
}

// Only the verb decides whether an argument becomes a cause: both errors print their text, but
// just the %w one is found by Is. Several %w verbs in one format keep each of their errors.
TEST(Errors, NewfKeepsPercentWCauses) {
  Error a = New("a failed");
  Error e = Newf("parse config: %w; also %v", a, ErrSentinel());
  EXPECT_EQ(e.Message(), "parse config: a failed; also not found");
  EXPECT_TRUE(Is(e, a));
  EXPECT_FALSE(Is(e, ErrSentinel()));  // %v does not wrap
  Error two = Newf("target %q: %w: %w", "agent", ErrSentinel(), a);
  EXPECT_EQ(two.Message(), "target \"agent\": not found: a failed");
  EXPECT_TRUE(Is(two, ErrSentinel()));
  EXPECT_TRUE(Is(two, a));
}

TEST(Errors, JoinThroughTwoLevels) {
  Error a = New("first");
  EXPECT_EQ(Join(a).Message(), "first");
  // The empty member leaves no blank line: three arguments give two lines of text.
  Error j = Join(Error(), a, Wrap(ErrSentinel(), "second"));
  EXPECT_EQ(j.Message(), "first\nsecond: not found");
  Error w = Wrap(j, "outer");
  EXPECT_EQ(w.Message(), "outer: first\nsecond: not found");
  EXPECT_TRUE(Is(w, a));
  EXPECT_TRUE(Is(w, ErrSentinel()));

  Group g;
  // An empty group and a group holding just empty errors both join to nothing, though Add stores
  // the empty one. The later text "not found" has no leading line feed for the same reason.
  EXPECT_FALSE(g.Join());
  g.Add(Error());
  g.Add(ErrSentinel());  // a sentinel has no stack; Join gives it one
  Error gj = g.Join();
  EXPECT_EQ(gj.Message(), "not found");
  EXPECT_TRUE(Is(gj, ErrSentinel()));
}

Error MakeWrapped() {
  return Wrap(New("x"), "ctx");
}

TEST(Errors, StackStartsAtCaller) {
  Error e = MakeWrapped();
  ASSERT_NE(e.StackTrace(), nullptr);
  // The spelling of function_name varies between compilers, so the test searches for the name
  // inside it.
  EXPECT_NE(std::string_view(e.StackTrace()->where.function_name()).find("MakeWrapped"), std::string_view::npos)
      << e.StackTrace()->where.function_name();
  Error n = New("here");
  EXPECT_STREQ(n.StackTrace()->where.file_name(), __FILE__);
  EXPECT_NE(e.Detailed().find("MakeWrapped"), std::string::npos);
  // Searching backwards from position 0 can match just there, which makes this a prefix test: the
  // message comes before the traces.
  EXPECT_EQ(e.Detailed().rfind("ctx: x", 0), 0u);
}

// Each maker records where it returns to in its caller; its error's raw
// frames must start in the maker itself and go on at that return address,
// whichever helper made the error.
void* g_return_to = nullptr;
// Inlining would make the builtin yield the return address of the enclosing function, so the
// makers must stay real calls.
[[gnu::noinline]] Error ByNew() {
  g_return_to = __builtin_return_address(0);
  return New("n");
}
[[gnu::noinline]] Error ByNewf() {
  g_return_to = __builtin_return_address(0);
  return Newf("n %d", 1);
}
// The inner error is made first and has a stack of its own; the test reads the stack of the outer
// layer.
[[gnu::noinline]] Error ByNewfWrapping() {
  g_return_to = __builtin_return_address(0);
  return Newf("n: %w", New("inner"));
}
[[gnu::noinline]] Error ByWrapf() {
  g_return_to = __builtin_return_address(0);
  return Wrapf(New("inner"), "w %s", "x");
}
[[gnu::noinline]] Error ByStatusf() {
  g_return_to = __builtin_return_address(0);
  return Statusf(Code::kInternal, "s %d", 2);
}
[[gnu::noinline]] Error ByJoin() {
  g_return_to = __builtin_return_address(0);
  return Join(New("a"), New("b"));
}
[[gnu::noinline]] Error ByGroup() {
  g_return_to = __builtin_return_address(0);
  Group g;
  g.Add(New("a"));
  return g.Join();
}

TEST(Errors, RawFramesStartInTheFunctionThatMadeTheError) {
  const std::pair<const char*, Error (*)()> makers[] = {
      {"New", ByNew},         {"Newf", ByNewf}, {"Newf %w", ByNewfWrapping}, {"Wrapf", ByWrapf},
      {"Statusf", ByStatusf}, {"Join", ByJoin}, {"Group::Join", ByGroup},
  };
  for (const auto& [name, make] : makers) {
    Error e = make();
    // Read after the call, because each maker overwrites the global.
    void* want = g_return_to;
    const Stack* st = e.StackTrace();
    ASSERT_NE(st, nullptr) << name;
    // Guards the read of frames[1] below; frame 0 lies in the maker and frame 1 is where the maker
    // returns to.
    ASSERT_GE(st->frames.size(), 2u) << name;
    EXPECT_EQ(st->frames[1], want) << name << ": the second frame is not the maker's caller";
  }
}

TEST(Errors, StatusOfFirstCarrier) {
  EXPECT_EQ(StatusCode(Error()), Code::kOK);
  EXPECT_EQ(StatusCode(New("plain")), Code::kUnknown);
  Error st = Status(Code::kNotFound, "no such bundle");
  EXPECT_EQ(st.Message(), "rpc error: code = NotFound desc = no such bundle");
  // Neither wrap carries a status, so the lookup has to go down two layers to find NotFound.
  Error wrapped = Wrap(Wrap(st, "mint X509-SVID"), "rotate");
  EXPECT_EQ(StatusCode(wrapped), Code::kNotFound);
  ASSERT_NE(FindStatus(wrapped), nullptr);
  EXPECT_EQ(FindStatus(wrapped)->message, "no such bundle");
  // In a join, the first member that carries a status decides.
  Error j = Join(New("plain"), Status(Code::kUnavailable, "down"), Status(Code::kInternal, "boom"));
  EXPECT_EQ(StatusCode(j), Code::kUnavailable);
  EXPECT_EQ(StatusCode(Statusf(Code::kUnauthenticated, "token %q", "t")), Code::kUnauthenticated);
}

TEST(Errors, SentryReportHasALayerPerStack) {
  Error e = Wrap(Wrap(New("cause"), "inner"), "outer");
  Report r = BuildSentryReport(e);
  EXPECT_EQ(r.message, "outer: inner: cause");
  // Two wraps around one New give three layers, outermost first, each with its message from that
  // layer down.
  ASSERT_EQ(r.exceptions.size(), 3u);
  EXPECT_EQ(r.exceptions[0].value, "outer: inner: cause");
  EXPECT_EQ(r.exceptions[2].value, "cause");
  EXPECT_TRUE(BuildSentryReport(Error()).exceptions.empty());
}

}  // namespace
}  // namespace kelto::xerrors
