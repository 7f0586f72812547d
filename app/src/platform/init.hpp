// Process-wide preparation of the platform services.
#pragma once

namespace halvoro::platform {

// Call first thing in main, before GTK or any other library talks to the display server:
// makes the X library safe for the several threads that hold connections (the clipboard
// owner, the shortcut grab, the GTK main loop) and installs the one process-wide X error
// handler that keeps the program alive when a peer window vanishes. Safe to call again.
void init_platform();

}  // namespace halvoro::platform
