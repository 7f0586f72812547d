#include "models/models.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace halvoro::models {
namespace {

namespace fs = std::filesystem;

// The ".part" file that a transfer writes; it is created only once the reply is known to
// be a success, and stays on disk whatever happens after that. It is never written through
// a link: whatever else has its name is replaced by a file of the folder's own.
class PartFile final : public http::BodySink {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open() override {
    fd_ = TRY(files::open_regular_for_writing(path_, 0644));
    return {};
  }

  Status write(std::string_view chunk) override { return files::write_all(fd_, chunk); }

  // Flushed before the rename, so a crash can never leave a final name with missing bytes.
  Status finish(const fs::path& model) { return files::sync_and_rename(std::exchange(fd_, -1), path_, model); }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

std::vector<std::string> collect_model_ids(std::span<const ModelEntry> catalogue) {
  std::vector<std::string> ids;
  ids.reserve(catalogue.size());
  for (const ModelEntry& entry : catalogue) ids.emplace_back(entry.id);
  return ids;
}

Result<std::string> download(std::string_view id, const fs::path& folder, std::chrono::milliseconds timeout) {
  const auto entry = std::find_if(MODEL_CATALOGUE.begin(), MODEL_CATALOGUE.end(),
                                  [id](const ModelEntry& e) { return e.id == id; });
  if (entry == MODEL_CATALOGUE.end()) return fail("neznámý model: " + std::string(id));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  const fs::path model = folder / entry->file;
  if (fs::exists(model, ec) && !ec) {
    const auto size = fs::file_size(model, ec);
    if (!ec && size > 0) return utf8::replace_invalid(model.string());
  }

  http::Request request;
  request.url = http::base_url(http::Service::models) + "/" + std::string(entry->file);
  request.timeout = timeout;
  request.min_rate = http::kDownloadMinRate;
  request.exchange_timeout = http::kNoExchangeTimeout;
  request.follow_redirects = true;

  fs::path part = model;
  part.replace_extension("part");
  PartFile sink(part);
  const long status = TRY(http::download(request, sink));
  if (!http::is_success(status)) return fail("stažení modelu selhalo: " + http::status_text(status));
  TRY(sink.finish(model));
  return utf8::replace_invalid(model.string());
}

}  // namespace halvoro::models
