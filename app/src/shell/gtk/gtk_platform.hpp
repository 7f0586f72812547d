// The GTK 3 + WebKitGTK event loop that `shell::Builder::run` is given: the only name of the
// toolkit backend that code outside src/shell/gtk uses, and no toolkit type in it.
#pragma once

#include "common/result.hpp"

namespace halvoro::shell {

struct AppCore;

// Opens the display, builds the context's windows (one web view each), starts the core
// (plugins' hooks, the setup step) and runs the main loop until quit; returns its status.
// SIGTERM, SIGINT and SIGHUP quit as App::exit(0) does, a lost session bus with status 1; a
// lost display ends the process with status 1 (see Builder::on_connection_lost).
Result<int> gtk_platform(AppCore& core);

}  // namespace halvoro::shell
