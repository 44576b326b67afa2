/*
 * Builds the realtime requests for the app server and reads its replies and notifications
 * strictly: where a required member is absent or has the wrong type, the result is a reason or no
 * event. check_availability asks for the account, then the configuration, then the voices, and
 * stops at the first refusal. No state is kept here between calls. The caller owns the generation
 * stamped on events and the audio counter, which translate_notification advances by reference.
 */
#include "harness/codex/realtime_voice.hpp"

#include "base/bytes/base64.hpp"
#include "base/json/members.hpp"

namespace tessarin::harness::codex_voice {

namespace {

using Voices = std::expected<std::vector<std::string>, VoiceReason>;

// The members are copied, not moved, because the elements of an initializer list are const.
json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object out;
  for (const auto& [k, v] : members) out.set(k, v);
  return json::Value(std::move(out));
}

// Client and context come by value so that the coroutine frame owns them across its suspensions.
rt::Awaitable<Voices> check_with_requests(JsonRpcClient client, RealtimeContext context) {
  // A missing provider is refused too, since an empty optional compares unequal to "openai". The
  // folder must be an absolute POSIX path; testing empty() first keeps front() off an empty
  // string.
  if (context.model_provider != "openai" || context.cwd.empty() || context.cwd.front() != '/')
    co_return std::unexpected(VoiceReason::ChatgptRequired);
  auto account_op = client.request("account/read", object({{"refreshToken", false}}));
  auto account = co_await std::move(account_op);
  // A failed request is Protocol, while an answer naming another kind of account is
  // ChatgptRequired, so the caller can tell them apart.
  if (!account) co_return std::unexpected(VoiceReason::Protocol);
  const auto* type = json::string_member(json::member(&*account, "account"), "type");
  if (!type || *type != "chatgpt") co_return std::unexpected(VoiceReason::ChatgptRequired);

  auto config_op = client.request("config/read", object({{"includeLayers", false}, {"cwd", context.cwd}}));
  auto config_reply = co_await std::move(config_op);
  if (!config_reply) co_return std::unexpected(VoiceReason::Protocol);
  const auto* config = json::member(&*config_reply, "config");
  // Unlike in the context check above, an absent provider passes here; only a different value
  // refuses.
  if (const auto* provider = json::string_member(config, "model_provider"); provider && *provider != "openai")
    co_return std::unexpected(VoiceReason::ChatgptRequired);
  // An object under this key refuses whatever it holds, even when empty; null passes.
  if (const auto* openai = json::member(json::member(config, "model_providers"), "openai"); openai && openai->is_object())
    co_return std::unexpected(VoiceReason::ChatgptRequired);
  // A key set to null counts as unset. Any other value refuses, even an empty string.
  for (auto key : {"experimental_realtime_ws_base_url", "experimental_realtime_webrtc_call_base_url",
                   "experimental_realtime_ws_model"})
    if (const auto* set = json::member(config, key); set && !set->is_null())
      co_return std::unexpected(VoiceReason::ChatgptRequired);

  auto voices_op = client.request("thread/realtime/listVoices", json::Value(json::Object{}));
  auto listed = co_await std::move(voices_op);
  // From here on the reason is Unsupported, both for a failed request and for a reply without a v1
  // array.
  if (!listed) co_return std::unexpected(VoiceReason::Unsupported);
  const auto* v1 = json::member(json::member(&*listed, "voices"), "v1");
  if (!v1 || !v1->is_array()) co_return std::unexpected(VoiceReason::Unsupported);
  // Items that are not strings are skipped, so an empty list can still be a success.
  std::vector<std::string> names;
  for (const auto& item : v1->as_array())
    if (item.is_string()) names.push_back(item.as_string());
  co_return names;
}

}  // namespace

// The lookup is called directly, not awaited, so it holds the task until it returns. The 15 s
// cover the three requests together: replies after 6, 6 and 4 s would run out of time.
rt::Awaitable<Voices> check_availability(const JsonRpcClient& client, const RealtimeContext& context,
                                         const rt::Clock& clock, std::function<std::optional<VoiceReason>()> lookup_host) {
  if (lookup_host)
    if (auto refused = lookup_host()) co_return std::unexpected(*refused);
  auto op = check_with_requests(client, context);
  auto bounded = rt::with_timeout(clock, std::chrono::seconds(15), std::move(op));
  auto checked = co_await std::move(bounded);
  // Two results are nested here: the outer one fails when the time runs out, the inner one is the
  // check's own voices or reason and is passed on unchanged.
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
  // Without a chosen voice the member is left out, not sent as null.
  if (voice) params.set("voice", *voice);
  return json::Value(std::move(params));
}

