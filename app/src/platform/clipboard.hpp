// The system clipboard as Unicode (UTF-8) text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvoro::platform {

// The clipboard's current content as text. Fails when nobody holds the clipboard, when its
// holder offers no text (an image, say) or does not answer within about a second.
Result<std::string> read_clipboard_text();

// Replaces the clipboard's whole content with `text`. The program serves that text to other
// programs until one of them takes the clipboard or the program ends.
Status set_clipboard_text(std::string_view text);

}  // namespace halvoro::platform
