#include "models/models.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/files.hpp"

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
    Result<int> fd = files::open_regular_for_writing(path_, 0644);
    if (!fd) return fail(fd.error());
    fd_ = *fd;
    return {};
  }

  Status write(std::string_view chunk) override { return files::write_all(fd_, chunk); }

  // Flushed before the rename, so a crash can never leave a final name with missing bytes.
  Status finish(const fs::path& model) { return files::sync_and_rename(std::exchange(fd_, -1), path_, model); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The path as UTF-8 text for the settings and the page; a byte that is not part of a
// well-formed sequence becomes U+FFFD.
std::string utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b0 = at(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 < 0x80) {
      length = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char b = at(i + k);
      valid = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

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
    if (!ec && size > 0) return utf8_text(model.string());
  }

  http::Request request;
  request.url = http::base_url(http::Service::models) + "/" + std::string(entry->file);
  request.timeout = timeout;
  request.follow_redirects = true;

  fs::path part = model;
  part.replace_extension("part");
  PartFile sink(part);
  Result<long> status = http::download(request, sink);
  if (!status) return fail(status.error());
  if (!http::is_success(*status)) return fail("stažení modelu selhalo: " + http::status_text(*status));
  if (Status renamed = sink.finish(model); !renamed) return fail(renamed.error());
  return utf8_text(model.string());
}

}  // namespace halvoro::models