rt::Awaitable<VoiceReason> stop_realtime(const JsonRpcClient& client, std::string thread_id, const rt::Clock& clock) {
  auto op = client.request("thread/realtime/stop", object({{"threadId", std::move(thread_id)}}));
  auto bounded = rt::with_timeout(clock, std::chrono::seconds(2), std::move(op));
  auto stopped = co_await std::move(bounded);
  co_return stopped ? VoiceReason::None : VoiceReason::Protocol;
}

// A notification that fails a check is dropped without a trace and leaves audio_sequence as it
// was.
std::optional<VoiceEvent> translate_notification(std::string_view thread_id, std::string_view method,
                                                 const json::Value& params, std::uint64_t generation,
                                                 std::uint64_t& audio_sequence) {
  if (!params.is_object()) return std::nullopt;
  // This comes before the method tests, so that another thread's error or close cannot end this
  // session.
  const auto* thread = json::string_member(params, "threadId");
  if (!thread || *thread != thread_id) return std::nullopt;
  if (method == "thread/realtime/error") return Ended{generation, VoiceReason::Protocol};
  if (method == "thread/realtime/closed") return Ended{generation, VoiceReason::None};
  if (method == "thread/realtime/itemAdded") {
    const auto* item = params.find("item");
    const auto* type = json::string_member(item, "type");
    if (!type || (*type != "response.cancelled" && *type != "input_audio_buffer.speech_started")) return std::nullopt;
    // A missing item_id becomes an empty string, because the interruption still has to be
    // reported.
    return Interruption{json::string_member_copy(item, "item_id").value_or(std::string()), generation};
  }
  // A segment carries no generation, unlike the other events. The session id and item id identify
  // it instead, so both are required.
  if (method == "thread/realtime/item/completed") {
    const auto* item = params.find("item");
    if (!item || !item->is_object()) return std::nullopt;
    const auto* type = json::string_member(*item, "type");
    const auto* text = json::string_member(*item, "text");
    const auto* role = json::string_member(*item, "role");
    const auto* session = json::string_member(*item, "realtimeSessionId");
    const auto* id = json::string_member(*item, "id");
    if (!type || *type != "transcriptSegment") return std::nullopt;
    // The limit counts bytes, and a longer text is dropped whole, not cut.
    if (!text || text->size() > max_transcript_bytes) return std::nullopt;
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    if (!session || !id) return std::nullopt;
    return TranscriptSegment{*session, *id, *text, std::nullopt, *role == "assistant"};
  }
  if (method == "thread/realtime/outputAudio/delta") {
    const auto* audio = params.find("audio");
    if (!audio || !audio->is_object()) return std::nullopt;
    const auto* data = json::string_member(*audio, "data");
    const auto rate = json::uint_member(*audio, "sampleRate");
    const auto channels = json::uint_member(*audio, "numChannels");
    // This bounds the work before decoding. 16384 bytes need 5462 groups of four characters, which
    // makes 21848.
    if (!data || data->size() > max_audio_text_bytes) return std::nullopt;
    // These are the ranges of the 32-bit and 16-bit fields in OutputAudio. A rate of 48000 passes
    // here but fails the exact test below.
    if (!rate || *rate >= (1ull << 32) || !channels || *channels >= 65536) return std::nullopt;
    const auto bytes = bytes::base64_decode_canonical(*data);
    // The byte limit is still needed after the text limit: 21848 characters without padding decode
    // to 16386 bytes, two too many.
    if (!bytes || bytes->empty() || bytes->size() > max_audio_bytes || bytes->size() % 2 != 0) return std::nullopt;
    if (*rate != 24000 || *channels != 1) return std::nullopt;
    // The event keeps the received text; decoding only served to check it. With a counter starting
    // at 0 the first accepted chunk is number 1, and dropped chunks leave no gap.
    return OutputAudio{*data, json::string_member_copy(*audio, "itemId"), generation, ++audio_sequence, 24000, 1};
  }
  if (method == "thread/realtime/item/transcript/delta") {
    const auto* delta = json::string_member(params, "delta");
    if (!delta || delta->size() > max_transcript_bytes) return std::nullopt;
    return TranscriptDelta{*delta, json::string_member_copy(params, "itemId"), generation};
  }
  return std::nullopt;
}

}  // namespace tessarin::harness::codex_voice
