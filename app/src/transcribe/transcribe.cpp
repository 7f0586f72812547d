/*
 * Builds and sends three blocking cloud requests: a multipart upload of a WAV file for a
 * transcript, a JSON chat request that rewrites text, and a JSON request that returns speech
 * audio. All three share exchange for status handling. The two JSON-reply calls also use
 * parse_reply, and member picks fields out of replies that may lack them.
 */
#include "transcribe/transcribe.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace halvoro {
namespace {

using nlohmann::json;

// Sends the request and gives the body of a successful reply; another status becomes the
// request's prefix followed by the status text.
Result<std::string> exchange(const http::Request& request, std::string_view prefix) {
  // A transport failure passes through TRY unchanged, without the prefix.
  http::Reply reply = TRY(http::fetch(request));
  if (!http::is_success(reply.status)) return fail(std::string(prefix) + http::status_text(reply.status));
  return std::move(reply.body);
}

Result<json> parse_reply(const std::string& body) {
  auto reply = parse_json(body);
  if (!reply) return fail("error decoding response body: " + reply.error());
  return reply;
}

// Compact, keys in ascending byte order (nlohmann's object is a sorted map), UTF-8 as it is.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

const json* member(const json* value, const char* key) {
  // A null or non-object input gives null, so lookups can be chained without checks between them.
  if (!value || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

http::Request json_post(std::string url, std::string body, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = http::Method::post;
  request.url = std::move(url);
  request.body = std::move(body);
  request.content_type = "application/json";
  request.timeout = timeout;
  // This bound is for JSON replies; the speech request raises it afterwards.
  request.max_body = kMaxTextReplyBytes;
  return request;
}

}  // namespace

Result<std::string> transcribe_audio(const audio::WavBuffer& wav, std::string_view openai_api_key,
                                     std::chrono::milliseconds timeout) {
  // A missing key fails before any request is built.
  if (openai_api_key.empty()) return fail("chybí OpenAI klíč (Nastavení)");

  http::Request request;
  request.method = http::Method::post;
  request.url = http::base_url(http::Service::openai) + "/v1/audio/transcriptions";
  request.headers.push_back({"Authorization", "Bearer " + std::string(openai_api_key)});
  request.form.push_back({"model", "whisper-1", "", ""});
  request.form.push_back({"file", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                          "audio.wav", "audio/wav"});
  request.timeout = timeout;
  request.max_body = kMaxTextReplyBytes;

  // The inner TRY returns a transport or status failure, and the outer one returns a body that
  // does not parse.
  const json reply = TRY(parse_reply(TRY(exchange(request, "OpenAI transcribe "))));
  const json* text = member(&reply, "text");
  // A reply without a string text field gives an empty transcript, not an error.
  if (!text || !text->is_string()) return std::string();
  return trim_unicode_whitespace(text->get_ref<const std::string&>());
}

Result<std::string> compose_with_ai(const std::string& raw, const std::string& system,
                                    std::string_view openai_api_key, std::chrono::milliseconds timeout) {
  if (openai_api_key.empty()) return fail("chybí OpenAI klíč");

  json messages = json::array();
  messages.push_back(json::object({{"content", system}, {"role", "system"}}));
  messages.push_back(json::object({{"content", raw}, {"role", "user"}}));
  // The key order in the sent body is fixed by compact's sorted output, not by insertion order.
  json body = json::object();
  body["messages"] = std::move(messages);
  body["model"] = "gpt-4o-mini";
  body["temperature"] = 0.2;

  http::Request request =
      json_post(http::base_url(http::Service::openai) + "/v1/chat/completions", compact(body), timeout);
  request.headers.push_back({"Authorization", "Bearer " + std::string(openai_api_key)});

  const json reply = TRY(parse_reply(TRY(exchange(request, "OpenAI compose "))));
  const json* choices = member(&reply, "choices");
  // An absent, non-array or empty choices list leaves first null, and the chained lookups carry
  // that null through to content.
  const json* first = choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
  const json* content = member(member(first, "message"), "content");
  // In that case the input comes back trimmed rather than as an error.
  if (!content || !content->is_string()) return trim_unicode_whitespace(raw);
  return trim_unicode_whitespace(content->get_ref<const std::string&>());
}

Result<std::vector<std::uint8_t>> synthesize_speech(const std::string& text, std::string_view elevenlabs_api_key,
                                                    std::string_view voice_id, std::chrono::milliseconds timeout) {
  if (elevenlabs_api_key.empty()) return fail("chybí ElevenLabs klíč");

  // One path segment whatever the identifier holds: a "/", "?" or ".." cannot reach
  // another endpoint of the service with the user's key.
  const std::string url = http::base_url(http::Service::elevenlabs) + "/v1/text-to-speech/" +
                          http::encode_path_segment(voice_id);
  json body = json::object();
  body["model_id"] = "eleven_multilingual_v2";
  body["text"] = text;

  http::Request request = json_post(url, compact(body), timeout);
  request.headers.push_back({"xi-api-key", std::string(elevenlabs_api_key)});
  // Replaces the text bound that json_post set, since this reply is audio.
  request.max_body = kMaxSpeechReplyBytes;

  const std::string audio = TRY(exchange(request, "ElevenLabs "));
  // The body bytes are copied unchanged into the byte vector.
  return std::vector<std::uint8_t>(audio.begin(), audio.end());
}

}  // namespace halvoro
