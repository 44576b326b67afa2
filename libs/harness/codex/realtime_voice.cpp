#include "harness/codex/realtime_voice.hpp"

#include "base/bytes/base64.hpp"
#include "base/json/members.hpp"

namespace tessarin::harness::codex_voice {

namespace {

using Voices = std::expected<std::vector<std::string>, VoiceReason>;

bool is_text(const json::Value* v) { return v && v->is_string(); }

json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object out;
  for (const auto& [k, v] : members) out.set(k, v);
  return json::Value(std::move(out));
}

rt::Awaitable<Voices> check_with_requests(JsonRpcClient client, RealtimeContext context) {
  if (context.model_provider != "openai" || context.cwd.empty() || context.cwd.front() != '/')
    co_return std::unexpected(VoiceReason::ChatgptRequired);
  auto account_op = client.request("account/read", object({{"refreshToken", false}}));
  auto account = co_await std::move(account_op);
  if (!account) co_return std::unexpected(VoiceReason::Protocol);
  const auto* type = json::member(json::member(&*account, "account"), "type");
  if (!is_text(type) || type->as_string() != "chatgpt") co_return std::unexpected(VoiceReason::ChatgptRequired);

  auto config_op = client.request("config/read", object({{"includeLayers", false}, {"cwd", context.cwd}}));
  auto config_reply = co_await std::move(config_op);
  if (!config_reply) co_return std::unexpected(VoiceReason::Protocol);
  const auto* config = json::member(&*config_reply, "config");
  if (const auto* provider = json::member(config, "model_provider"); is_text(provider) && provider->as_string() != "openai")
    co_return std::unexpected(VoiceReason::ChatgptRequired);
  if (const auto* openai = json::member(json::member(config, "model_providers"), "openai"); openai && openai->is_object())
    co_return std::unexpected(VoiceReason::ChatgptRequired);
  for (auto key : {"experimental_realtime_ws_base_url", "experimental_realtime_webrtc_call_base_url",
                   "experimental_realtime_ws_model"})
    if (const auto* set = json::member(config, key); set && !set->is_null())
      co_return std::unexpected(VoiceReason::ChatgptRequired);

  auto voices_op = client.request("thread/realtime/listVoices", json::Value(json::Object{}));
  auto listed = co_await std::move(voices_op);
  if (!listed) co_return std::unexpected(VoiceReason::Unsupported);
  const auto* v1 = json::member(json::member(&*listed, "voices"), "v1");
  if (!v1 || !v1->is_array()) co_return std::unexpected(VoiceReason::Unsupported);
  std::vector<std::string> names;
  for (const auto& item : v1->as_array())
    if (item.is_string()) names.push_back(item.as_string());
  co_return names;
}

}  // namespace

rt::Awaitable<Voices> check_availability(const JsonRpcClient& client, const RealtimeContext& context,
                                         const rt::Clock& clock, std::function<std::optional<VoiceReason>()> lookup_host) {
  if (lookup_host)
    if (auto refused = lookup_host()) co_return std::unexpected(*refused);
  auto op = check_with_requests(client, context);
  auto bounded = rt::with_timeout(clock, std::chrono::seconds(15), std::move(op));
  auto checked = co_await std::move(bounded);
  if (!checked) co_return std::unexpected(VoiceReason::Protocol);
  co_return std::move(*checked);
}

json::Value start_params(std::string_view thread_id, std::string_view offer, std::string_view realtime_session_id,
                         const std::optional<std::string>& voice) {
  json::Object params;
  params.set("threadId", std::string(thread_id));
  params.set("transport", object({{"type", "webrtc"}, {"sdp", std::string(offer)}}));
  params.set("version", "v3");
  params.set("outputModality", "audio");
  params.set("realtimeSessionId", std::string(realtime_session_id));
  params.set("clientManagedHandoffs", false);
  params.set("includeStartupContext", true);
  params.set("realtimeStartInstructions", std::string(voice_instructions));
  json::Array items;
  items.push_back(object({{"role", "developer"}, {"text", std::string(voice_instructions)}}));
  params.set("initialItems", json::Value(std::move(items)));
  if (voice) params.set("voice", *voice);
  return json::Value(std::move(params));
}

