#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.hpp"

namespace halvoro::http {
namespace {

constexpr int kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

// libcurl puts a header value on the wire as it is, so a CR or LF in a key would let it
// start headers of its own.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool is_blank_value(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  Status add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    list_ = grown;
    return {};
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Collects a reply whole, for fetch(), and ends the transfer once it would pass `max`.
class MemorySink final : public BodySink {
 public:
  explicit MemorySink(std::size_t max) : max_(max) {}
  Status open() override { return {}; }
  Status write(std::string_view chunk) override {
    if (chunk.size() > max_ - body.size()) return fail(body_too_large_error(max_));
    body.append(chunk);
    return {};
  }
  std::string body;

 private:
  std::size_t max_;
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  bool following = false;  // a 3xx reply ends at its head: its body is never read
  bool opened = false;
  bool refused = false;  // the body of an unsuccessful reply was cut off unread
  std::optional<std::size_t> max_body;  // a longer declared length fails before the body
  std::string location;                 // a redirect's Location, as the server wrote it
  std::optional<std::string> sink_error;

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  bool open_sink() {
    opened = true;
    Status status = sink->open();
    if (!status) sink_error = status.error();
    return status.ok();
  }
};

// The blank line that ends a reply head: a successful final reply opens the sink here (a
// declared length past the body's bound fails it first), so a body that fails at once
// still leaves what the sink made. A redirect that will be
// followed ends here: its target is known from the head, and its body (which may never
// end) is not waited for.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  const long status = t.response_code();
  const bool redirect = t.following && status >= 300 && status <= 399;
  if (redirect && t.location.empty() && line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
    // libcurl names the target only after a body it has read; the head is enough here.
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos)
      value.remove_suffix(1);
    t.location = value;
  }
  if (line == "\r\n" || line == "\n") {
    if (redirect) {
      t.refused = true;
      return 0;
    }
    if (!t.opened && is_success(status)) {
      curl_off_t declared = -1;
      if (t.max_body && curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
          declared > 0 && static_cast<std::uint64_t>(declared) > *t.max_body) {
        t.sink_error = body_too_large_error(*t.max_body);
        return 0;
      }
      if (!t.open_sink()) return 0;
    }
  }
  return length;
}

// The redirect target as libcurl would name it: `location` resolved against `base`, or as
// it stands when it does not parse.
std::string resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return location;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
      CURLUE_OK)
    return location;
  char* resolved = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || !resolved) return location;
  std::string out = resolved;
  curl_free(resolved);
  return out;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const long status = t.response_code();
  if (!is_success(status)) {
    t.refused = true;
    return 0;
  }
  if (!t.opened && !t.open_sink()) return 0;
  Status written = t.sink->write(std::string_view(data, length));
  if (!written) {
    t.sink_error = written.error();
    return 0;
  }
  return length;
}

