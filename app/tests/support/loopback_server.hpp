// A small HTTP/1.1 server on 127.0.0.1 for the tests. It keeps the exact bytes of every
// request and lets each test write its reply byte by byte: any status, a body cut short,
// a reply trickled at a set pace, or no answer at all; it can read the request at a set
// pace or stop reading it. Connections are served one after another on one thread, and
// every reply ends its connection. Each connection's bytes pass plainly, or through TLS
// (support/tls_server.hpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace halvoro::testing {

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct RecordedRequest {
  int index = 0;         // order of arrival, from 0
  std::string raw_head;  // request line and headers up to and including the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values without OWS
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the server had read the body whole

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (lower(key) == lower(name)) return value;
    }
    return std::nullopt;
  }
};

// Waits on `wake` until `due` or until the server stops; false when it stops.
inline bool wait_until_due(std::chrono::steady_clock::time_point due, const std::atomic<bool>& stopping,
                           std::mutex& mutex, std::condition_variable& wake) {
  std::unique_lock<std::mutex> lock(mutex);
  return !wake.wait_until(lock, due, [&stopping] { return stopping.load(); });
}

// When the `done`-th byte of a transfer at `rate` bytes a second that began at `start` is due.
inline std::chrono::steady_clock::time_point due_at(std::chrono::steady_clock::time_point start,
                                                    std::size_t done, std::size_t rate) {
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(done) / static_cast<double>(rate)));
}

// How the bytes of one accepted connection pass: as they are, over the socket.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Whether bytes are waiting that a read returns without the socket becoming readable.
  virtual bool pending() const { return false; }
  // Up to `size` bytes; 0 once the peer has closed, negative on an error.
  virtual ssize_t read(char* buffer, std::size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // False once the peer has gone.
  virtual bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 protected:
  int fd_;
};

// The server side of one connection, handed to the handler.
class Connection {
 public:
  Connection(Stream& stream, const std::atomic<bool>& stopping, std::mutex& mutex, std::condition_variable& wake)
      : stream_(stream), stopping_(stopping), mutex_(mutex), wake_(wake) {}

  // False once the peer has gone.
  bool send(std::string_view bytes) { return stream_.write(bytes); }

  // Sends `bytes` at `rate` bytes a second, in pieces of a tenth of a second (one byte at
  // a time below 10 bytes a second). False once the peer has gone or the server stops.
  bool send_paced(std::string_view bytes, std::size_t rate) {
    const std::size_t piece = std::max<std::size_t>(1, rate / 10);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < bytes.size(); sent += piece) {
      if (!wait_until_due(due_at(start, sent, rate), stopping_, mutex_, wake_)) return false;
      if (!send(bytes.substr(sent, piece))) return false;
    }
    return true;
  }

  // Answers nothing until the server stops or `limit` has passed.
  void hold(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, limit, [this] { return stopping_.load(); });
  }

 private:
  Stream& stream_;
  const std::atomic<bool>& stopping_;
  std::mutex& mutex_;
  std::condition_variable& wake_;
};

// A complete reply with a Content-Length; `reason` is what the server says, which need not
// be the registered phrase.
inline std::string http_reply(int status, std::string_view reason, std::string_view body,
                              std::string_view extra_headers = "") {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += extra_headers;
  reply += "Connection: close\r\n\r\n";
  reply += body;
  return reply;
}

// How the server takes a request.
struct ServerOptions {
  // SO_RCVBUF of each accepted socket, as a service may set it; 0 keeps the kernel's.
  int receive_buffer = 0;
  // The stream of each accepted socket (TLS, say); empty, or a null stream, for the plain one.
  // A null stream ends the connection unserved.
  std::function<std::unique_ptr<Stream>(int fd)> stream;
  // The pace the request (head and body) is read at, in bytes a second; 0 reads it as it comes.
  std::size_t read_rate = 0;
  // Reading stops for good once this many bytes of the request are in: the client's upload
  // stalls, and the handler is never called.
  std::optional<std::size_t> stall_after;
};

// A request read at `rate` bytes a second by a service that sets a small receive buffer on
// the connection and tunes nothing else. The client's kernel takes a whole upload of a few
// hundred KiB at once, as it does on a slow uplink, and only the peer's acknowledgements
// show the upload still moving. On loopback such a connection carries some 40 KiB a second
// at most, and the peer's kernel takes the first 64 KiB or so at once (the window the
// connection opened with), then acknowledges nothing until the reader has drained them: a
// test's rate stays well below that ceiling and its window outlasts that drain.
inline ServerOptions paced_upload(std::size_t rate) {
  ServerOptions options;
  options.receive_buffer = 4096;
  options.read_rate = rate;
  return options;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Connection&)>;

  explicit LoopbackServer(Handler handler, ServerOptions options = {})
      : handler_(std::move(handler)), options_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind or listen failed");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits up to 50 ms for `fd` to become readable; false when the server stops.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      const int ready = ::poll(&p, 1, 50);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void run() {
    // A TLS stream writes without MSG_NOSIGNAL: a write to a peer that has gone then fails
    // instead of ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (wait_readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      if (options_.receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
      {
        const std::unique_ptr<Stream> stream = options_.stream ? options_.stream(fd) : std::make_unique<Stream>(fd);
        if (stream) serve(fd, *stream);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  void serve(int fd, Stream& stream) {
    std::string data;
    char buffer[65536];
    const auto start = std::chrono::steady_clock::now();
    auto read_more = [&] {
      std::size_t want = sizeof buffer;
      if (options_.stall_after) {
        if (data.size() >= *options_.stall_after) {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [this] { return stopping_.load(); });
          return false;
        }
        want = std::min(want, *options_.stall_after - data.size());
      }
      if (options_.read_rate > 0) {
        want = std::min(want, std::max<std::size_t>(1, options_.read_rate / 20));
        if (!wait_until_due(due_at(start, data.size(), options_.read_rate), stopping_, mutex_, wake_))
          return false;
      }
      if (!stream.pending() && !wait_readable(fd)) return false;
      const ssize_t n = stream.read(buffer, want);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    RecordedRequest request;
    request.raw_head = data.substr(0, head_end + 4);
    parse_head(request);
    size_t body_length = 0;
    if (auto length = request.header("Content-Length"))
      body_length = std::strtoul(length->c_str(), nullptr, 10);
    while (data.size() < head_end + 4 + body_length) {
      if (!read_more()) break;
    }
    request.body = data.substr(head_end + 4, body_length);
    request.received = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request.index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    Connection connection(stream, stopping_, mutex_, wake_);
    handler_(request, connection);
  }

  static void parse_head(RecordedRequest& request) {
    std::string_view head = request.raw_head;
    size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const size_t first = request_line.find(' ');
    const size_t second = request_line.find(' ', first + 1);
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    head.remove_prefix(line_end + 2);
    while ((line_end = head.find("\r\n")) != 0 && line_end != std::string_view::npos) {
      const std::string_view line = head.substr(0, line_end);
      const size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head.remove_prefix(line_end + 2);
    }
  }

  Handler handler_;
  ServerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A loopback port that nobody listens on.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace halvoro::testing
