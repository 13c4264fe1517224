/*
 * Logs lists through a real logger and compares the exact JSON text that comes out. Each test
 * passes an array field to Lines::Log, which captures the line in memory and returns what follows
 * a fixed prefix, closing brace included. When an element fails, what was written before stays in
 * the array and the error lands in a second member, named after the field with "Error" appended.
 */
#include "common/zaputil/zaputil.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/xlog/logger.h"

namespace kelto::zaputil {
namespace {

struct Item {
  std::string name;
  bool fail = false;
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& e) const {
    // Written before the failure is reported, so a failing item still leaves its object in the
    // output: {"b", true} shows up as {"name":"b"}.
    e.AddString("name", name);
    if (fail) return xerrors::New("cannot encode " + name);
    return {};
  }
};

class Lines {
 public:
  // The clock is pinned to the epoch so that the line carries "ts":0, which the prefix in Log
  // spells out.
  Lines() : log_(xlog::New({.level = xlog::Level::kInfo, .sink = sink_, .now = [] {
                             return std::chrono::system_clock::time_point();
                           }})) {}
  std::string Log(std::initializer_list<xlog::Field> fields) {
    log_.Info(xcontext::Context::Background(), "m", fields);
    auto lines = sink_->Take();
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    // The part after the message.
    const std::string prefix = R"({"level":"info","ts":0,"msg":"m",)";
    // A line with another prefix comes back whole, so the failed comparison shows it.
    return lines[0].rfind(prefix, 0) == 0 ? lines[0].substr(prefix.size()) : lines[0];
  }

 private:
  // Must stay declared before log_: members are initialised in declaration order, and log_'s
  // initialiser reads sink_.
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_;
};

TEST(MarshalObjectPtrArray, ItemsInOrderAndFirstFailureStops) {
  Lines l;
  std::vector<Item> items = {{"a"}, {"b"}};
  EXPECT_EQ(l.Log({xlog::Array("items", MarshalObjectPtrArray(items))}), R"("items":[{"name":"a"},{"name":"b"}]})");
  std::vector<Item> none;
  EXPECT_EQ(l.Log({xlog::Array("items", MarshalObjectPtrArray(none))}), R"("items":[]})");

  // "c" must not appear, because the array ends at "b".
  std::vector<Item> bad = {{"a"}, {"b", true}, {"c"}};
  EXPECT_EQ(l.Log({xlog::Array("items", MarshalObjectPtrArray(bad))}),
            R"("items":[{"name":"a"},{"name":"b"}],"itemsError":"encode array element: cannot encode b"})");

  auto shared = std::make_shared<Item>(Item{"s"});
  std::vector<std::shared_ptr<Item>> ptrs = {shared, nullptr, shared};
  EXPECT_EQ(l.Log({xlog::Array("p", MarshalObjectPtrArray(ptrs))}),
            R"("p":[{"name":"s"}],"pError":"encode array element: nil element"})");

  Item raw{"r"};
  std::vector<const Item*> raws = {&raw, &raw};
  EXPECT_EQ(l.Log({xlog::Array("r", MarshalObjectPtrArray(raws))}), R"("r":[{"name":"r"},{"name":"r"}]})");
}

TEST(MarshalStrings, TextsInOrderEscaped) {
  Lines l;
  std::vector<std::string> names = {"b", "a", "q\"uote"};
  EXPECT_EQ(l.Log({xlog::Array("names", MarshalStrings(names))}), R"("names":["b","a","q\"uote"]})");
  EXPECT_EQ(l.Log({xlog::Array("names", MarshalStrings({}))}), R"("names":[]})");
}

}  // namespace
}  // namespace kelto::zaputil
