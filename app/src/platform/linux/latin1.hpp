// Conversions between UTF-8 and ISO 8859-1, the encoding of the X selection type STRING.
#pragma once

#include <string>
#include <string_view>

namespace halvoro::platform {

// Characters above U+00FF and malformed UTF-8 sequences become '?'.
std::string utf8_to_latin1(std::string_view utf8);
std::string latin1_to_utf8(std::string_view latin1);

}  // namespace halvoro::platform