rt::Awaitable<VoiceReason> stop_realtime(const JsonRpcClient& client, std::string thread_id, const rt::Clock& clock) {
  auto op = client.request("thread/realtime/stop", object({{"threadId", std::move(thread_id)}}));
  auto bounded = rt::with_timeout(clock, std::chrono::seconds(2), std::move(op));
  auto stopped = co_await std::move(bounded);
  co_return stopped ? VoiceReason::None : VoiceReason::Protocol;
}

std::optional<VoiceEvent> translate_notification(std::string_view thread_id, std::string_view method,
                                                 const json::Value& params, std::uint64_t generation,
                                                 std::uint64_t& audio_sequence) {
  if (!params.is_object()) return std::nullopt;
  const auto* thread = params.find("threadId");
  if (!is_text(thread) || thread->as_string() != thread_id) return std::nullopt;
  if (method == "thread/realtime/error") return Ended{generation, VoiceReason::Protocol};
  if (method == "thread/realtime/closed") return Ended{generation, VoiceReason::None};
  if (method == "thread/realtime/itemAdded") {
    const auto* item = params.find("item");
    const auto* type = json::member(item, "type");
    if (!is_text(type) ||
        (type->as_string() != "response.cancelled" && type->as_string() != "input_audio_buffer.speech_started"))
      return std::nullopt;
    const auto* id = json::member(item, "item_id");
    return Interruption{is_text(id) ? id->as_string() : std::string(), generation};
  }
  if (method == "thread/realtime/item/completed") {
    const auto* item = params.find("item");
    if (!item || !item->is_object()) return std::nullopt;
    const auto* type = item->find("type");
    const auto* text = item->find("text");
    const auto* role = item->find("role");
    const auto* session = item->find("realtimeSessionId");
    const auto* id = item->find("id");
    if (!is_text(type) || type->as_string() != "transcriptSegment") return std::nullopt;
    if (!is_text(text) || text->as_string().size() > max_transcript_bytes) return std::nullopt;
    if (!is_text(role) || (role->as_string() != "user" && role->as_string() != "assistant")) return std::nullopt;
    if (!is_text(session) || !is_text(id)) return std::nullopt;
    return TranscriptSegment{session->as_string(), id->as_string(), text->as_string(), std::nullopt,
                             role->as_string() == "assistant"};
  }
  if (method == "thread/realtime/outputAudio/delta") {
    const auto* audio = params.find("audio");
    if (!audio || !audio->is_object()) return std::nullopt;
    const auto* data = audio->find("data");
    const auto rate = json::uint_member(*audio, "sampleRate");
    const auto channels = json::uint_member(*audio, "numChannels");
    if (!is_text(data) || data->as_string().size() > max_audio_text_bytes) return std::nullopt;
    if (!rate || *rate >= (1ull << 32) || !channels || *channels >= 65536) return std::nullopt;
    const auto bytes = bytes::base64_decode_canonical(data->as_string());
    if (!bytes || bytes->empty() || bytes->size() > max_audio_bytes || bytes->size() % 2 != 0) return std::nullopt;
    if (*rate != 24000 || *channels != 1) return std::nullopt;
    const auto* item_id = audio->find("itemId");
    return OutputAudio{data->as_string(), is_text(item_id) ? std::optional(item_id->as_string()) : std::nullopt,
                       generation, ++audio_sequence, 24000, 1};
  }
  if (method == "thread/realtime/item/transcript/delta") {
    const auto* delta = params.find("delta");
    if (!is_text(delta) || delta->as_string().size() > max_transcript_bytes) return std::nullopt;
    const auto* item_id = params.find("itemId");
    return TranscriptDelta{delta->as_string(), is_text(item_id) ? std::optional(item_id->as_string()) : std::nullopt,
                           generation};
  }
  return std::nullopt;
}

}  // namespace tessarin::harness::codex_voice
