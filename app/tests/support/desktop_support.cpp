/*
 * Starts helper programs for the desktop tests with pipes on their standard streams and waits on
 * them against deadlines. Child::spawn wires the pipes through posix_spawnp. read_line and
 * read_all share one buffer that polled reads fill. wait reaps the process without blocking and
 * caches its status, so terminate and the destructor never reap it twice. PasteTarget reads the
 * paste target's output line by line and keeps the latest "text" line as the entry's contents.
 * XclipOwner starts xclip and waits until the CLIPBOARD owner changes.
 */
#include "support/desktop_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/xlib.hpp"

extern char** environ;

namespace halvoro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout would block without limit, while 0 makes poll
// return at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, bool capture_output) {
  // out starts at -1 so that, without captured output, out_ stays -1 and the read methods return
  // at once.
  int in[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (capture_output && pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (capture_output)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto child = std::unique_ptr<Child>(new Child);
  // args[0] is looked up on PATH; on failure rc holds the error and no process exists.
  int rc = posix_spawnp(&child->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends: the child sees end of input once close_input
  // closes in[1], and reads here see 0 once the child exits.
  close(in[0]);
  if (capture_output) close(out[1]);
  child->in_ = in[1];
  child->out_ = out[0];
  if (rc != 0) {
    // With pid_ at -1, wait and terminate skip the process, and the destructor only closes the
    // descriptors.
    child->pid_ = -1;
    return nullptr;
  }
  // Ignored for the whole test process, so writing to a child that has exited makes write return
  // false instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);
  return child;
}

Child::~Child() {
  close_input();
  // Input is closed first, so a child that reads standard input to its end gets 2 s to exit on its
  // own before it is signalled.
  if (!wait(2s)) terminate();
  if (out_ >= 0) close(out_);
}

void Child::terminate() {
  // Skipped for a child that never started or has already been reaped.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  if (!wait(2s)) {
    kill(pid_, SIGKILL);
    wait(5s);
  }
}

bool Child::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0, or any error but EINTR, ends the write. Partial writes loop on the rest.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> Child::read_line(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // A complete line already buffered is returned before any poll, without its newline. Bytes
    // after it stay for the next call.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // At end of output the loop goes on, so buffered lines are still returned before nullopt. A
    // last line without a newline stays in buffer_.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Child::read_all(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_ >= 0) {
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, remaining_ms(deadline)) <= 0) break;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // Also returns bytes that read_line left buffered, and empties the buffer.
  return std::exchange(buffer_, {});
}

std::optional<int> Child::wait(Millis timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGTERM, signal 15, gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // waitpid failing, for example when the child was reaped elsewhere, gives nullopt at once.
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

RunResult run(const std::vector<std::string>& argv, std::string_view input, Millis timeout) {
  RunResult result;
  auto child = Child::spawn(argv);
  if (!child) return result;
  // Fed from a thread of its own: a large input must not block against a full output pipe.
  std::thread feeder([&] {
    child->write(input);
    child->close_input();
  });
  // Reads on this thread while the feeder writes. Both stop when the child closes its output or
  // the timeout passes.
  result.output = child->read_all(timeout);
  feeder.join();
  auto status = child->wait(timeout);
  // -1 when the child has not ended. The child is then terminated by its destructor as run
  // returns.
  result.status = status ? *status : -1;
  return result;
}

std::filesystem::path artifacts_dir(const std::string& suite) {
  // The test programs live in build/bin.
  std::filesystem::path build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  std::filesystem::path dir = build / "artifacts" / suite;
  std::filesystem::create_directories(dir);
  return dir;
}

PasteTarget::PasteTarget() {
  const char* source = std::getenv("HALVORO_SOURCE_DIR");
  std::string script = std::string(source ? source : ".") + "/tests/desktop/paste_target.py";
  child_ = Child::spawn({"/usr/bin/python3", script});
  if (!child_) return;
  // One 20 s deadline covers every line read while waiting for "ready".
  const auto deadline = Clock::now() + 20s;
  while (!ready_ && take_line(Millis(remaining_ms(deadline)))) ready_ = lines_.back() == "ready";
}

bool PasteTarget::take_line(Millis timeout) {
  std::optional<std::string> line = child_ ? child_->read_line(timeout) : std::nullopt;
  if (!line) return false;
  // The payload after "text " is a JSON string. text_ keeps the latest one.
  if (line->starts_with("text ")) text_ = nlohmann::json::parse(line->substr(5)).get<std::string>();
  lines_.push_back(std::move(*line));
  return true;
}

bool PasteTarget::wait_for_text(const std::string& expected, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (text_ != expected)
    if (!take_line(Millis(remaining_ms(deadline)))) return false;
  return true;
}

bool PasteTarget::wait_for_line(const std::string& line, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // The scan starts at the first recorded line, so lines taken in before the call, during
  // construction or drain, also match.
  for (std::size_t seen = 0;; ++seen) {
    while (seen >= lines_.size())
      if (!take_line(Millis(remaining_ms(deadline)))) return false;
    if (lines_[seen] == line) return true;
  }
}

void PasteTarget::drain(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (take_line(Millis(remaining_ms(deadline)))) {
  }
}

RunResult xclip_read(const std::string& target) {
  return run({"xclip", "-selection", "clipboard", "-o", "-t", target});
}

unsigned long clipboard_owner() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
  XCloseDisplay(display);
  return owner;
}

bool wait_for_clipboard_owner(unsigned long previous, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    unsigned long owner = clipboard_owner();
    if (owner != None && owner != previous) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

XclipOwner::XclipOwner(const std::filesystem::path& file, const std::string& type) {
  // Read before spawning, so only a change made after xclip starts counts as xclip taking the
  // clipboard.
  unsigned long previous = clipboard_owner();
  // -quiet keeps xclip in the foreground, as our child.
  child_ =
      Child::spawn({"xclip", "-selection", "clipboard", "-quiet", "-t", type, "-i", file.string()}, false);
  ready_ = child_ && wait_for_clipboard_owner(previous);
}

XclipOwner::~XclipOwner() {
  // xclip stays running while it holds the clipboard. Ending it here avoids the destructor's 2 s
  // wait.
  if (child_) child_->terminate();
}

}  // namespace halvoro::testing
