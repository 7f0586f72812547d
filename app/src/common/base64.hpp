// Base64 encoding (RFC 4648): the standard alphabet, padded with '=', no line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace halvoro {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace halvoro
