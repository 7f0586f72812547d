/*
 * Runs an X connection on a thread of its own. start() opens the display and a non-blocking
 * eventfd, then starts the thread. The thread runs on_start() and hands its Status back through a
 * promise that start() waits on, and only on success enters run(). run() loops: it handles pending
 * X events, then posted tasks, then a due on_time(), then sleeps in poll() on the X socket and the
 * eventfd. post() and stop() share tasks_ and stopping_ with the loop under mutex_, and each
 * writes to the eventfd to wake that poll.
 */
#include "platform/linux/display_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "platform/linux/x11_errors.hpp"

namespace halvoro::platform::x11 {

DisplayThread::~DisplayThread() { stop(); }

Status DisplayThread::start() {
  display_ = TRY(open_display());
  // The eventfd counter adds up every write, so one read after poll clears any number of wake-ups;
  // non-blocking keeps that read from hanging.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    std::string reason = std::strerror(errno);
    close_display(display_);
    display_ = nullptr;
    return fail("cannot create an event descriptor: " + reason);
  }
  // The lambda holds its own reference to the promise, so the promise outlives this frame if
  // needed; start() blocks on the future until on_start() has run on the new thread.
  auto started = std::make_shared<std::promise<Status>>();
  std::future<Status> result = started->get_future();
  try {
    thread_ = std::thread([this, started] {
      Status status = on_start();
      bool ok = status.ok();
      // ok is read before the Status is moved out; the value is set before run(), so start()
      // returns while the loop keeps going.
      started->set_value(std::move(status));
      if (ok) run();
    });
  } catch (const std::system_error& e) {
    close(wake_fd_);
    wake_fd_ = -1;
    close_display(display_);
    display_ = nullptr;
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  Status status = result.get();
  // A failed on_start() ends the thread without run(); stop() joins it and closes the eventfd and
  // the display.
  if (!status) stop();
  return status;
}

void DisplayThread::stop() {
  // A second call, such as from the base destructor after a subclass's, finds no joinable thread,
  // wake_fd_ at -1 and a null display, and does nothing.
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
  close_display(display_);
  display_ = nullptr;
}

void DisplayThread::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

// Runs the queued tasks; false once the thread is asked to stop.
bool DisplayThread::run_tasks() {
  // Tasks run outside the lock, so a task may call post(); anything posted meanwhile waits for the
  // next pass.
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
  return true;
}

void DisplayThread::run() {
  const int x_fd = ConnectionNumber(display_);
  while (true) {
    // Events first: a request that has already arrived is answered with the state it was
    // made against, before a posted task changes that state.
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      on_event(event);
    }
    if (!run_tasks()) return;
    auto deadline = next_deadline();
    // on_time() runs at most once per pass; the deadline is read again because on_time() may move
    // or clear it.
    if (deadline && *deadline <= Clock::now()) {
      on_time(Clock::now());
      deadline = next_deadline();
    }
    // Tasks and timers may have read events into Xlib's queue during their round trips;
    // XPending also flushes our requests before we sleep.
    if (XPending(display_)) continue;
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up keeps poll from waking just before the deadline: 2.3 ms left gives 3. A past
      // deadline clamps to 0, and more than a minute caps at 60000.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Draining the counter lets the next poll block again instead of returning at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
  }
}

}  // namespace halvoro::platform::x11