std::string describe(CURLcode code, const char* error_buffer) {
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string scheme_of(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    c = ascii_lower(c);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return scheme;
}

// The request's own headers, then its body: a multipart form or a typed body.
Status set_headers_and_body(CURL* h, const Request& request, HeaderList& headers, Mime& mime) {
  for (const Header& header : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    const std::string line =
        is_blank_value(header.value) ? header.name + ";" : header.name + ": " + header.value;
    if (Status s = headers.add(line); !s) return s;
  }
  if (request.method == Method::get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return {};
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (Status s = headers.add("Expect:"); !s) return s;
  if (request.form.empty()) {
    if (!request.content_type.empty()) {
      if (Status s = headers.add("Content-Type: " + request.content_type); !s) return s;
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    return {};
  }
  mime.reset(curl_mime_init(h));
  if (!mime) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  for (const FormPart& form_part : request.form) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    CURLcode rc = curl_mime_name(part, form_part.name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(part, form_part.data.data(), form_part.data.size());
    if (rc == CURLE_OK && !form_part.file_name.empty())
      rc = curl_mime_filename(part, form_part.file_name.c_str());
    if (rc == CURLE_OK && !form_part.content_type.empty())
      rc = curl_mime_type(part, form_part.content_type.c_str());
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  return {};
}

Result<long> perform(const Request& request, BodySink& sink, std::optional<std::size_t> max_body = std::nullopt) {
  for (const Header& header : request.headers) {
    if (!valid_header_value(header.value)) {
      return fail("neplatná hodnota hlavičky " + header.name + ": obsahuje řídicí znak");
    }
  }
  TRY(global_init());

  Easy easy(curl_easy_init());
  if (!easy) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.easy = h;
  transfer.sink = &sink;
  transfer.max_body = max_body;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyBufferSize));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  // libcurl's speed check counts upload and download together, so a slow upload that
  // still moves keeps the transfer alive.
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.min_rate));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (timeout_ms + 999) / 1000);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(0, static_cast<long>(request.exchange_timeout.count())));

  HeaderList headers;
  Mime mime;
  TRY(set_headers_and_body(h, request, headers, mime));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const bool may_follow = request.follow_redirects && request.method == Method::get;
  transfer.following = may_follow;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    error_buffer[0] = '\0';
    transfer.refused = false;
    transfer.location.clear();
    const CURLcode rc = curl_easy_perform(h);
    if (transfer.sink_error) return fail(*transfer.sink_error);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.refused)) {
      return fail(describe(rc, error_buffer));
    }
    const long status = transfer.response_code();

    // Redirects are followed here rather than by libcurl, which has no rule against
    // going down from HTTPS to HTTP.
    if (may_follow && status >= 300 && status <= 399 && !transfer.location.empty()) {
      if (hop >= kMaxRedirects) return fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      std::string target = resolve_location(url, transfer.location);
      if (!redirect_allowed(url, target)) {
        const std::string to = scheme_of(target);
        return fail("odmítnuto přesměrování z " + scheme_of(url) + " na " + (to.empty() ? "?" : to));
      }
      url = std::move(target);
      continue;
    }

    if (is_success(status) && !transfer.opened && !transfer.open_sink()) return fail(*transfer.sink_error);
    return status;
  }
}

struct Phrase {
  long code;
  const char* text;
};

// The IANA HTTP Status Code Registry; "(Unused)" entries have no phrase.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

Result<Reply> fetch(const Request& request) {
  MemorySink sink(request.max_body);
  const long status = TRY(perform(request, sink, request.max_body));
  return Reply{status, std::move(sink.body)};
}

Result<long> download(const Request& request, BodySink& sink) { return perform(request, sink); }

std::string body_too_large_error(std::size_t max_body) {
  return "odpověď služby je větší než " + size_text(max_body);
}

std::string status_text(long status) {
  const auto* found = std::find_if(std::begin(kPhrases), std::end(kPhrases),
                                   [status](const Phrase& p) { return p.code == status; });
  return std::to_string(status) + " " + (found != std::end(kPhrases) ? found->text : "<unknown status code>");
}

std::string base_url(Service service) {
  const char* variable = nullptr;
  const char* fallback = nullptr;
  switch (service) {
    case Service::openai:
      variable = "HALVORO_OPENAI_BASE_URL";
      fallback = "https://api.openai.com";
      break;
    case Service::elevenlabs:
      variable = "HALVORO_ELEVENLABS_BASE_URL";
      fallback = "https://api.elevenlabs.io";
      break;
    case Service::models:
      variable = "HALVORO_MODELS_BASE_URL";
      fallback = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
      break;
  }
  const char* value = std::getenv(variable);
  std::string url = value && value[0] != '\0' ? value : fallback;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

bool redirect_allowed(std::string_view from_url, std::string_view to_url) {
  const std::string from = scheme_of(from_url);
  const std::string to = scheme_of(to_url);
  if (to != "http" && to != "https") return false;
  return !(from == "https" && to == "http");
}

}  // namespace halvoro::http
