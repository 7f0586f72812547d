// The end of the program for a state it cannot go on from (a lock holder that failed, a
// thread that cannot start): the message on standard error, then exit status 101 at once.
#pragma once

#include <string_view>

namespace halvoro {

// Other threads may still run, so no exit handlers or destructors run either.
[[noreturn]] void fatal(std::string_view message);

}  // namespace halvoro
