// The strict settings reader on arbitrary bytes. Besides the sanitizers' checks: a record
// that reads must write back to texts that read as the same record, and the parsed value
// of the same text must give that record too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = halvoro::Config::from_json_text(text);
  if (!config) return 0;

  for (const std::string& written : {config->to_json(), config->to_pretty_json()}) {
    const auto back = halvoro::Config::from_json_text(written);
    if (!back || *back != *config) std::abort();
  }
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) std::abort();
  const auto from_value = halvoro::Config::from_json_value(value);
  if (!from_value || *from_value != *config) std::abort();
  return 0;
}
