// The X11 clipboard against other X clients: xclip as reader and owner, and raw Xlib
// clients that misbehave (vanish mid-request, own the clipboard and never answer).
#include "platform/clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/desktop_support.hpp"
#include "platform/init.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/linux/x11_errors.hpp"
#include "platform/linux/xlib.hpp"

namespace halvoro::platform {
namespace {

using namespace halvoro::testing;

const std::string czech = "Příliš žluťoučký kůň úpěl ďábelské ódy";

// About `bytes` bytes of Czech text with numbered lines, so a lost or repeated chunk shows.
std::string big_text(std::size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) text += std::to_string(line) + " " + czech + "\n";
  return text;
}

std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
  auto path = artifacts_dir("platform") / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A plain Xlib client of its own, for the misbehaving peers.
struct RawClient {
  RawClient() : display(XOpenDisplay(nullptr)) {
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    utf8 = XInternAtom(display, "UTF8_STRING", False);
    property = XInternAtom(display, "RAW_CLIENT", False);
    incr = XInternAtom(display, "INCR", False);
  }
  ~RawClient() {
    if (display) XCloseDisplay(display);
  }

  void convert() {
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    XFlush(display);
  }

  std::optional<XSelectionEvent> wait_for_answer(Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionNotify) return event.xselection;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  Atom property_type() {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items,
                       &after, &data);
    if (data) XFree(data);
    return type;
  }

  Display* display;
  Window window;
  Atom clipboard, utf8, property, incr;
};

// An owner that answers every request by INCR and then never ends the transfer: each
// time the requestor asks for the next chunk it sends `chunk` bytes more, `pause` later.
// Its connection swallows its errors, for the chunks it sends after the requestor's
// window has gone.
class EndlessIncrOwner {
 public:
  EndlessIncrOwner(std::size_t chunk, Millis pause) : chunk_(chunk, 'x'), pause_(pause) {
    display_ = *platform::x11::open_display();
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    incr_ = XInternAtom(display_, "INCR", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~EndlessIncrOwner() {
    stop_ = true;
    thread_.join();
    platform::x11::close_display(display_);
  }
  bool owns() { return XGetSelectionOwner(display_, clipboard_) == window_; }
  std::size_t chunks_sent() const { return sent_; }

 private:
  void run() {
    Window requestor = None;
    Atom property = None;
    bool asked = false;  // for the next chunk, which goes at `due`
    auto due = std::chrono::steady_clock::now();
    while (!stop_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& request = event.xselectionrequest;
          requestor = request.requestor;
          property = request.property;
          XSelectInput(display_, requestor, PropertyChangeMask);
          long announced = static_cast<long>(chunk_.size());
          XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&announced), 1);
          XSelectionEvent reply{};
          reply.type = SelectionNotify;
          reply.requestor = requestor;
          reply.selection = request.selection;
          reply.target = request.target;
          reply.property = property;
          reply.time = request.time;
          XSendEvent(display_, requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
                   event.xproperty.window == requestor && event.xproperty.atom == property) {
          asked = true;
          due = std::chrono::steady_clock::now() + pause_;
        }
      }
      if (asked && std::chrono::steady_clock::now() >= due) {
        asked = false;
        XChangeProperty(display_, requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(chunk_.data()), static_cast<int>(chunk_.size()));
        XFlush(display_);
        ++sent_;
      }
      if (!asked || pause_ > 0ms) std::this_thread::sleep_for(1ms);
    }
  }

  std::string chunk_;
  Millis pause_;
  Display* display_;
  Window window_;
  Atom clipboard_, incr_, utf8_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

TEST(Clipboard, ServesItsTextInEveryTextForm) {
  const std::string text = "café ř\ndruhý řádek";
  ASSERT_TRUE(set_clipboard_text(text));
  struct Case {
    std::string target, expected;
  } cases[] = {
      {"UTF8_STRING", text},
      {"text/plain;charset=utf-8", text},
      {"TEXT", text},
      {"STRING",
       "caf\xE9 ?\ndruh\xFD ?\xE1"
       "dek"},
      {"TARGETS", "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\nTEXT\n"},
  };
  for (const Case& c : cases) {
    RunResult read = xclip_read(c.target);
    EXPECT_EQ(read.status, 0) << c.target;
    EXPECT_EQ(read.output, c.expected) << c.target;
  }
  RunResult image = xclip_read("image/png");
  EXPECT_NE(image.status, 0);
  EXPECT_EQ(image.output, "");
}

TEST(Clipboard, ReadsItsOwnAndAnotherProgramsText) {
  ASSERT_TRUE(set_clipboard_text("vlastní"));
  Result<std::string> own = read_clipboard_text();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, "vlastní");

  XclipOwner other(write_file("czech.txt", czech), "UTF8_STRING");
  ASSERT_TRUE(other.ready());
  Result<std::string> read = read_clipboard_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, czech);
}

TEST(Clipboard, ReadFailsWhenThereIsNoText) {
  Result<std::string> empty = read_clipboard_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the clipboard is empty");

  // xclip answers every request with its PNG bytes, whatever type was asked for.
  XclipOwner image(write_file("image.png", "\x89PNG\r\n\x1a\nnot really an image"), "image/png");
  ASSERT_TRUE(image.ready());
  Result<std::string> read = read_clipboard_text();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("image/png"), std::string::npos) << read.error();
}

