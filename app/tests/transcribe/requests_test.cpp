/*
 * Tests the three cloud requests (transcription, compose and speech) against a loopback HTTP
 * server, checking both what each call returns and the exact request the server recorded. The
 * CloudRequests fixture starts a server with a fixed reply and points both services' base-URL
 * variables at it. Each test then calls the request functions with keys from keys(), reads the
 * recorded request back through only_request() or the server's counters, and compares method,
 * target, headers and body. Multipart bodies are taken apart by split_form, using the boundary
 * announced in Content-Type.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "settings/config.hpp"
#include "transcribe/transcribe.hpp"

namespace halvoro {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::LoopbackServer;
using testing::RecordedRequest;

// Both services point at one loopback server that answers every request with `reply`.
class CloudRequests : public ::testing::Test {
 protected:
  // A new server replaces any earlier one, so loops that call serve on each pass count requests()
  // and connections() for that pass only. The moved reply is sent unchanged on every connection.
  void serve(std::string reply) {
    server_ = std::make_unique<LoopbackServer>(
        [reply = std::move(reply)](const RecordedRequest&, testing::Connection& c) { c.send(reply); });
    point_at(server_->url());
  }
  void point_at(const std::string& url) {
    env_.set("HALVORO_OPENAI_BASE_URL", url);
    env_.set("HALVORO_ELEVENLABS_BASE_URL", url);
  }
  // Fails the test, without stopping it, unless exactly one request arrived. It returns an empty
  // request when none arrived, so the caller's checks fail instead of reading past the end.
  RecordedRequest only_request() const {
    const auto requests = server_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }
  // Every field is non-empty; each test clears or replaces just the field its case is about.
  static Config keys() {
    Config config;
    config.openai_api_key = "sk-test";
    config.elevenlabs_api_key = "el-test";
    config.elevenlabs_voice_id = "voice42";
    return config;
  }

  testing::ScopedEnv env_;
  std::unique_ptr<LoopbackServer> server_;
};

// The RIFF and WAVE tags carry zero sizes. They are followed by 3000 bytes of i*7 cut to 8 bits (i
// = 37 gives 259, stored as 3), then a CRLF and a boundary-like line, so the file bytes must not
// be taken for a part delimiter.
std::vector<std::uint8_t> sample_wav() {
  std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (int i = 0; i < 3000; ++i) wav.push_back(static_cast<std::uint8_t>(i * 7));
  const std::string tricky = "\r\n--boundary\r\n\0";
  wav.insert(wav.end(), tricky.begin(), tricky.end());
  return wav;
}

// Header lines without their CRLF, and the bytes between the blank line and the CRLF before the
// next delimiter.
struct Part {
  std::vector<std::string> headers;
  std::string data;
};

// Splits a multipart/form-data body at its boundary (RFC 7578).
std::vector<Part> split_form(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  // The body must begin with the delimiter; anything else gives no parts, and the size checks
  // fail.
  size_t pos = body.find(delimiter);
  if (pos != 0) return parts;
  pos += delimiter.size();
  // Stops at the closing delimiter, the one followed by "--". For boundary B, "--B\r\nH:
  // v\r\n\r\nDATA\r\n--B--" yields one part with header "H: v" and data "DATA", and pos then lands
  // on the final "--".
  while (body.compare(pos, 2, "--") != 0) {
    pos += 2;  // CR LF after the delimiter
    const size_t head_end = body.find("\r\n\r\n", pos);
    const size_t next = body.find("\r\n" + delimiter, head_end);
    // A part without a header end or a following delimiter discards every part, rather than
    // returning a partial list.
    if (head_end == std::string::npos || next == std::string::npos) return {};
    Part part;
    for (size_t line = pos; line < head_end;) {
      const size_t end = body.find("\r\n", line);
      part.headers.push_back(body.substr(line, std::min(end, head_end) - line));
      line = std::min(end, head_end) + 2;
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(part);
    // Moves pass the CRLF and the delimiter, so pos sits on either "\r\n" (another part) or "--"
    // (the end).
    pos = next + 2 + delimiter.size();
  }
  return parts;
}

// Besides ASCII space and the escaped newline, the word is wrapped in U+00A0 and U+3000, and only
// "slovo" may remain. The extra "x" field is ignored.
TEST_F(CloudRequests, TranscriptionSendsTheFormAndTrimsTheTranscript) {
  // U+00A0 and U+3000 around the word are Unicode white space too.
  serve(http_reply(200, "OK", "{\"text\":\"  \xC2\xA0slovo\xE3\x80\x80\\n\",\"x\":1}"));
  const std::vector<std::uint8_t> wav = sample_wav();
  const auto transcript = transcribe_audio(wav, keys().openai_api_key);
  ASSERT_TRUE(transcript.ok()) << transcript.error();
  EXPECT_EQ(*transcript, "slovo");

  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/audio/transcriptions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  // No Expect header is sent, so the upload does not wait for a 100 Continue.
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  const std::string content_type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind with position 0 tests only for a prefix.
  ASSERT_EQ(content_type.rfind(prefix, 0), 0u) << content_type;

  const auto parts = split_form(request.body, content_type.substr(prefix.size()));
  ASSERT_EQ(parts.size(), 2u) << request.body;
  EXPECT_EQ(parts[0].headers, std::vector<std::string>{"Content-Disposition: form-data; name=\"model\""});
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_EQ(parts[1].headers,
            (std::vector<std::string>{"Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"",
                                      "Content-Type: audio/wav"}));
  EXPECT_EQ(parts[1].data, std::string(wav.begin(), wav.end()));
}

// The body must be compact, with keys in sorted order at every level ("content" before "role";
// "messages", "model", "temperature"). The quotes, newline and U+0001 in the input are escaped.
// The reply content is trimmed of newline, space and tab.
TEST_F(CloudRequests, ComposeSendsCompactSortedJson) {
  serve(http_reply(200, "OK", R"({"choices":[{"message":{"content":"\n Hotovo. \t"}}]})"));
  const auto text = compose_with_ai("ahoj \"světe\"\n\x01", "Jsi editor.", keys().openai_api_key);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Hotovo.");

  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(
      request.body,
      R"({"messages":[{"content":"Jsi editor.","role":"system"},)"
      R"({"content":"ahoj \"světe\"\n\u0001","role":"user"}],"model":"gpt-4o-mini","temperature":0.2})");
}

// The reply holds a NUL, high bytes and CRLF, and they must come back byte for byte. The key
// travels only in xi-api-key.
TEST_F(CloudRequests, SpeechSendsKeyHeaderAndReturnsTheBytes) {
  const std::string audio("ID3\x00\xFF\xFB\r\n", 8);
  serve(http_reply(200, "OK", audio, "Content-Type: audio/mpeg\r\n"));
  const auto bytes = synthesize_speech("Dobrý den", keys().elevenlabs_api_key, keys().elevenlabs_voice_id);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), audio);

  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/text-to-speech/voice42");
  EXPECT_EQ(request.header("xi-api-key"), "el-test");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"model_id":"eleven_multilingual_v2","text":"Dobrý den"})");
}

// The voice id is percent-encoded, so slashes, dots, spaces, ? = and # cannot leave the path
// segment; letters, digits and - _ ~ stay as they are. An empty id leaves a trailing slash. One
// server serves every case, so back() is the request of the current case.
TEST_F(CloudRequests, VoiceIdentifierStaysOnePathSegment) {
  serve(http_reply(200, "OK", ""));
  const struct {
    std::string voice;
    std::string target;
  } cases[] = {
      {"", "/v1/text-to-speech/"},
      {"../../v1/user", "/v1/text-to-speech/%2E%2E%2F%2E%2E%2Fv1%2Fuser"},
      {"a b?c=d#e", "/v1/text-to-speech/a%20b%3Fc%3Dd%23e"},
      {"Hlas-1_~", "/v1/text-to-speech/Hlas-1_~"},
  };
  for (const auto& c : cases) {
    Config config = keys();
    config.elevenlabs_voice_id = c.voice;
    const auto bytes = synthesize_speech("x", config.elevenlabs_api_key, config.elevenlabs_voice_id);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(server_->requests().back().target, c.target) << c.voice;
  }
}

// The message is the service name, the code and the standard reason phrase. 599 has no standard
// phrase, so it gets "<unknown status code>".
TEST_F(CloudRequests, UnsuccessfulStatusesBecomeTheRequestsMessage) {
  // The server's own reason phrase and body are not part of the message.
  const struct {
    int status;
    const char* expected_transcribe;
    const char* expected_compose;
    const char* expected_speech;
  } cases[] = {
      {401, "OpenAI transcribe 401 Unauthorized", "OpenAI compose 401 Unauthorized",
       "ElevenLabs 401 Unauthorized"},
      {404, "OpenAI transcribe 404 Not Found", "OpenAI compose 404 Not Found", "ElevenLabs 404 Not Found"},
      {429, "OpenAI transcribe 429 Too Many Requests", "OpenAI compose 429 Too Many Requests",
       "ElevenLabs 429 Too Many Requests"},
      {500, "OpenAI transcribe 500 Internal Server Error", "OpenAI compose 500 Internal Server Error",
       "ElevenLabs 500 Internal Server Error"},
      {599, "OpenAI transcribe 599 <unknown status code>", "OpenAI compose 599 <unknown status code>",
       "ElevenLabs 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    serve(http_reply(c.status, "Whatever", R"({"error":{"message":"secret detail"}})"));
    Config config = keys();
    config.openai_api_key = " ";  // a blank key is not empty: it is sent
    const auto transcript = transcribe_audio(sample_wav(), config.openai_api_key);
    const auto composed = compose_with_ai("text", "system", config.openai_api_key);
    const auto speech = synthesize_speech("text", config.elevenlabs_api_key, config.elevenlabs_voice_id);
    ASSERT_FALSE(transcript.ok());
    ASSERT_FALSE(composed.ok());
    ASSERT_FALSE(speech.ok());
    EXPECT_EQ(transcript.error(), c.expected_transcribe);
    EXPECT_EQ(composed.error(), c.expected_compose);
    EXPECT_EQ(speech.error(), c.expected_speech);
    // Each pass has a fresh server, and each of the three calls opens exactly one connection.
    EXPECT_EQ(server_->connections(), 3);
  }
}

// The OpenAI requests refuse before connecting, and so does the speech request, each with its own
// Czech message; only the transcription message also points to the settings.
TEST_F(CloudRequests, EmptyKeysFailAtOnceWithoutConnecting) {
  serve(http_reply(200, "OK", "{}"));
  Config config = keys();
  config.openai_api_key.clear();
  config.elevenlabs_api_key.clear();
  EXPECT_EQ(transcribe_audio(sample_wav(), config.openai_api_key).error(), "chybí OpenAI klíč (Nastavení)");
  EXPECT_EQ(compose_with_ai("a", "b", config.openai_api_key).error(), "chybí OpenAI klíč");
  EXPECT_EQ(synthesize_speech("a", config.elevenlabs_api_key, config.elevenlabs_voice_id).error(), "chybí ElevenLabs klíč");
  EXPECT_EQ(server_->connections(), 0);
}

// Keys holding CR LF, NUL, LF or DEL are refused by all three requests with no connection at all,
// and the speech error must not repeat the key. The four-argument string keeps its NUL.
TEST_F(CloudRequests, KeysWithControlCharactersAreRefusedBeforeSending) {
  serve(http_reply(200, "OK", "{}"));
  for (const std::string& key :
       std::vector<std::string>{"sk\r\nX-Injected: 1", std::string("sk\0x", 4), "sk\n", "sk\x7f"}) {
    Config config = keys();
    config.openai_api_key = key;
    config.elevenlabs_api_key = key;
    const auto transcript = transcribe_audio(sample_wav(), config.openai_api_key);
    const auto composed = compose_with_ai("a", "b", config.openai_api_key);
    const auto speech = synthesize_speech("a", config.elevenlabs_api_key, config.elevenlabs_voice_id);
    EXPECT_FALSE(transcript.ok());
    EXPECT_FALSE(composed.ok());
    ASSERT_FALSE(speech.ok());
    EXPECT_EQ(speech.error().find(key), std::string::npos) << "the key must not show in the message";
  }
  EXPECT_EQ(server_->connections(), 0);

  // A tab is not refused: the key is sent unchanged in the header.
  Config tab = keys();
  tab.elevenlabs_api_key = "el\ttab";
  ASSERT_TRUE(synthesize_speech("a", tab.elevenlabs_api_key, tab.elevenlabs_voice_id).ok());
  EXPECT_EQ(only_request().header("xi-api-key"), "el\ttab");
}

// A 200 reply that is not JSON is an error only for the two requests that read text from it.
TEST_F(CloudRequests, RepliesThatAreNotJsonAreErrorsForTheTextRequests) {
  serve(http_reply(200, "OK", "<html>busy</html>"));
  const auto transcript = transcribe_audio(sample_wav(), keys().openai_api_key);
  const auto composed = compose_with_ai("a", "b", keys().openai_api_key);
  ASSERT_FALSE(transcript.ok());
  ASSERT_FALSE(composed.ok());
  EXPECT_NE(transcript.error().find("parse error"), std::string::npos) << transcript.error();
  EXPECT_NE(composed.error().find("parse error"), std::string::npos) << composed.error();
  // Speech takes whatever bytes come back.
  EXPECT_TRUE(synthesize_speech("a", keys().elevenlabs_api_key, keys().elevenlabs_voice_id).ok());
}

// The body is exactly as large as allowed, so it passes the size bound and fails only on nesting
// depth.
TEST_F(CloudRequests, RepliesNestedPastTheDepthLimitAreNotJson) {
  // As large as a reply may be, all of it one level deeper than the last.
  serve(http_reply(200, "OK", std::string(kMaxTextReplyBytes, '[')));
  const auto transcript = transcribe_audio(sample_wav(), keys().openai_api_key);
  const auto composed = compose_with_ai("a", "b", keys().openai_api_key);
  ASSERT_FALSE(transcript.ok());
  ASSERT_FALSE(composed.ok());
  EXPECT_EQ(transcript.error(), "error decoding response body: recursion limit exceeded");
  EXPECT_EQ(composed.error(), "error decoding response body: recursion limit exceeded");
}

// Any reply without a string "text" yields an empty transcript rather than an error, and so does
// text that trims to nothing.
TEST_F(CloudRequests, TranscriptWithoutTextIsEmpty) {
  for (const char* body : {"{}", R"({"text":null})", R"({"text":5})", R"({"text":["a"]})", "[]", R"("text")",
                           R"({"text":" \n "})"}) {
    serve(http_reply(200, "OK", body));
    const auto transcript = transcribe_audio(sample_wav(), keys().openai_api_key);
    ASSERT_TRUE(transcript.ok()) << body << ": " << transcript.error();
    EXPECT_EQ(*transcript, "") << body;
  }
}

// When content is missing or not a string, the user's own text comes back instead, trimmed of the
// leading U+2003 and the trailing space and newline. An empty string is content and is returned as
// is. Only the first choice counts.
TEST_F(CloudRequests, RewriteWithoutContentGivesTheUsersTextTrimmed) {
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"{}", "můj text"},
      {R"({"choices":[]})", "můj text"},
      {R"({"choices":{}})", "můj text"},
      {R"({"choices":[{}]})", "můj text"},
      {R"({"choices":[{"message":null}]})", "můj text"},
      {R"({"choices":[{"message":{"content":null}}]})", "můj text"},
      {R"({"choices":[{"message":{"content":7}}]})", "můj text"},
      {"null", "můj text"},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":"první"}},{"message":{"content":"druhá"}}]})", "první"},
  };
  for (const auto& c : cases) {
    serve(http_reply(200, "OK", c.body));
    const auto text = compose_with_ai("\xE2\x80\x83 můj text \n", "system", keys().openai_api_key);
    ASSERT_TRUE(text.ok()) << c.body << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.body;
  }
}

TEST_F(CloudRequests, EmptySpeechBodyIsEmptyAudio) {
  serve(http_reply(200, "OK", ""));
  const auto bytes = synthesize_speech("a", keys().elevenlabs_api_key, keys().elevenlabs_voice_id);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_TRUE(bytes->empty());
}

// The handler keeps the connection for 30 s without replying. With a 1 s wait, each call ends with
// the client's low-speed message.
TEST_F(CloudRequests, ServerThatNeverAnswersFailsAfterTheWait) {
  server_ =
      std::make_unique<LoopbackServer>([](const RecordedRequest&, testing::Connection& c) { c.hold(30s); });
  point_at(server_->url());
  const std::string too_slow = "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds";
  EXPECT_EQ(transcribe_audio(sample_wav(), keys().openai_api_key, 1s).error(), too_slow);
  EXPECT_EQ(compose_with_ai("a", "b", keys().openai_api_key, 1s).error(), too_slow);
  EXPECT_EQ(synthesize_speech("a", keys().elevenlabs_api_key, keys().elevenlabs_voice_id, 1s).error(), too_slow);
}

// The time-out bounds each wait, not the exchange: a recording whose upload takes several
// times as long still arrives whole while the service keeps reading it (see paced_upload
// for the pace and the window).
TEST_F(CloudRequests, SlowUploadOfTheRecordingArrives) {
  // 32 << 10 is 32768. The recording grows to 12 * 32768 = 393216 bytes, padded with 0x5A.
  constexpr std::size_t kRate = 32 << 10;
  server_ = std::make_unique<LoopbackServer>(
      [](const RecordedRequest&, testing::Connection& c) { c.send(http_reply(200, "OK", R"({"text":"pomalu"})")); },
      testing::paced_upload(kRate));
  point_at(server_->url());
  std::vector<std::uint8_t> wav = sample_wav();
  wav.resize(12 * kRate, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  const auto transcript = transcribe_audio(wav, keys().openai_api_key, 3s);
  ASSERT_TRUE(transcript.ok()) << transcript.error();
  EXPECT_EQ(*transcript, "pomalu");
  // The exchange must take at least 10 s, well over the 3 s time-out, and still succeed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s) << "the upload was paced over several waits";
  // The whole recording has to appear in one unbroken run inside the recorded body.
  EXPECT_NE(only_request().body.find(std::string(wav.begin(), wav.end())), std::string::npos);
}

// The head promises 100 bytes but only 8 follow before the close, so both kinds of request fail,
// with the client's own wording.
TEST_F(CloudRequests, BodyCutShortIsTheClientsError) {
  serve("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"text\":");
  const auto transcript = transcribe_audio(sample_wav(), keys().openai_api_key);
  ASSERT_FALSE(transcript.ok());
  EXPECT_NE(transcript.error().find("transfer closed"), std::string::npos) << transcript.error();
  ASSERT_FALSE(synthesize_speech("a", keys().elevenlabs_api_key, keys().elevenlabs_voice_id).ok());
}

// Nothing listens on closed_port, so the connection is refused.
TEST_F(CloudRequests, RefusedConnectionKeepsTheClientsDescription) {
  point_at("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  const auto composed = compose_with_ai("a", "b", keys().openai_api_key);
  ASSERT_FALSE(composed.ok());
  EXPECT_NE(composed.error().find("Failed to connect"), std::string::npos) << composed.error();
}

// The 307 is reported like any other unsuccessful status. The single connection shows that the
// Location was not visited.
TEST_F(CloudRequests, RedirectsAreNotFollowedWithTheKey) {
  serve(http_reply(307, "Temporary Redirect", "", "Location: http://127.0.0.1:1/steal\r\n"));
  EXPECT_EQ(synthesize_speech("a", keys().elevenlabs_api_key, keys().elevenlabs_voice_id).error(), "ElevenLabs 307 Temporary Redirect");
  EXPECT_EQ(server_->connections(), 1);
}

// The bounds the requests set, shown by a declared length one byte past each: the
// request fails on the reply head with the bound's text, before any of the body.
TEST_F(CloudRequests, RepliesPastTheirBoundFailNamingIt) {
  // Only a head: Content-Length is one byte past the bound, and no body follows.
  const auto head = [](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  };
  serve(head(kMaxTextReplyBytes + 1));
  const auto transcript = transcribe_audio(sample_wav(), keys().openai_api_key);
  ASSERT_FALSE(transcript.ok());
  // The text requests share the 16 MiB bound; speech has its own 64 MiB bound.
  EXPECT_EQ(transcript.error(), "odpověď služby je větší než 16 MiB");
  const auto text = compose_with_ai("ahoj", "Jsi editor.", keys().openai_api_key);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "odpověď služby je větší než 16 MiB");

  serve(head(kMaxSpeechReplyBytes + 1));
  const auto audio = synthesize_speech("ahoj", keys().elevenlabs_api_key, "voice42");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "odpověď služby je větší než 64 MiB");
}

}  // namespace
}  // namespace halvoro
