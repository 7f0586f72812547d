// When the pages come back after their web process ended: the first end reloads them at
// once, and every end that soon follows waits longer before the next reload, up to a limit.
// A process that keeps ending then costs little, and the program is never left without its
// pages.
#pragma once

#include <chrono>

namespace halvoro::shell {

// Pages that have run this long since their last load are settled, and their next end starts
// the schedule over at "at once". A process that cannot hold the pages ends within seconds of
// each load; pages that ran a minute were working, so their end is a fault of its own.
inline constexpr std::chrono::seconds kSettledRun{60};
// The wait after the second end in a row; it doubles with each further end, up to the longest.
inline constexpr std::chrono::seconds kFirstReloadDelay{2};
inline constexpr std::chrono::seconds kLongestReloadDelay{30};

struct PageReload {
  unsigned ends_in_a_row = 0;          // this end included
  std::chrono::milliseconds delay{0};  // before the pages are loaded again
};

// The reload after one end of the pages' process, from the ends in a row before it and how
// long the pages had run since their last load.
PageReload reload_after_end(unsigned ends_before, std::chrono::milliseconds ran);

}  // namespace halvoro::shell
