#include "net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/tcp.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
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

// The wait of a transfer once its connection is made: it fails once, over any stretch of
// `window`, the movement grows by less than `min_rate` a second. Samples are kept a
// sixteenth of the window apart, so the stretch checked may run that much past the window
// and the check only ever fails late, never early.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(std::chrono::seconds window, std::size_t min_rate)
      : window_(window), step_(window / 16), least_(static_cast<std::uint64_t>(min_rate) * window.count()) {}

  // The window begins (again) with this sample.
  void begin(Clock::time_point now, std::uint64_t moved) {
    samples_.clear();
    samples_.push_back({now, moved});
  }
  bool begun() const { return !samples_.empty(); }
  void end() { samples_.clear(); }

  // Whether the movement up to `now` falls short of the rate over a whole window.
  bool stalled(Clock::time_point now, std::uint64_t moved) {
    const Clock::time_point window_start = now - window_;
    while (samples_.size() >= 2 && samples_[1].at <= window_start) samples_.pop_front();
    const Sample& reference = samples_.front();
    const bool short_of_rate = reference.at <= window_start && moved - reference.moved < least_;
    if (now - samples_.back().at >= step_) samples_.push_back({now, moved});
    return short_of_rate;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;
  };
  std::chrono::seconds window_;
  Clock::duration step_;
  std::uint64_t least_;
  std::deque<Sample> samples_;
};

// What the peer has taken and given on a TCP socket: the bytes it acknowledged plus the bytes
// received from it, as the kernel counts them; nullopt where the socket tells neither.
std::optional<std::uint64_t> peer_movement(curl_socket_t fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
#else
  (void)fd;
  return std::nullopt;
#endif
}

// Whether `address` is `ip` (numeric, as libcurl writes it) and `port`.
bool is_address(const sockaddr_storage& address, const char* ip, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int found_port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return false;
    found_port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return false;
    found_port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  return found_port == port && std::string_view(text) == ip;
}

// Whether `fd` is the TCP connection from `local_ip`:`local_port` to `peer_ip`:`peer_port`.
bool is_connection(curl_socket_t fd, const char* peer_ip, int peer_port, const char* local_ip, int local_port) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
         is_address(local, local_ip, local_port) && is_address(peer, peer_ip, peer_port);
}

// What the callbacks of one transfer share.
struct Transfer {
  Transfer(CURL* easy, BodySink* sink, std::optional<std::size_t> max_body, const Request& request)
      : easy(easy),
        sink(sink),
        max_body(max_body),
        watch(window_of(request), request.min_rate),
        stall_error("Operation too slow. Less than " + std::to_string(request.min_rate) +
                    " bytes/sec transferred the last " + std::to_string(window_of(request).count()) + " seconds") {}

  // The transfer's wait in whole seconds, rounded up, and at least one.
  static std::chrono::seconds window_of(const Request& request) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(request.timeout));
  }

  CURL* easy;
  BodySink* sink;
  bool following = false;  // a 3xx reply ends at its head: its body is never read
  bool opened = false;
  bool refused = false;  // the body of an unsuccessful reply was cut off unread
  std::optional<std::size_t> max_body;  // a longer declared length fails before the body
  std::string location;                 // a redirect's Location, as the server wrote it
  std::optional<std::string> error;     // why a callback ended the transfer
  StallWatch watch;
  std::string stall_error;  // libcurl's own wording for its speed check, which this one replaces
  std::vector<curl_socket_t> sockets;       // every socket libcurl opened for a connection
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connected one, while its kernel counts are read

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  bool open_sink() {
    opened = true;
    Status status = sink->open();
    if (!status) error = status.error();
    return status.ok();
  }

  // The movement so far: what the peer took and gave on the connection's socket, or, where
  // the socket tells neither (and from then on), the bytes libcurl handed over and received.
  std::uint64_t moved() {
    if (socket != CURL_SOCKET_BAD) {
      if (const auto by_peer = peer_movement(socket)) return *by_peer;
      socket = CURL_SOCKET_BAD;
    }
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    return static_cast<std::uint64_t>(sent) + static_cast<std::uint64_t>(received);
  }
};

// Each socket libcurl opens for a connection (happy eyeballs may open several); the one it
// connects is picked once the connection is made.
int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && std::find(t.sockets.begin(), t.sockets.end(), fd) == t.sockets.end())
    t.sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// The connection is made, its TLS handshake included, or an open one is reused: the
// transfer's wait begins. libcurl names the socket only after the transfer, so it is found
// among those opened by the connection's addresses (a closed socket's number may since
// belong to another).
int on_connected(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  const auto found = std::find_if(t.sockets.begin(), t.sockets.end(), [&](curl_socket_t fd) {
    return is_connection(fd, peer_ip, peer_port, local_ip, local_port);
  });
  t.socket = found != t.sockets.end() ? *found : CURL_SOCKET_BAD;
  t.watch.begin(StallWatch::Clock::now(), t.moved());
  return CURL_PREREQFUNC_OK;
}

// Called often while bytes flow and about once a second while none do: ends the transfer
// once its movement falls short of the rate over a whole window.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.watch.begun()) return 0;
  const auto now = StallWatch::Clock::now();
  const bool by_peer = t.socket != CURL_SOCKET_BAD;
  const std::uint64_t moved = t.moved();
  if (by_peer && t.socket == CURL_SOCKET_BAD) {
    t.watch.begin(now, moved);  // counted another way from here on
    return 0;
  }
  if (!t.watch.stalled(now, moved)) return 0;
  t.error = t.stall_error;
  return 1;
}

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
        t.error = body_too_large_error(*t.max_body);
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
    t.error = written.error();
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
  Transfer transfer(h, &sink, max_body, request);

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

  // The connection's wait is libcurl's. The transfer's is checked here rather than by
  // libcurl's speed check, which counts the bytes handed to the kernel: on a slow uplink the
  // kernel takes a whole upload at once, and the check then sees nothing move while the
  // peer is still reading it.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(request.timeout.count())));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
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
    transfer.watch.end();  // begins again once this hop's connection is made
    const CURLcode rc = curl_easy_perform(h);
    if (transfer.error) return fail(*transfer.error);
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

    if (is_success(status) && !transfer.opened && !transfer.open_sink()) return fail(*transfer.error);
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
