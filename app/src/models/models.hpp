// The downloadable speech-model files and their download into a models folder.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "net/http.hpp"

namespace halvoro::models {

struct ModelEntry {
  std::string_view id;    // what the page shows and sends
  std::string_view file;  // the name in the models folder and on the download host
};

inline constexpr std::array<ModelEntry, 5> MODEL_CATALOGUE{{
    {"tiny", "ggml-tiny.bin"},
    {"base", "ggml-base.bin"},
    {"small", "ggml-small.bin"},
    {"medium", "ggml-medium.bin"},
    {"large-v3", "ggml-large-v3.bin"},
}};

// The ids of the catalogue, in its order.
std::vector<std::string> collect_model_ids(std::span<const ModelEntry> catalogue = MODEL_CATALOGUE);

// Fetches the model file into `folder` (created when missing) unless a non-empty one is
// there already; returns its full path. The body goes to "<name>.part" beside it, which a
// failed transfer leaves behind and a complete one renames over the final name. `timeout`
// bounds each wait; only a wait that long without data ends the transfer.
Result<std::string> download(std::string_view id, const std::filesystem::path& folder,
                             std::chrono::milliseconds timeout = http::kDownloadTimeout);

}  // namespace halvoro::models
