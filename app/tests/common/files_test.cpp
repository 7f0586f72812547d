#include "common/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace halvoro::files {
namespace {

// Sets or removes an environment variable; the test's ScopedEnv puts it back.
void set(testing::ScopedEnv& env, const char* name, const char* value) {
  value != nullptr ? env.set(name, value) : env.unset(name);
}

TEST(Homes, EachFolderTakesItsOwnVariableWhenAbsoluteElseItsPlaceUnderHome) {
  testing::ScopedEnv env;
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
    set(env, "HOME", c.home);
    // Each folder reads its own variable only: the other one says something else.
    set(env, "XDG_CONFIG_HOME", c.xdg);
    set(env, "XDG_CACHE_HOME", "/elsewhere");
    EXPECT_EQ(config_home(), c.config ? std::optional<std::filesystem::path>(c.config) : std::nullopt);
    set(env, "XDG_CACHE_HOME", c.xdg);
    set(env, "XDG_CONFIG_HOME", "/elsewhere");
    EXPECT_EQ(cache_home(), c.cache ? std::optional<std::filesystem::path>(c.cache) : std::nullopt);
  }
}

}  // namespace
}  // namespace halvoro::files
