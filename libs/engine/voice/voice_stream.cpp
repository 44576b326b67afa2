/*
 * Adapts a voice session's event channel to the reply-stream interface: next() awaits one event
 * and returns it as JSON, and an empty optional marks the end.
 */
#include "engine/voice/voice_stream.hpp"

#include "base/json/codec.hpp"

namespace tessarin::engine::voice {

namespace {

class VoiceStream final : public rpc::ReplyStream {
public:
  VoiceStream(std::shared_ptr<VoiceHub> hub, api::VoiceLease lease, rt::Receiver<api::VoiceEvent> events)
      : hub_(std::move(hub)), lease_(std::move(lease)), events_(std::move(events)) {}
  ~VoiceStream() override { hub_->stop_session(lease_, std::nullopt); }
  // Copying is ruled out because destroying either copy would stop the session the other still
  // serves.
  VoiceStream(const VoiceStream&) = delete;
  VoiceStream& operator=(const VoiceStream&) = delete;

  rt::Awaitable<rpc::StreamStep> next() override {
    // The end is remembered, so a further call answers at once without touching the closed
    // receiver.
    if (ended_) co_return std::optional<json::Value>{};
    auto event = co_await events_.recv();
    if (!event) {
      ended_ = true;
      co_return std::optional<json::Value>{};
    }
    co_return std::optional<json::Value>{json::to_value(*event)};
  }

private:
  std::shared_ptr<VoiceHub> hub_;
  api::VoiceLease lease_;
  rt::Receiver<api::VoiceEvent> events_;
  bool ended_ = false;
};

}  // namespace

rpc::ReplyStreamPtr make_voice_stream(std::shared_ptr<VoiceHub> hub, api::VoiceLease lease,
                                      rt::Receiver<api::VoiceEvent> events) {
  return std::make_unique<VoiceStream>(std::move(hub), std::move(lease), std::move(events));
}

}  // namespace tessarin::engine::voice
