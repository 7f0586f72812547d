// The test pages of app/tests/shell/fixtures, embedded like the product's.
#pragma once

#include "shell/pages.hpp"

namespace halvoro::shell {
const EmbeddedPages& fixture_pages();
}
