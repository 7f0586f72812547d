// The reload schedule of pages whose web process ended.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "shell/page_reload.hpp"

namespace halvoro::shell {
namespace {

using namespace std::chrono_literals;

TEST(PageReload, EndsSoonAfterALoadWaitLongerUpToTheLimitAndSettledPagesStartOver) {
  struct Case {
    unsigned ends_before;
    std::chrono::milliseconds ran;
    unsigned ends;
    std::chrono::milliseconds delay;
  };
  const std::vector<Case> cases = {
      {0, 0ms, 1, 0ms},  // the first end ever, however soon after start-up
      {0, 500ms, 1, 0ms},
      {1, 500ms, 2, 2s},  // two kills 0.5 s apart
      {1, 8100ms, 2, 2s},
      {2, 0ms, 3, 4s},
      {3, 0ms, 4, 8s},
      {4, 0ms, 5, 16s},
      {5, 0ms, 6, 30s},
      {6, 59999ms, 7, 30s},
      {1000, 0ms, 1001, 30s},
      {std::numeric_limits<unsigned>::max(), 0ms, std::numeric_limits<unsigned>::max(), 30s},
      {1, 60s, 1, 0ms},  // a minute of running: at once again
      {std::numeric_limits<unsigned>::max(), 61s, 1, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ends_before << " ends before, ran " << c.ran.count() << " ms");
    const PageReload reload = reload_after_end(c.ends_before, c.ran);
    EXPECT_EQ(reload.ends_in_a_row, c.ends);
    EXPECT_EQ(reload.delay, c.delay);
  }
}

}  // namespace
}  // namespace halvoro::shell
