/*
 * Exercises LaunchAtLogin, which writes, checks and deletes a desktop entry named halvoro.desktop
 * in an autostart folder. Each fixture test gets a fresh temporary root and points XDG_CONFIG_HOME
 * and HOME into it, so the real user configuration is never touched. TearDown removes the whole
 * root. The tests cover the enable and disable round trip, the default constructor registering the
 * running executable, the fallback to HOME/.config, and the quoting of the Exec line.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace halvoro::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // literal pointer.
    char pattern[] = "/tmp/halvoro-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    // Nothing under root_ is created here, so enable itself must create the config/autostart
    // folders.
    entry_ = root_ / "config" / "autostart" / "halvoro.desktop";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path entry_;
};

TEST_F(Autostart, EnableWritesTheEntryAndPutsItBackAfterRemoval) {
  LaunchAtLogin autostart("Halvoro", "/opt/Halvoro/halvoro");
  ASSERT_EQ(*autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  const std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Halvoro\n"
      "Exec=\"/opt/Halvoro/halvoro\"\n"
      "Terminal=false\n";
  EXPECT_EQ(read_file(entry_), expected);
  EXPECT_EQ(*autostart.is_enabled(), true);

  // The user removes it outside the program; the next start writes it again.
  fs::remove(entry_);
  EXPECT_EQ(*autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_file(entry_), expected);
  // Enabling again replaces the entry and leaves nothing else in the folder.
  ASSERT_TRUE(autostart.enable());
  // Exactly one entry in the folder means repeated enables leave no temporary or backup files
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(*autostart.is_enabled(), false);
  // Disabling when the entry is already gone still counts as success.
  EXPECT_TRUE(autostart.disable());
}

TEST_F(Autostart, TheProgramRegistersItsOwnExecutable) {
  ASSERT_TRUE(LaunchAtLogin().enable());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string text = read_file(entry_);
  EXPECT_NE(text.find("\nName=Halvoro\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + self + "\"\n"), std::string::npos) << text;
}

TEST_F(Autostart, TheEntryLivesUnderHomeWhenXdgConfigHomeIsNotAbsolute) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config, the same as an unset one.
  EXPECT_EQ(*LaunchAtLogin::entry_path(), root_ / "home" / ".config" / "autostart" / "halvoro.desktop");
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(LaunchAtLogin("Halvoro", "/usr/bin/halvoro").enable());
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "halvoro.desktop"));
  unsetenv("HOME");
  // With neither variable usable there is no path, and enable fails instead of writing somewhere
  // else.
  EXPECT_FALSE(LaunchAtLogin::entry_path());
  EXPECT_FALSE(LaunchAtLogin("Halvoro", "/usr/bin/halvoro").enable());
}

// In the expected Exec values, quote, backtick, dollar and backslash get a backslash inside double
// quotes, and those backslashes are then doubled again. Percent becomes %%, a newline becomes the
// two characters \n, and shell characters pass unchanged.
TEST(AutostartEntry, ExecQuotesThePathSoItStaysOneArgument) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/home/jan/Moje aplikace/halvoro", R"("/home/jan/Moje aplikace/halvoro")"},
      {"/tmp/a\"b`c$d\\e", R"("/tmp/a\\"b\\`c\\$d\\\\e")"},
      {"/tmp/100%/halvoro", R"("/tmp/100%%/halvoro")"},
      {"/tmp/x; rm -rf ~ &|<>*?#()'", R"("/tmp/x; rm -rf ~ &|<>*?#()'")"},
      {"/tmp/nový\nřádek", R"("/tmp/nový\nřádek")"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = LaunchAtLogin::entry_text("Halvoro", c.path);
    ASSERT_TRUE(text) << c.path;
    EXPECT_NE(text->find("\nExec=" + c.exec + "\n"), std::string::npos) << *text;
  }
  // Invalid UTF-8 and control characters make entry_text fail rather than be escaped.
  for (const char* bad : {"/tmp/\xFF", "/tmp/bell\x07"})
    EXPECT_FALSE(LaunchAtLogin::entry_text("Halvoro", bad));
}

}  // namespace
}  // namespace halvoro::platform
