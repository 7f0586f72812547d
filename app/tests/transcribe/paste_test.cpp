// paste_text into a real GTK window of another process, under Xvfb.
#include "transcribe/paste.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/clipboard.hpp"
#include "support/desktop_support.hpp"
#include "platform/linux/xlib.hpp"

namespace halvoro {
namespace {

using namespace halvoro::testing;

// Non-ASCII text, so the checks cover multibyte UTF-8 on both the clipboard and the typed paste.
const std::string czech = "Příliš žluťoučký kůň úpěl ďábelské ódy";

// Each call overwrites a file of the same name in the "paste" artifacts folder.
std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
  auto path = artifacts_dir("paste") / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// An exact, whole-line match against the lines the target has reported.
bool saw(const PasteTarget& target, const std::string& line) {
  return std::find(target.lines().begin(), target.lines().end(), line) != target.lines().end();
}

// After the paste, the clipboard must hold the earlier owner's text again, not the pasted text.
TEST(PasteText, InsertsTheTextAndPutsTheEarlierTextBack) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  XclipOwner earlier(write_file("earlier.txt", "dřívější obsah schránky"), "UTF8_STRING");
  ASSERT_TRUE(earlier.ready());

  Status pasted = paste_text(czech);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(target.wait_for_text(czech)) << "the target holds \"" << target.text() << "\"";
  EXPECT_EQ(xclip_read().output, "dřívější obsah schránky");
}

TEST(PasteText, WithoutEarlierTextTheInsertedTextStaysOnTheClipboard) {
  // No owner first: the display is fresh. Then xclip takes the clipboard with an image.
  for (bool image_owner : {false, true}) {
    SCOPED_TRACE(image_owner ? "an image on the clipboard" : "no clipboard owner");
    PasteTarget target;
    ASSERT_TRUE(target.ready());
    std::optional<XclipOwner> image;
    if (!image_owner) {
      ASSERT_EQ(clipboard_owner(), 0u);
    } else {
      image.emplace(write_file("image.png", "\x89PNG\r\n\x1a\nnot really an image"), "image/png");
      ASSERT_TRUE(image->ready());
    }
    // Each pass pastes a different text, so text left over from the first pass cannot satisfy the
    // second pass's waits.
    const std::string text = czech + (image_owner ? " (obrázek)" : " (nic)");
    ASSERT_TRUE(paste_text(text));
    EXPECT_TRUE(target.wait_for_text(text)) << "the target holds \"" << target.text() << "\"";
    EXPECT_EQ(xclip_read().output, text);
  }
}

// Even empty text sends Ctrl+V. The 200 ms drain gives any late input time to arrive before the
// target is checked for staying empty, and reading the clipboard must still succeed.
TEST(PasteText, AnEmptyTextIsPastedWithCtrlVAllTheSame) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(paste_text(""));
  EXPECT_TRUE(target.wait_for_line("key ctrl v"));
  target.drain(200ms);
  EXPECT_EQ(target.text(), "");
  RunResult read = xclip_read();
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, "");
}

// The NUL is dropped, and the text on both sides of it arrives.
TEST(PasteText, ControlCharactersDoNotReachTheTarget) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  // A NUL used to end the text for the target: only "pred" arrived.
  ASSERT_TRUE(paste_text(std::string("pred\0po", 7)));
  EXPECT_TRUE(target.wait_for_text("predpo")) << "the target holds \"" << target.text() << "\"";
  EXPECT_EQ(xclip_read().output, "predpo");
}

TEST(PasteText, WaitsForAHeldModifierSoThePasteStaysCtrlV) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  // The Alt of the shortcut, still held when the paste begins and let go about 300 ms later.
  ASSERT_EQ(run({"xdotool", "keydown", "alt"}).status, 0);
  auto release = Child::spawn({"xdotool", "sleep", "0.3", "keyup", "alt"});
  ASSERT_TRUE(release);

  ASSERT_TRUE(paste_text(czech));
  EXPECT_TRUE(target.wait_for_text(czech)) << "the target holds \"" << target.text() << "\"";
  EXPECT_TRUE(saw(target, "key ctrl v"));
  EXPECT_FALSE(saw(target, "key ctrl+alt v"));
  // The release child must have ended with status 0 within 5 s.
  EXPECT_EQ(release->wait(5s), 0);
}

TEST(PasteText, AnOwnerThatNeverAnswersDoesNotStopThePaste) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  // A second connection makes a 1x1 window the CLIPBOARD owner and never answers selection
  // requests. XSync makes the ownership take effect before the paste starts.
  Display* silent = XOpenDisplay(nullptr);
  ASSERT_NE(silent, nullptr);
  Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(paste_text(czech));
  // The paste has to give up on the silent owner within 10 s, and the pasted text then remains on
  // the clipboard.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(target.wait_for_text(czech)) << "the target holds \"" << target.text() << "\"";
  EXPECT_EQ(xclip_read().output, czech);
  XCloseDisplay(silent);
}

}  // namespace
}  // namespace halvoro
