#include "transcribe/paste.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "platform/clipboard.hpp"
#include "platform/keystrokes.hpp"

namespace halvoro {

Status paste_text(std::string_view text) {
  std::optional<std::string> saved;
  if (Result<std::string> current = platform::read_clipboard_text()) saved = std::move(*current);

  // A NUL would end the text for the target and an escape sequence could drive a terminal:
  // the control characters other than tab and line breaks are left out.
  if (Status set = platform::set_clipboard_text(remove_control_characters(text)); !set) return set;

  // A partly delivered keystroke is not an error: the text is on the clipboard either way.
  (void)platform::send_keys(platform::paste_keys);

  std::this_thread::sleep_for(std::chrono::milliseconds(120));

  if (saved) (void)platform::set_clipboard_text(*saved);
  return {};
}

}  // namespace halvoro
