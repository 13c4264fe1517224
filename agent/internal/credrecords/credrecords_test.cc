/*
 * Checks that the default store drops what it is given.
 */
#include "agent/internal/credrecords/credrecords.h"

#include <gtest/gtest.h>

namespace kelto::credrecords {
namespace {

TEST(StreamLocalStoreTest, KeepsNothing) {
  auto store = NewStreamLocalStore();
  const auto ctx = xcontext::Context::Background();
  X509SVIDCredential cred;
  cred.KeySetID = "ks";
  cred.Report.Attributes.push_back(attribute::Origin("linux").MakeAttribute({"uid"}, "0"));
  store->Store(ctx, cred);
  X509SVIDCredential out;
  EXPECT_FALSE(store->Load(ctx, &out));
  // The failed Load must also leave the caller's credential untouched, so "ks" does not show up
  // here.
  EXPECT_EQ(out.KeySetID, "");
}

}  // namespace
}  // namespace kelto::credrecords
