// The realtime side of a chat's running agent session, as the voice session
// drives it: a queue of commands to the agent side, a broadcast of the
// events it produces, the flags the agent side keeps, and the guard that
// records which voice session owns the link.
//
// Shared by the agent side and the voice session; every member is safe from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/voice/voice_events.hpp"
#include "api/voice/voice_records.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"

namespace tessarin::engine::voice {

using api::VoiceUnavailable;

// What the agent side answers a start: the voices on offer, or why not.
using StartReply = std::variant<std::vector<std::string>, VoiceUnavailable>;
// What it answers a negotiation: the SDP answer, or why not.
using NegotiateReply = std::variant<std::string, VoiceUnavailable>;

struct RealtimeStart {
  rt::OneshotSender<StartReply> reply;
  bool skip_host_lookup = true;
};
struct RealtimeNegotiate {
  rt::OneshotSender<NegotiateReply> reply;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string offer;
  std::optional<std::string> voice;
};
struct RealtimeStop {
  rt::OneshotSender<std::optional<VoiceUnavailable>> reply;
};
using RealtimeCommand = std::variant<RealtimeStart, RealtimeNegotiate, RealtimeStop>;

// Records the voice session that owns a link; releasing with a generation
// cancels the recorded token only when that generation still owns it.
class LinkOwnership {
public:
  void claim(rt::CancellationToken token, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    generation_ = generation;
  }
  void release(std::uint64_t generation) {
    std::optional<rt::CancellationToken> token;
    {
      std::lock_guard lock(mu_);
      if (!token_ || generation_ != generation) return;
      token = std::move(token_);
      token_.reset();
    }
    token->cancel();
  }

private:
  std::mutex mu_;
  std::optional<rt::CancellationToken> token_;
  std::uint64_t generation_ = 0;
};

inline constexpr std::size_t realtime_command_capacity = 8;
inline constexpr std::size_t realtime_event_capacity = 256;

struct RealtimeLink {
  rt::Sender<RealtimeCommand> commands;
  rt::BroadcastSender<api::VoiceEvent> events{realtime_event_capacity};
  LinkOwnership ownership;
  std::atomic<bool> ended{false};
  std::atomic<std::uint32_t> cleanups{0};
};

}  // namespace tessarin::engine::voice
