// The system clipboard as Unicode (UTF-8) text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvoro::platform {

// How much of another program's clipboard text a read takes, and for how long it waits
// from its request to the complete text (however the owner splits it into chunks).
struct ClipboardReadLimits {
  std::size_t max_bytes = std::size_t{256} << 20;
  std::chrono::milliseconds time{2000};
};

// The clipboard's current content as text. Fails when nobody holds the clipboard, when its
// holder offers no text (an image, say), or when its text passes either limit; an abandoned
// transfer is dropped, so the next read starts clean.
Result<std::string> read_clipboard_text(const ClipboardReadLimits& limits = {});

// Replaces the clipboard's whole content with `text`. The program serves that text to other
// programs until one of them takes the clipboard or the program ends.
Status set_clipboard_text(std::string_view text);

}  // namespace halvoro::platform
