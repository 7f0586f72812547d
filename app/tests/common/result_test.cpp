#include "common/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvoro {
namespace {

Result<int> number(bool ok) { return ok ? Result<int>(7) : fail("no number"); }
Status step(bool ok) { return ok ? Status{} : fail("no step"); }

// TRY hands a failure up as a result of the enclosing function's type, and gives the value
// (or nothing, for a Status) on success.
Result<std::string> both(bool number_ok, bool step_ok) {
  const int n = TRY(number(number_ok));
  TRY(step(step_ok));
  return std::to_string(n);
}

TEST(Result, TryForwardsTheFirstErrorAcrossTypes) {
  EXPECT_EQ(*both(true, true), "7");
  EXPECT_EQ(both(false, true).error(), "no number");
  EXPECT_EQ(both(true, false).error(), "no step");
}

}  // namespace
}  // namespace halvoro
