// Files the shell carries in the program, embedded at build time (app/tools/pages.cmake).
#pragma once

#include <string_view>

namespace halvoro::shell::resources {

extern const std::string_view glue_js;      // the page glue script (glue.js)
extern const std::string_view shell_json;   // the application configuration (app/shell.json)
extern const std::string_view icon_32_png;  // the program icon at 32 x 32 (app/icons/32x32.png)

}  // namespace halvoro::shell::resources
