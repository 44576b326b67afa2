/*
 * Exchanges JSON messages with the voice host over a pair of pipes, each message preceded by its
 * length. exchange adds a time limit and cancellation to exchange_unbounded, which writes one
 * frame and reads one; call and inspect_audio check the reply on top of that. Replies are matched
 * to requests by order alone, so exchanges must not overlap. The lifetime token is the shared end
 * signal: once it is cancelled, further exchanges are refused.
 */
#include "harness/codex/voice_media_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::harness::codex_voice {

namespace asio = boost::asio;

namespace {

using Reply = std::expected<json::Value, VoiceReason>;

}  // namespace

// Without members the result is just the type, as in {"type":"inspectAudio"}.
json::Value host_request(std::string_view type, json::Object members) {
  json::Object out;
  out.set("type", std::string(type));
  for (auto& member : members.entries) out.set(std::move(member.key), std::move(member.value));
  return json::Value(std::move(out));
}

// The frame is a four-byte length, highest byte first, followed by the body. The length counts the
// body alone: 300 bytes give the header 0, 0, 1, 44.
std::expected<std::string, VoiceReason> frame_host_request(const json::Value& request) {
  std::string body = json::write(request);
  if (body.empty() || body.size() > max_host_frame_bytes) return std::unexpected(VoiceReason::Overflow);
  std::string frame;
  frame.reserve(4 + body.size());
  // The size check has to come before this cast, which would otherwise cut off the high bits of an
  // oversized length.
  const auto n = static_cast<std::uint32_t>(body.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  frame += body;
  return frame;
}

// The reverse of the header written by frame_host_request: 0, 0, 1, 44 gives 300. Each byte is
// widened before its shift, as a high first byte would not fit a 32-bit int. Zero and oversized
// lengths are refused here, before a buffer of that size is allocated.
std::expected<std::size_t, VoiceReason> host_frame_length(const unsigned char (&header)[4]) {
  const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                        (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (n == 0 || n > max_host_frame_bytes) return std::unexpected(VoiceReason::Overflow);
  return n;
}

// Releasing the descriptors hands them to the streams, which close them from then on. The clock is
// kept as a pointer, so it must outlive this object.
VoiceHost::VoiceHost(const rt::Executor& executor, fs::UniqueFd to_host, fs::UniqueFd from_host,
                     rt::CancellationToken lifetime, const rt::Clock& clock, bool selection_supported)
    : to_host_(executor, to_host.release()),
      from_host_(executor, from_host.release()),
      lifetime_(std::move(lifetime)),
      clock_(&clock),
      selection_supported_(selection_supported) {}

// Cancelling comes first, so that whatever shares the token is told to end; a voice_host_reaper
// holding it then drops the process. Close errors are ignored because a destructor has nobody to
// report them to.
VoiceHost::~VoiceHost() {
  lifetime_.cancel();
  boost::system::error_code ignored;
  from_host_.close(ignored);
  to_host_.close(ignored);
}

// The frame is held by value because asio::buffer only points at it while the write is pending.
// as_tuple returns errors as values instead of throwing, and each one ends the exchange as
// Protocol.
rt::Awaitable<Reply> VoiceHost::exchange_unbounded(std::string frame) {
  auto [write_error, written] =
      co_await asio::async_write(to_host_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(VoiceReason::Protocol);
  unsigned char header[4];
  auto [header_error, header_read] =
      co_await asio::async_read(from_host_, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error) co_return std::unexpected(VoiceReason::Protocol);
  auto length = host_frame_length(header);
  if (!length) co_return std::unexpected(length.error());
  // The buffer has exactly the announced size, and async_read finishes only when it is full or the
  // read fails, so a short body is never parsed.
  std::string body(*length, '\0');
  auto [body_error, body_read] =
      co_await asio::async_read(from_host_, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_error) co_return std::unexpected(VoiceReason::Protocol);
  auto reply = json::parse(body);
  if (!reply) co_return std::unexpected(VoiceReason::Protocol);
  co_return std::move(*reply);
}

rt::Awaitable<Reply> VoiceHost::exchange(json::Value request, std::chrono::seconds limit) {
  if (lifetime_.is_cancelled()) co_return std::unexpected(VoiceReason::Protocol);
  auto frame = frame_host_request(request);
  if (!frame) co_return std::unexpected(frame.error());
  // The limit runs from before the write; the host's end cuts it short.
  auto op = exchange_unbounded(std::move(*frame));
  auto cancellable = rt::with_cancel(lifetime_, std::move(op));
  auto bounded = rt::with_timeout(*clock_, limit, std::move(cancellable));
  auto outcome = co_await std::move(bounded);
  // No outcome means that the limit ran out or the lifetime ended; callers see both as Protocol.
  if (!outcome) co_return std::unexpected(VoiceReason::Protocol);
  co_return std::move(*outcome);
}

// Returns None when the reply has the expected type, otherwise the reason for the failure.
rt::Awaitable<VoiceReason> VoiceHost::call(json::Value request, std::string_view expected, std::chrono::seconds limit) {
  auto op = exchange(std::move(request), limit);
  auto reply = co_await std::move(op);
  if (!reply) co_return reply.error();
  const auto* type = reply->find("type");
  if (type && type->is_string() && type->as_string() == expected) co_return VoiceReason::None;
  // A reply of the wrong type means that the two sides are out of step, so the whole connection is
  // given up and later exchanges fail at once.
  lifetime_.cancel();
  co_return VoiceReason::Protocol;
}

// Unlike in call, a malformed reply is only reported here and the lifetime goes on.
rt::Awaitable<std::expected<AudioPeaks, VoiceReason>> VoiceHost::inspect_audio() {
  auto op = exchange(host_request("inspectAudio"), std::chrono::seconds(5));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* type = reply->find("type");
  const auto* state = reply->find("state");
  if (!type || !type->is_string() || type->as_string() != "audioState" || !state || !state->is_object())
    co_return std::unexpected(VoiceReason::Protocol);
  // The range is checked before narrowing, since 65536 would otherwise turn into 0. A missing,
  // negative or fractional value gives nothing, and one bad peak fails the whole reading.
  const auto peak = [&](std::string_view key) -> std::optional<std::uint16_t> {
    const auto* v = state->find(key);
    if (!v || v->kind() != json::Kind::UInt || v->as_uint() > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v->as_uint());
  };
  auto microphone = peak("microphonePeak");
  auto speaker = peak("speakerPeak");
  if (!microphone || !speaker) co_return std::unexpected(VoiceReason::Protocol);
  co_return AudioPeaks{*microphone, *speaker};
}

// Both controls are sent each time, so changing the mute also sets speaker suppression to off.
rt::Awaitable<VoiceReason> VoiceHost::set_microphone_muted(bool muted) {
  json::Object controls;
  controls.set("microphoneMuted", muted);
  controls.set("speakerSuppressed", false);
  json::Object members;
  members.set("controls", json::Value(std::move(controls)));
  auto op = call(host_request("setAudioControls", std::move(members)), "audioControlsApplied", std::chrono::seconds(5));
  co_return co_await std::move(op);
}

}  // namespace tessarin::harness::codex_voice