TEST(Clipboard, LargeTextsCrossIncrementallyBothWays) {
  const std::string ours = big_text(1 << 20);
  ASSERT_TRUE(set_clipboard_text(ours));
  RunResult read = xclip_read();
  EXPECT_EQ(read.status, 0);
  EXPECT_TRUE(read.output == ours) << "xclip read " << read.output.size() << " of " << ours.size()
                                   << " bytes";

  // xclip sends by INCR what exceeds about a megabyte.
  const std::string theirs = big_text((1 << 20) + 4096) + "konec";
  XclipOwner other(write_file("big.txt", theirs), "UTF8_STRING");
  ASSERT_TRUE(other.ready());
  Result<std::string> got = read_clipboard_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == theirs) << "read " << got->size() << " of " << theirs.size() << " bytes";
}

TEST(Clipboard, KeepsServingWhenRequestorsVanish) {
  // Each client vanishes while it holds the server grabbed, so our answer surely meets a
  // window that is gone (BadWindow on our connection).
  ASSERT_TRUE(set_clipboard_text("krátký"));
  {
    RawClient gone;
    XGrabServer(gone.display);
    gone.convert();
    XDestroyWindow(gone.display, gone.window);
    XUngrabServer(gone.display);
    XSync(gone.display, False);
  }
  {
    RawClient closed;
    XGrabServer(closed.display);
    closed.convert();
  }

  const std::string big = big_text(1 << 20);
  ASSERT_TRUE(set_clipboard_text(big));
  {
    // Leaves in the middle of an incremental transfer, just after asking for a chunk.
    RawClient leaving;
    leaving.convert();
    auto answer = leaving.wait_for_answer(5s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->property, leaving.property);
    EXPECT_EQ(leaving.property_type(), leaving.incr);
    XGrabServer(leaving.display);
    XDeleteProperty(leaving.display, leaving.window, leaving.property);
    XDestroyWindow(leaving.display, leaving.window);
    XUngrabServer(leaving.display);
    XSync(leaving.display, False);
  }

  RunResult read = xclip_read();
  EXPECT_EQ(read.status, 0);
  EXPECT_TRUE(read.output == big) << "xclip read " << read.output.size() << " of " << big.size() << " bytes";
  Result<std::string> own = read_clipboard_text();
  ASSERT_TRUE(own);
  EXPECT_TRUE(*own == big);
}

TEST(Clipboard, ErrorsOfEachConnectionGoWhereTheyBelongAlongsideGtk) {
  // As in the program: our handler first, then GTK on a connection of its own.
  init_platform();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Display* gtk_display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window gone = XCreateSimpleWindow(gtk_display, DefaultRootWindow(gtk_display), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(gtk_display, gone);
  // GTK's own trapped error reaches GTK.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XWindowAttributes attributes;
  XGetWindowAttributes(gtk_display, gone, &attributes);
  EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk_display_get_default()), BadWindow);

  // After GTK's trap, ours is in place again: a vanished requestor leaves us running.
  ASSERT_TRUE(set_clipboard_text(czech));
  {
    RawClient vanishing;
    XGrabServer(vanishing.display);
    vanishing.convert();
    XDestroyWindow(vanishing.display, vanishing.window);
    XUngrabServer(vanishing.display);
    XSync(vanishing.display, False);
  }
  EXPECT_EQ(xclip_read().output, czech);
}

TEST(Clipboard, ReadGivesUpOnAnOwnerThatNeverAnswers) {
  RawClient silent;
  XSetSelectionOwner(silent.display, silent.clipboard, silent.window, CurrentTime);
  XSync(silent.display, False);

  const auto start = std::chrono::steady_clock::now();
  Result<std::string> read = read_clipboard_text();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("did not answer"), std::string::npos) << read.error();
  EXPECT_LT(waited, 10s);

  // The clipboard can still be taken from it.
  ASSERT_TRUE(set_clipboard_text(czech));
  EXPECT_EQ(xclip_read().output, czech);
}

// Owners that never finish their text: one that floods chunks meets the size limit, one
// that sends a small chunk now and then meets the time limit, counted from the request
// (each of its chunks comes well within the limit). Either read is "no text", and the
// next read, from a good owner, is not held up by the abandoned transfer.
TEST(Clipboard, ReadGivesUpOnAnOwnerThatNeverFinishes) {
  const struct {
    const char* name;
    std::size_t chunk;
    Millis pause;
    ClipboardReadLimits limits;
    std::string error;
  } cases[] = {
      {"flood", 64 << 10, 0ms, {1 << 20, 30s}, "the clipboard's text is larger than 1048576 bytes"},
      {"trickle", 16, 300ms, {}, "the clipboard's owner did not answer with its whole text within 2000 ms"},
  };
  for (const auto& c : cases) {
    EndlessIncrOwner owner(c.chunk, c.pause);
    ASSERT_TRUE(owner.owns()) << c.name;
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> read = read_clipboard_text(c.limits);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
    EXPECT_LT(waited, 10s) << c.name;
    EXPECT_GT(owner.chunks_sent(), 2u) << c.name << ": the transfer did not get going";

    XclipOwner good(write_file("good.txt", czech), "UTF8_STRING");
    ASSERT_TRUE(good.ready());
    Result<std::string> next = read_clipboard_text();
    ASSERT_TRUE(next) << c.name << ": " << next.error();
    EXPECT_EQ(*next, czech) << c.name;
  }
}

TEST(Clipboard, CallersOnSeveralThreadsSeeWholeTexts) {
  const std::regex written(R"(vlákno \d iterace \d+)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!set_clipboard_text("vlákno " + std::to_string(t) + " iterace " + std::to_string(i))) ++failures;
        Result<std::string> read = read_clipboard_text();
        if (!read || !std::regex_match(*read, written)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace halvoro::platform
