// A thread with an X connection of its own that runs posted tasks in between handling the
// connection's events, so it answers the server while the threads that use it sleep.
#pragma once

#include "platform/linux/xlib.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/result.hpp"

namespace halvoro::platform::x11 {

class DisplayThread {
 public:
  using Clock = std::chrono::steady_clock;

  DisplayThread() = default;
  DisplayThread(const DisplayThread&) = delete;
  DisplayThread& operator=(const DisplayThread&) = delete;
  // A subclass calls stop() in its own destructor, while its members still live.
  virtual ~DisplayThread();

  // Opens the connection, starts the thread and waits for on_start() there.
  Status start();
  // Ends the thread after the task or event at hand and closes the connection.
  void stop();

  void post(std::function<void()> task);

  // Runs `fn` on the thread and returns its result; runs it at once when called there.
  template <typename Fn>
  auto call(Fn fn) -> std::invoke_result_t<Fn> {
    using R = std::invoke_result_t<Fn>;
    if (on_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 protected:
  virtual Status on_start() = 0;
  virtual void on_event(XEvent& event) = 0;
  // The earliest time at which on_time() wants to run, if any.
  virtual std::optional<Clock::time_point> next_deadline() { return std::nullopt; }
  virtual void on_time(Clock::time_point /*now*/) {}

  Display* display() const { return display_; }

 private:
  void run();
  bool run_tasks();

  Display* display_ = nullptr;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvoro::platform::x11
