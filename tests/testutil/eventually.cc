/*
 * Polls a predicate against a steady-clock deadline and wraps the outcome as a GoogleTest
 * assertion carrying the label and the limit.
 */
#include "tests/testutil/eventually.h"

#include <string>
#include <thread>

namespace kelto::testutil {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  // A limit of zero skips the loop, so the predicate is still asked exactly once here.
  return cond();
}

::testing::AssertionResult WaitedFor(std::string_view what, const std::function<bool()>& cond,
                                     std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  if (Eventually(cond, limit, poll)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << "ms for " << what << ", which never held";
}

}  // namespace kelto::testutil
