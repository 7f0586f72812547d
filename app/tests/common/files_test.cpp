#include "common/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace halvoro::files {
namespace {

// Sets XDG_CONFIG_HOME, XDG_CACHE_HOME and HOME for one test and puts them back afterwards.
class Homes : public ::testing::Test {
 protected:
  Homes() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Homes() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(Homes, EachFolderTakesItsOwnVariableWhenAbsoluteElseItsPlaceUnderHome) {
  struct Case {
    const char* xdg;   // the folder's own variable; nullptr: unset
    const char* home;  // nullptr: unset
    const char* config;
    const char* cache;  // nullptr: none
  };
  const Case cases[] = {
      {"/x/base", "/home/u", "/x/base", "/x/base"},
      {"relative/base", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {nullptr, "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"/x/base", nullptr, "/x/base", "/x/base"},
      {nullptr, "", nullptr, nullptr},
      {"relative/base", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("xdg ") + (c.xdg ? c.xdg : "(unset)") + ", home " +
                 (c.home ? c.home : "(unset)"));
    set("HOME", c.home);
    // Each folder reads its own variable only: the other one says something else.
    set("XDG_CONFIG_HOME", c.xdg);
    set("XDG_CACHE_HOME", "/elsewhere");
    EXPECT_EQ(config_home(), c.config ? std::optional<std::filesystem::path>(c.config) : std::nullopt);
    set("XDG_CACHE_HOME", c.xdg);
    set("XDG_CONFIG_HOME", "/elsewhere");
    EXPECT_EQ(cache_home(), c.cache ? std::optional<std::filesystem::path>(c.cache) : std::nullopt);
  }
}

}  // namespace
}  // namespace halvoro::files
