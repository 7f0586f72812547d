#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "net/http.hpp"

namespace halvoro::http {
namespace {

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

}  // namespace
}  // namespace halvoro::http
