// Helpers of the desktop tests: child processes with piped standard streams, the paste
// target window (tests/desktop/paste_target.py) and xclip as another clipboard program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoro::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class Child {
 public:
  // Starts `argv` (looked up on PATH) with its standard input and, when `capture_output`,
  // its standard output on pipes; standard error is the test's.
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, bool capture_output = true);
  ~Child();  // closes standard input, then ends the process if it is still running

  bool write(std::string_view text);
  void close_input();
  std::optional<std::string> read_line(Millis timeout);
  // Everything up to the end of the output.
  std::string read_all(Millis timeout);
  // The exit status (or 128 + signal), if the process ends in time.
  std::optional<int> wait(Millis timeout);
  // Ends the process now (SIGTERM, then SIGKILL) and waits for it.
  void terminate();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a command to its end (killed after `timeout`), feeding it `input`.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {}, Millis timeout = 10s);

// build/artifacts/<suite>/, created.
std::filesystem::path artifacts_dir(const std::string& suite);

// The paste target window in a process of its own, focused and ready when constructed.
class PasteTarget {
 public:
  PasteTarget();
  bool ready() const { return ready_; }
  // Waits until the entry holds exactly `expected`.
  bool wait_for_text(const std::string& expected, Millis timeout = 5s);
  // Waits for an output line such as "key ctrl v".
  bool wait_for_line(const std::string& line, Millis timeout = 5s);
  // Takes in the output that is there within `timeout`.
  void drain(Millis timeout);
  const std::string& text() const { return text_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool take_line(Millis timeout);

  std::unique_ptr<Child> child_;
  bool ready_ = false;
  std::string text_;
  std::vector<std::string> lines_;
};

// The clipboard as another program reads it: `xclip -o` for the target.
RunResult xclip_read(const std::string& target = "UTF8_STRING");

// xclip holding the clipboard with the bytes of `file`, offered as `type` only.
class XclipOwner {
 public:
  XclipOwner(const std::filesystem::path& file, const std::string& type);
  ~XclipOwner();
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// The window that owns CLIPBOARD (0: none).
unsigned long clipboard_owner();
// True once CLIPBOARD has an owner other than `previous`, waiting up to `timeout`.
bool wait_for_clipboard_owner(unsigned long previous, Millis timeout = 5s);

}  // namespace halvoro::testing
