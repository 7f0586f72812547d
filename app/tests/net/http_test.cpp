#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/tls_server.hpp"
#include "net/http.hpp"

namespace halvoro::http {
namespace {

using namespace std::chrono_literals;

TEST(StatusText, RegisteredPhraseOrUnknown) {
  const struct {
    long status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {301, "301 Moved Permanently"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(BaseUrl, EnvironmentOverridesAndEmptyMeansDefault) {
  testing::ScopedEnv env;
  env.unset("HALVORO_OPENAI_BASE_URL");
  env.set("HALVORO_ELEVENLABS_BASE_URL", "");
  env.set("HALVORO_MODELS_BASE_URL", "http://127.0.0.1:8080/mirror//");
  EXPECT_EQ(base_url(Service::openai), "https://api.openai.com");
  EXPECT_EQ(base_url(Service::elevenlabs), "https://api.elevenlabs.io");
  EXPECT_EQ(base_url(Service::models), "http://127.0.0.1:8080/mirror");
  env.set("HALVORO_OPENAI_BASE_URL", "http://[::1]:9");
  EXPECT_EQ(base_url(Service::openai), "http://[::1]:9");
  env.unset("HALVORO_MODELS_BASE_URL");
  EXPECT_EQ(base_url(Service::models), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main");
}

TEST(RedirectAllowed, OnlyHttpAndNeverDownFromHttps) {
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://a/x", "https://b/y", true}, {"http://a/x", "https://b/y", true},
      {"http://a/x", "http://b/y", true},   {"HTTPS://a/x", "HTTPS://b/y", true},
      {"https://a/x", "http://b/y", false}, {"HTTPS://a/x", "Http://b/y", false},
      {"http://a/x", "ftp://b/y", false},   {"http://a/x", "file:///etc/passwd", false},
      {"http://a/x", "/relative", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST(Fetch, BlankHeaderValueIsSentEmpty) {
  testing::ScopedEnv env;
  testing::LoopbackServer server([](const testing::RecordedRequest&, testing::Connection& c) {
    c.send(testing::http_reply(204, "No Content", ""));
  });
  Request request;
  request.url = server.url() + "/h";
  request.headers = {{"xi-api-key", " "}};
  const auto reply = fetch(request);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 204);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("xi-api-key"), "");
}

// The body bound against a loopback server: a body up to the bound is read whole, a longer
// one fails with the bound's text, whether it is declared (Content-Length, the body never
// sent whole) or only received (a chunked reply without end).
TEST(Fetch, ReplyBodyIsBounded) {
  constexpr std::size_t kBound = 64 << 10;
  testing::ScopedEnv env;
  testing::LoopbackServer server([](const testing::RecordedRequest& r, testing::Connection& c) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const auto chunk = [](std::size_t n) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      return size + std::string(n, 'x') + "\r\n";
    };
    if (r.target == "/declared-at-bound") {
      c.send(testing::http_reply(200, "OK", std::string(kBound, 'x')));
    } else if (r.target == "/chunked-at-bound") {
      c.send(chunked_head + chunk(kBound / 2) + chunk(kBound / 2) + "0\r\n\r\n");
    } else if (r.target == "/declared-past-bound") {
      // Without the check the client would read these bytes and report the body cut short.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBound + 1) + "\r\n\r\nxxxx");
    } else if (r.target == "/endless") {
      // Until the client hangs up.
      if (c.send(chunked_head)) {
        while (c.send(chunk(16 << 10))) {
        }
      }
    }
  });
  const struct {
    const char* target;
    bool ok;
  } cases[] = {
      {"/declared-at-bound", true},
      {"/chunked-at-bound", true},
      {"/declared-past-bound", false},
      {"/endless", false},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = server.url() + c.target;
    request.max_body = kBound;
    request.timeout = 20s;
    const auto reply = fetch(request);
    if (c.ok) {
      ASSERT_TRUE(reply.ok()) << c.target << ": " << reply.error();
      EXPECT_EQ(reply->body, std::string(kBound, 'x')) << c.target;
    } else {
      ASSERT_FALSE(reply.ok()) << c.target;
      EXPECT_EQ(reply.error(), "odpověď služby je větší než 64 KiB") << c.target;
    }
  }
}

// Peers are verified: a server with a certificate of its own is trusted only through the
// request's authority file, never by the system's store.
TEST(Fetch, HttpsPeerIsTrustedOnlyThroughTheGivenAuthority) {
  testing::ScopedEnv env;
  const testing::TlsIdentity tls;
  testing::LoopbackServer server(
      [](const testing::RecordedRequest&, testing::Connection& c) { c.send(testing::http_reply(200, "OK", "tls")); },
      tls.serve());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Request request;
    request.url = "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/secure";
    request.ca_file = tls.ca_file();
    const auto reply = fetch(request);
    ASSERT_TRUE(reply.ok()) << request.url << ": " << reply.error();
    EXPECT_EQ(reply->body, "tls") << request.url;
  }
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secure";
  const auto refused = fetch(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("SSL certificate problem", 0), 0u) << refused.error();
  EXPECT_EQ(server.requests().size(), 2u);
}

// A fetch and how long it took, in seconds.
struct Timed {
  Result<Reply> reply;
  double seconds;
};

Timed timed_fetch(const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  Result<Reply> reply = fetch(request);
  return {std::move(reply), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

std::string too_slow(int seconds) {
  return "Operation too slow. Less than 1024 bytes/sec transferred the last " + std::to_string(seconds) +
         " seconds";
}

std::string https_url(const testing::LoopbackServer& server) {
  return "https://127.0.0.1:" + std::to_string(server.port());
}

// A service that reads an upload slowly but steadily through a small receive buffer of its
// own, a few windows long (see paced_upload for the pace and the window).
constexpr std::size_t kSteadyRate = 32 << 10;
constexpr auto kSteadyWindow = 3s;
constexpr std::size_t kSteadyUpload = 12 * kSteadyRate;

// The client's kernel takes the whole body at once, and from then on only the peer's
// acknowledgements show the upload moving, window after window, over HTTP and through TLS
// alike; the reply, two thirds of a window after the last byte, is read. Both run side by
// side.
TEST(Waits, SlowUploadThatKeepsMovingIsNotCut) {
  testing::ScopedEnv env;
  const testing::TlsIdentity tls;
  const auto answer = [](const testing::RecordedRequest&, testing::Connection& c) {
    c.hold(2s);
    c.send(testing::http_reply(200, "OK", "ok"));
  };
  testing::LoopbackServer plain(answer, testing::paced_upload(kSteadyRate));
  testing::LoopbackServer secure(answer, tls.serve(testing::paced_upload(kSteadyRate)));
  const testing::LoopbackServer* servers[] = {&plain, &secure};
  std::vector<Request> requests;
  std::vector<std::future<Timed>> running;
  for (const std::string& url : {plain.url(), https_url(secure)}) {
    Request request;
    request.method = Method::post;
    request.url = url + "/upload";
    request.ca_file = tls.ca_file();
    request.body = std::string(kSteadyUpload, 'w');
    request.timeout = kSteadyWindow;
    requests.push_back(request);
    running.push_back(std::async(std::launch::async, timed_fetch, request));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const Timed timed = running[i].get();
    const std::string& url = requests[i].url;
    if (!timed.reply.ok()) {
      ADD_FAILURE() << url << ": " << timed.reply.error() << " after " << timed.seconds << " s";
      continue;
    }
    EXPECT_EQ(timed.reply->body, "ok") << url;
    EXPECT_GE(timed.seconds, 0.9 * kSteadyUpload / kSteadyRate + 2) << url << ": the upload was paced";
    const auto taken = servers[i]->requests();
    ASSERT_EQ(taken.size(), 1u) << url;
    EXPECT_EQ(taken[0].body, requests[i].body) << url;
  }
}

// A service that takes the whole upload and never answers: the wait for the reply begins
// once the peer has the last byte, and fails about a window later with the usual text.
TEST(Waits, SilenceAfterTheWholeUploadFailsAWindowLater) {
  testing::ScopedEnv env;
  testing::LoopbackServer server([](const testing::RecordedRequest&, testing::Connection& c) { c.hold(60s); },
                                 testing::paced_upload(kSteadyRate));
  Request request;
  request.method = Method::post;
  request.url = server.url() + "/silent";
  request.body = std::string(kSteadyUpload, 's');
  request.timeout = kSteadyWindow;
  const Timed timed = timed_fetch(request);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(timed.reply.ok());
  EXPECT_EQ(timed.reply.error(), too_slow(3));
  const auto taken = server.requests();
  ASSERT_EQ(taken.size(), 1u) << "the upload was cut after " << timed.seconds << " s";
  EXPECT_EQ(taken[0].body, request.body);
  const double after_upload = std::chrono::duration<double>(ended - taken[0].received).count();
  EXPECT_GE(after_upload, 2.0);
  EXPECT_LT(after_upload, 8.0);
}

// Each wait with a one-second window: the connection (a TLS handshake nobody answers), an
// upload the server stops reading, a reply head that never comes and a body that stops.
// Each fails with the client's description, never before the window.
TEST(Waits, StallsFailAfterTheWindow) {
  testing::ScopedEnv env;
  const auto hold = [](const testing::RecordedRequest&, testing::Connection& c) { c.hold(30s); };
  testing::ServerOptions stalled_upload;
  stalled_upload.stall_after = 64 << 10;
  const struct {
    const char* name;
    testing::LoopbackServer::Handler handler;
    testing::ServerOptions options;
    bool https;
    std::size_t upload;
    std::string error;
  } cases[] = {
      {"handshake", hold, {}, true, 0, "SSL connection timeout"},
      {"upload", hold, stalled_upload, false, 8u << 20, too_slow(1)},
      {"head", hold, {}, false, 0, too_slow(1)},
      {"body",
       [](const testing::RecordedRequest&, testing::Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         c.hold(30s);
       },
       {}, false, 0, too_slow(1)},
  };
  for (const auto& c : cases) {
    testing::LoopbackServer server(c.handler, c.options);
    Request request;
    request.url = (c.https ? "https://127.0.0.1:" + std::to_string(server.port()) : server.url()) + "/wait";
    if (c.upload > 0) {
      request.method = Method::post;
      request.body = std::string(c.upload, 'u');
    }
    request.timeout = 1s;
    const Timed timed = timed_fetch(request);
    ASSERT_FALSE(timed.reply.ok()) << c.name;
    EXPECT_EQ(timed.reply.error(), c.error) << c.name;
    EXPECT_GE(timed.seconds, 1.0) << c.name;
    EXPECT_LT(timed.seconds, 15.0) << c.name;
  }
}

// The whole exchange is bounded even while the body keeps coming well above the rate.
TEST(Waits, ExchangeBoundCutsATransferThatKeepsMoving) {
  constexpr std::size_t kRate = 64 << 10;
  testing::ScopedEnv env;
  testing::LoopbackServer server([](const testing::RecordedRequest&, testing::Connection& c) {
    const std::string body(10 * kRate, 'b');
    if (c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"))
      c.send_paced(body, kRate);
  });
  Request request;
  request.url = server.url() + "/long";
  request.timeout = 1s;
  request.exchange_timeout = 2s;
  const Timed timed = timed_fetch(request);
  ASSERT_FALSE(timed.reply.ok());
  EXPECT_EQ(timed.reply.error().rfind("Operation timed out after ", 0), 0u) << timed.reply.error();
  EXPECT_NE(timed.reply.error().find(" out of " + std::to_string(10 * kRate) + " bytes received"), std::string::npos)
      << timed.reply.error();
  // libcurl takes the seconds and the microseconds of its times apart and truncates the
  // microseconds' difference to milliseconds, so the bound may come up to a millisecond early.
  EXPECT_GE(timed.seconds, 1.999);
  EXPECT_LT(timed.seconds, 8.0) << "cut before the body was through";
}

// The cloud rule as it ships: one byte a second in the reply head or in its body, and a
// peer that never answers (over HTTP, and over HTTPS with its handshake), all fail about
// 30 s after they start. They run side by side, so the suite waits the window once.
TEST(Waits, RequestRuleEndsStallsAfterThirtySeconds) {
  testing::ScopedEnv env;
  const std::string pad(200, 'p');
  std::vector<std::unique_ptr<testing::LoopbackServer>> servers;
  const auto serve = [&servers](testing::LoopbackServer::Handler handler) {
    servers.push_back(std::make_unique<testing::LoopbackServer>(std::move(handler)));
    return servers.back()->url();
  };
  const struct {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"head",
       serve([&pad](const testing::RecordedRequest&, testing::Connection& c) {
         c.send_paced("HTTP/1.1 200 OK\r\nX-Pad: " + pad + "\r\n\r\n", 1);
       }),
       too_slow(30)},
      {"body",
       serve([&pad](const testing::RecordedRequest&, testing::Connection& c) {
         if (c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pad.size()) + "\r\n\r\n"))
           c.send_paced(pad, 1);
       }),
       too_slow(30)},
      {"silent", serve([](const testing::RecordedRequest&, testing::Connection& c) { c.hold(120s); }), too_slow(30)},
      {"handshake",
       "https" + serve([](const testing::RecordedRequest&, testing::Connection& c) { c.hold(120s); }).substr(4),
       "SSL connection timeout"},
  };
  std::vector<std::future<Timed>> running;
  for (const auto& c : cases) {
    Request request;
    request.url = c.url + "/" + c.name;
    running.push_back(std::async(std::launch::async, timed_fetch, request));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const Timed timed = running[i].get();
    ASSERT_FALSE(timed.reply.ok()) << cases[i].name;
    EXPECT_EQ(timed.reply.error(), cases[i].error) << cases[i].name;
    EXPECT_GE(timed.seconds, 30.0) << cases[i].name;
    EXPECT_LT(timed.seconds, 90.0) << cases[i].name;
  }
}

}  // namespace
}  // namespace halvoro::http
