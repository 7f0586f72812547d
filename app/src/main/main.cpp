// Halvoro: dictation from the notification area.
#include <cstdio>
#include <cstdlib>

#include "main/startup.hpp"

int main() {
  const int status = halvoro::run_program();
  // The event loop has ended: leave at once, without tearing down a recording that may still
  // run or the service threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
