// What a turn task writes into its chat (`TurnWriter`): the agent's
// messages, the context usage, the wait for the reply's end to be durable,
// the conversation a provider switch carries and the hand-over of a finished
// reply's tool payloads. Built where the runtime starts, from the chat the
// start opened; the task reaches the chat only through it, never the host's
// document. While held (`hold` to `release`) the chat counts it as a writer.
//
// One task at a time (the turn task's); movable, not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/tool_payload_sink.hpp"

namespace tessarin::engine::sessions {

class TurnWriter {
public:
  TurnWriter() = default;
  TurnWriter(std::shared_ptr<dochost::DocHost> host, std::shared_ptr<dochost::OpenChat> chat)
      : host_(std::move(host)), chat_(std::move(chat)) {}
  TurnWriter(TurnWriter&& other) noexcept
      : host_(std::move(other.host_)), chat_(std::move(other.chat_)), held_(std::exchange(other.held_, false)) {}
  TurnWriter& operator=(TurnWriter&& other) noexcept {
    if (this == &other) return *this;
    release();
    host_ = std::move(other.host_);
    chat_ = std::move(other.chat_);
    held_ = std::exchange(other.held_, false);
    return *this;
  }
  TurnWriter(const TurnWriter&) = delete;
  TurnWriter& operator=(const TurnWriter&) = delete;
  ~TurnWriter() { release(); }

  // The chat counts this writer from now until `release`.
  void hold() {
    if (chat_ && !held_) chat_->writer_count.fetch_add(1);
    held_ = chat_ != nullptr;
  }
  void release() {
    if (held_) chat_->writer_count.fetch_sub(1);
    held_ = false;
  }

  Result<doc::StreamingMessage> begin_message(std::string_view id, std::string_view device_id,
                                              std::int64_t created_at) {
    return chat_->doc->begin_message(id, device_id, created_at);
  }
  Result<void> finish_message(doc::StreamingMessage message, const std::vector<doc::MessagePart>& parts,
                              doc::MessageStatus status, const rt::Clock& clock) {
    return chat_->doc->finish_message(std::move(message), parts, status, clock);
  }
  Result<void> write_context_usage(std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> window) {
    return chat_->doc->write_context_usage(tokens, window);
  }
  // Resolves once what the turn wrote is stored.
  rt::Awaitable<Result<void>> durable() { return host_->durable(chat_); }
  // The prompt with the conversation a provider switch carries; none when
  // nothing is carried.
  std::optional<std::string> carried_context(doc::HarnessKind kind, std::string_view text, bool resuming) const;
  void reply_finished(dochost::ToolPayloadSink& sink, std::string_view message_id) const {
    sink.reply_finished(chat_, message_id);
  }

private:
  std::shared_ptr<dochost::DocHost> host_;
  std::shared_ptr<dochost::OpenChat> chat_;
  bool held_ = false;
};

}  // namespace tessarin::engine::sessions
