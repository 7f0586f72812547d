#include "common/json.hpp"

#include <string>

namespace halvoro {
namespace {

// Thrown from the parser's callback to end the parse at once: refusing the container
// through the callback's result would only discard it, and the parser would go on through
// every level that follows.
struct TooDeep {};

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  // The callback's depth counts the containers around the one that opens.
  const nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) + 1 >= kJsonDepthLimit) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit);
  } catch (const TooDeep&) {
    return fail(std::string(kJsonDepthExceeded));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace halvoro
