// The one HTTP layer of the program: every request runs on a client of its own (a fresh
// libcurl handle), blocks the calling thread and shares nothing with other requests. The
// cloud requests read their reply whole; the model download streams it to a sink.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvoro::http {

// How long a request waits (Request::timeout, min_rate, exchange_timeout). A cloud request
// waits 30 s for the connection and fails once the peer takes and sends less than 1 KiB a
// second over 30 s, so a stalled peer ends it in about 30 s while a long dictation on a slow
// uplink still arrives; the whole exchange is bounded by 10 minutes.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::size_t kRequestMinRate = 1024;
inline constexpr std::chrono::milliseconds kRequestExchangeTimeout{600'000};
// A model download ends only after a wait of 30 minutes with (almost) no byte, so a large
// model on a slow line is not cut off while it still flows; the whole exchange has no bound.
inline constexpr std::chrono::milliseconds kDownloadTimeout{1'800'000};
inline constexpr std::size_t kDownloadMinRate = 1;
inline constexpr std::chrono::milliseconds kNoExchangeTimeout{0};
// Received bodies pass through one buffer of this size.
inline constexpr std::size_t kBodyBufferSize = 65536;
// The largest successful reply body fetch() reads unless the request sets its own bound.
inline constexpr std::size_t kDefaultMaxBody = 16u << 20;

enum class Method { get, post };

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body. `data` is borrowed for the call and copied once
// into the form; an empty file name or content type is left out of the part.
struct FormPart {
  std::string name;
  std::string_view data;
  std::string file_name;
  std::string content_type;
};

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;
  // A POST sends `form` as multipart/form-data when it has parts, else `body` with
  // `content_type`.
  std::string body;
  std::string content_type;
  std::vector<FormPart> form;
  // Each wait: for the connection (TCP and the TLS handshake), and, once it is made, for the
  // transfer, which fails once over any stretch of `timeout` (counted in whole seconds,
  // rounded up) the movement is less than `min_rate` a second. The movement is what the peer
  // took and sent: the bytes it acknowledged plus the bytes received from it, as the kernel
  // counts them on the connection (headers and TLS included), or the body bytes sent and
  // received where the socket does not tell. So the wait for the reply begins once the peer
  // has taken the whole request, however early the system took it. Both fail with libcurl's
  // wording, the transfer with "Operation too slow. Less than 1024 bytes/sec transferred the
  // last 30 seconds" (the request's numbers).
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::size_t min_rate = kRequestMinRate;
  // The whole exchange, however well it moves; kNoExchangeTimeout for no bound.
  std::chrono::milliseconds exchange_timeout = kRequestExchangeTimeout;
  // Only for bodyless requests: up to 10 redirects, only to HTTP(S), never from HTTPS down to HTTP.
  bool follow_redirects = false;
  // A PEM file of the certificate authorities that HTTPS peers are verified against in
  // place of the system's; empty for the system's. The program never sets it: it lets the
  // tests trust a TLS server of their own on loopback.
  std::string ca_file;
  // fetch() only: a successful reply whose body is longer (declared or received) fails at
  // once with an error that names the bound. download() streams and ignores it.
  std::size_t max_body = kDefaultMaxBody;
};

struct Reply {
  long status = 0;
  std::string body;  // read only for a successful status
};

// Receives a successful reply's body as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the status is known to be a success, before the first byte (also for an
  // empty body).
  virtual Status open() = 0;
  virtual Status write(std::string_view chunk) = 0;
};

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// Sends the request and reads a successful reply whole, up to `max_body` bytes; any other
// status comes back with an empty body, which is never read. Errors are the client's own
// descriptions, or body_too_large_error() for a body past the bound.
Result<Reply> fetch(const Request& request);

// Sends the request and streams a successful reply's body into `sink`; returns the status.
// The sink is never opened for another status. A sink error ends the transfer with its text.
Result<long> download(const Request& request, BodySink& sink);

// "odpověď služby je větší než 16 MiB": the error of a reply body past `max_body`.
std::string body_too_large_error(std::size_t max_body);

// "404 Not Found": the code and the phrase registered for it, or "<unknown status code>".
std::string status_text(long status);

enum class Service { openai, elevenlabs, models };

// The service's base address without a trailing slash: the environment override
// (HALVORO_OPENAI_BASE_URL, HALVORO_ELEVENLABS_BASE_URL, HALVORO_MODELS_BASE_URL) when it
// is set and not empty, else the default. Read on every call.
std::string base_url(Service service);

// Percent-encodes everything but letters, digits, "-", "_" and "~", so the text stays one
// path segment (a "/" or a ".." cannot climb out of it).
std::string encode_path_segment(std::string_view text);

// The redirect rule of downloads: the target is HTTP(S), and HTTPS never goes down to HTTP.
bool redirect_allowed(std::string_view from_url, std::string_view to_url);

}  // namespace halvoro::http
