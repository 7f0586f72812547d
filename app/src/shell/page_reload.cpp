/*
 * Turns the count of ends in a row and the run time into the next reload's count and delay.
 */
#include "shell/page_reload.hpp"

#include <algorithm>
#include <limits>

namespace halvoro::shell {

PageReload reload_after_end(unsigned ends_before, std::chrono::milliseconds ran) {
  if (ends_before == 0 || ran >= kSettledRun) return {1, std::chrono::milliseconds(0)};
  // The count saturates at the largest unsigned rather than wrapping to zero.
  const unsigned ends = ends_before == std::numeric_limits<unsigned>::max() ? ends_before : ends_before + 1;
  std::chrono::milliseconds delay = kFirstReloadDelay;
  // Each end past the second doubles the wait: four ends give 2 s, 4 s, 8 s; six reach 32 s, which
  // is capped to 30 s.
  for (unsigned n = 2; n < ends && delay < kLongestReloadDelay; ++n) delay *= 2;
  return {ends, std::min<std::chrono::milliseconds>(delay, kLongestReloadDelay)};
}

}  // namespace halvoro::shell
