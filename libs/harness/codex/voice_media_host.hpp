// The connection to a running Codex voice host: one framed JSON request and
// one framed reply at a time over the child's standard input and output
// (4-byte big-endian length of 1 to 131072, then compact JSON), and the
// calls the realtime voice task makes on it (audio peaks, mute controls).
//
// Owned by the realtime voice task, or by the host-media start that made it;
// never used by two tasks at once. Dropping it cancels its lifetime token,
// which makes the host's reaper kill the process, then closes the pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/fs/unique_fd.hpp"
#include "base/json/value.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/codex/voice_reason.hpp"

namespace tessarin::harness::codex_voice {

inline constexpr std::size_t max_host_frame_bytes = 131072;

// A request framed for the host, or Overflow when its JSON is too long.
std::expected<std::string, VoiceReason> frame_host_request(const json::Value& request);
// The body length a reply header announces, or Overflow outside 1..131072.
std::expected<std::size_t, VoiceReason> host_frame_length(const unsigned char (&header)[4]);

struct AudioPeaks {
  std::uint16_t microphone = 0;
  std::uint16_t speaker = 0;
};

class VoiceHost {
public:
  VoiceHost(const rt::Executor& executor, fs::UniqueFd to_host, fs::UniqueFd from_host, rt::CancellationToken lifetime,
            const rt::Clock& clock, bool selection_supported);
  ~VoiceHost();
  VoiceHost(const VoiceHost&) = delete;
  VoiceHost& operator=(const VoiceHost&) = delete;

  // One request and its reply within `limit`: the reply object, or Protocol
  // (cancelled host, I/O error, end of stream, bad JSON, the limit), or
  // Overflow (a frame out of bounds either way).
  rt::Awaitable<std::expected<json::Value, VoiceReason>> exchange(json::Value request, std::chrono::seconds limit);
  // An exchange whose reply must be of type `expected`; a reply of any other
  // type cancels the host's lifetime (it is killed) and gives Protocol.
  rt::Awaitable<VoiceReason> call(json::Value request, std::string_view expected, std::chrono::seconds limit);
  rt::Awaitable<std::expected<AudioPeaks, VoiceReason>> inspect_audio();
  rt::Awaitable<VoiceReason> set_microphone_muted(bool muted);

  bool selection_supported() const { return selection_supported_; }
  const rt::CancellationToken& lifetime() const { return lifetime_; }

private:
  rt::Awaitable<std::expected<json::Value, VoiceReason>> exchange_unbounded(std::string frame);

  boost::asio::posix::stream_descriptor to_host_;
  boost::asio::posix::stream_descriptor from_host_;
  rt::CancellationToken lifetime_;
  const rt::Clock* clock_;
  bool selection_supported_ = false;
};

// A request object with "type" first, then the given members in order.
json::Value host_request(std::string_view type, json::Object members = {});

}  // namespace tessarin::harness::codex_voice
