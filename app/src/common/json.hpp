// Reading JSON text that comes from outside the program (a service's reply, a page's
// message) with a bound on its nesting, so that a text of brackets cannot build a tree of
// millions of levels.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace halvoro {

// A container at this level is refused; the outermost container is level 1. The settings
// reader keeps to it as well.
inline constexpr std::size_t kJsonDepthLimit = 128;

// The reason given for a text nested past kJsonDepthLimit.
inline constexpr std::string_view kJsonDepthExceeded = "recursion limit exceeded";

// nlohmann::json::parse, with its error texts, that refuses a text nested past
// kJsonDepthLimit with kJsonDepthExceeded: reading stops at the first container past the
// limit, and nothing that was read is kept.
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace halvoro
