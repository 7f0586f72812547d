// Pasting a finished text into the application that has the keyboard focus.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace halvoro {

// Puts `text` on the clipboard without its control characters other than tab, line feed
// and carriage return (remove_control_characters in common/text.hpp), sends Ctrl+V to the
// focused window, waits 120 ms for it to read the clipboard and then puts back the text the
// clipboard held before (only text is kept; an image or other content is lost). Fails,
// before any keystroke, only when the clipboard cannot be set. Blocks the calling thread
// for at least 120 ms.
Status paste_text(std::string_view text);

}  // namespace halvoro
