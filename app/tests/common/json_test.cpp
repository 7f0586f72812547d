#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvoro {
namespace {

using nlohmann::json;

// `levels` containers, one inside the other, `inner` at the bottom. Objects and arrays
// alternate when `mixed`, the outermost being an object.
std::string nested(std::size_t levels, bool mixed = false, const std::string& inner = "") {
  std::string open, close;
  for (std::size_t level = 0; level < levels; ++level) {
    const bool object = mixed && level % 2 == 0;
    open += object ? R"({"k":)" : "[";
    close.insert(0, object ? "}" : "]");
  }
  // An object at the bottom must hold a member to be closed by its "}".
  const bool object_at_bottom = mixed && levels % 2 == 1;
  return open + (inner.empty() && object_at_bottom ? "0" : inner) + close;
}

// nlohmann's own message for a text it refuses.
std::string nlohmann_error(const std::string& text) {
  try {
    return "(parsed " + json::parse(text).dump() + ")";
  } catch (const json::exception& e) {
    return e.what();
  }
}

TEST(ParseJson, ReadsUpToTheDepthLimitAndRefusesTheLevelPastIt) {
  const std::string brackets_in_strings = R"(["[[[[{{{{", "]]}}"])";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"127 arrays", nested(kJsonDepthLimit - 1), true},
      {"128 arrays", nested(kJsonDepthLimit), false},
      {"127 objects and arrays", nested(kJsonDepthLimit - 1, true), true},
      {"128 objects and arrays", nested(kJsonDepthLimit, true), false},
      // Level 126, then a string of brackets at level 127: only containers count.
      {"brackets inside strings", nested(kJsonDepthLimit - 2, false, brackets_in_strings), true},
      {"an empty container at level 128", nested(kJsonDepthLimit - 1, true, "{}"), false},
      {"a scalar at level 128", nested(kJsonDepthLimit - 1, false, "1"), true},
      // The parse ends at the level past the limit: the broken text after it is never read.
      {"past the limit, then broken", std::string(kJsonDepthLimit, '[') + "x", false},
      {"a million brackets", std::string(1 << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_json(c.text);
    if (c.reads) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, json::parse(c.text));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), kJsonDepthExceeded);
    }
  }
}

TEST(ParseJson, OtherTextsReadAsNlohmannReadsThem) {
  const std::string broken[] = {"",
                                " ",
                                "{",
                                "[1,]",
                                R"({"a":1} x)",
                                "nul",
                                std::string(kJsonDepthLimit - 1, '[') + "x",
                                std::string("[\"a\0\"]", 6),
                                "\"\xFF\""};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    const auto got = parse_json(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), nlohmann_error(text));
  }
  // Values keep what nlohmann gives them: key order, numbers, UTF-8.
  const std::string text =
      R"({"z":[1,-2,3.5,18446744073709551615],"a":{"t":"Příliš \u017elu\u0165ou\u010dk\u00fd"},"n":null})";
  const auto got = parse_json(text);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, json::parse(text));
  EXPECT_EQ(got->dump(), json::parse(text).dump());
}

}  // namespace
}  // namespace halvoro
