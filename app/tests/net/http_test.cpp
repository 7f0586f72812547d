#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/loopback_server.hpp"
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

}  // namespace
}  // namespace halvoro::http
