/*
 * Keeps the listeners as a flat list of id, window and event, so every lookup and removal is a
 * linear scan.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace halvoro::shell {

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventListeners::listen(std::string_view window, std::string_view event) {
  listeners_.push_back({next_id_, std::string(window), std::string(event)});
  // Ids start at 1 and grow with each call; none is reused, even after unlisten.
  return next_id_++;
}

bool EventListeners::unlisten(std::string_view window, std::uint64_t id) {
  // The window must match too, so one page cannot drop another window's listener by its id.
  const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [&](const Listener& l) { return l.id == id && l.window == window; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void EventListeners::forget_window(std::string_view window) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<EventListeners::Target> EventListeners::targets(std::string_view event,
                                                            std::optional<std::string_view> window) const {
  std::vector<Target> out;
  for (const Listener& l : listeners_) {
    if (l.event != event || (window && l.window != *window)) continue;
    // Groups the matches by window: listeners A/1, B/2 and A/3 of one event give A with [1, 3],
    // then B with [2].
    auto it = std::find_if(out.begin(), out.end(), [&](const Target& t) { return t.window == l.window; });
    if (it == out.end()) it = out.insert(out.end(), Target{l.window, {}});
    it->ids.push_back(l.id);
  }
  return out;
}

}  // namespace halvoro::shell
