// Our X connections and their errors. Xlib has one error handler for the whole process;
// ours swallows errors on the connections opened here (a peer window that vanishes gives
// BadWindow, which must not end the program) and hands every other connection's errors,
// GDK's among them, to the handler that was there before.
#pragma once

#include "platform/linux/xlib.hpp"

#include <string>

#include "common/result.hpp"

namespace halvoro::platform::x11 {

// Opens a connection to $DISPLAY whose errors never end the program.
Result<Display*> open_display();
void close_display(Display* display);

// Records the first error caused by the requests made on `display` from its construction
// on. `error_code()` waits for the server to have handled them (XSync), so a request's own
// error (BadAccess of a key grab) is seen synchronously. One trap per display at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  int error_code();

 private:
  Display* display_;
};

// The server's name for an error code, e.g. "BadAccess (attempt to access private resource denied)".
std::string error_text(Display* display, int code);

}  // namespace halvoro::platform::x11
