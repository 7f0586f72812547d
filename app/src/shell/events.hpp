// Bookkeeping of the pages' event listeners. Each listener belongs to the window whose page
// registered it; a page that loads again or a window that closes drops its listeners.
// Used on the event-loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoro::shell {

// Event names: letters, digits and "-", "/", ":", "_"; not empty.
bool is_valid_event_name(std::string_view name);

class EventListeners {
 public:
  struct Target {
    std::string window;
    std::vector<std::uint64_t> ids;  // in registration order
  };

  std::uint64_t listen(std::string_view window, std::string_view event);
  // Removes the window's listener of that id; false when it has none.
  bool unlisten(std::string_view window, std::uint64_t id);
  void forget_window(std::string_view window);

  // The windows (in order of their first listener) with listeners of `event`, each with its
  // listener ids; only `window` when given.
  std::vector<Target> targets(std::string_view event,
                              std::optional<std::string_view> window = std::nullopt) const;
  std::size_t size() const { return listeners_.size(); }

 private:
  struct Listener {
    std::uint64_t id;
    std::string window;
    std::string event;
  };
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace halvoro::shell
