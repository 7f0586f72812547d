#include "platform/linux/x11_errors.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/init.hpp"

namespace halvoro::platform {
namespace x11 {
namespace {

struct Connection {
  Display* display;
  bool trapping = false;
  unsigned long first_serial = 0;
  int error_code = 0;
};

std::mutex connections_mutex;
std::vector<Connection> connections;
std::atomic<XErrorHandler> previous_handler{nullptr};

int handle_error(Display* display, XErrorEvent* event) {
  {
    // Xlib calls the handler with the display unlocked, so taking our lock here cannot
    // deadlock against a thread that holds it while calling into Xlib (none does).
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (Connection& c : connections) {
      if (c.display != display) continue;
      if (c.trapping && c.error_code == 0 && event->serial >= c.first_serial)
        c.error_code = event->error_code;
      return 0;
    }
  }
  XErrorHandler previous = previous_handler.load();
  return previous ? previous(display, event) : 0;
}

Connection* find(Display* display) {
  auto it = std::find_if(connections.begin(), connections.end(),
                         [display](const Connection& c) { return c.display == display; });
  return it == connections.end() ? nullptr : &*it;
}

}  // namespace

Result<Display*> open_display() {
  init_platform();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("cannot connect to the X display: DISPLAY is not set");
    return fail(std::string("cannot connect to the X display \"") + name + "\"");
  }
  std::lock_guard<std::mutex> lock(connections_mutex);
  connections.push_back(Connection{display});
  return display;
}

void close_display(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard<std::mutex> lock(connections_mutex);
  std::erase_if(connections, [display](const Connection& c) { return c.display == display; });
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  // GDK puts a handler of its own in place when it opens its display, which would swallow
  // the errors of our connections (the shortcut's BadAccess among them): put ours back in
  // front, keeping the one found for the connections that are not ours.
  if (XErrorHandler found = XSetErrorHandler(handle_error); found != handle_error) previous_handler.store(found);
  unsigned long serial = NextRequest(display);
  std::lock_guard<std::mutex> lock(connections_mutex);
  if (Connection* c = find(display)) {
    c->trapping = true;
    c->first_serial = serial;
    c->error_code = 0;
  }
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  std::lock_guard<std::mutex> lock(connections_mutex);
  if (Connection* c = find(display_)) c->trapping = false;
}

int ErrorTrap::error_code() {
  XSync(display_, False);
  std::lock_guard<std::mutex> lock(connections_mutex);
  Connection* c = find(display_);
  return c ? c->error_code : 0;
}

std::string error_text(Display* display, int code) {
  char buffer[256] = {};
  XGetErrorText(display, code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace x11

void init_platform() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // GTK 3 sets its own handler only while one of its error traps is pushed and then puts
    // back the one it found, so ours stays in place; while GDK's is in, it ignores errors
    // of connections that are not GDK's, which is all ours need.
    x11::previous_handler.store(XSetErrorHandler(x11::handle_error));
  });
}

}  // namespace halvoro::platform
