// What the voice session uses of the rest of the engine: the registry's
// chat rows, the chat's agent session and its realtime link, and the voice
// chat's document. The engine's assembly implements it over the registry,
// the session table and the chat document host; tests implement it in
// memory.
//
// Implementations are safe from any task; the synchronous members do not
// wait for the network or the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/voice/voice_events.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "doc/records/run_request.hpp"
#include "engine/voice/realtime_link.hpp"

namespace tessarin::engine::voice {

// A chat's binding to an agent's own session.
struct HarnessBinding {
  std::string id;
  std::optional<std::string> cwd;
  std::optional<std::string> harness;
  friend bool operator==(const HarnessBinding&, const HarnessBinding&) = default;
};

// What the voice session reads of a registry chat row.
struct VoiceChatRow {
  std::string id;
  std::string device_id;
  bool archived = false;
  std::int64_t created_at_ms = 0;
  std::optional<doc::ChatConfig> config;
  std::optional<std::string> cwd;
  std::optional<HarnessBinding> binding;
  friend bool operator==(const VoiceChatRow&, const VoiceChatRow&) = default;
};

// The voice chat's document: its message ids and the promoted transcripts.
class VoiceChatDoc {
public:
  virtual ~VoiceChatDoc() = default;
  virtual Result<std::vector<std::string>> message_ids() = 0;
  // Appends a complete message with one text part "t0".
  virtual Result<void> append_text_message(const std::string& id, api::TranscriptRole role, const std::string& text,
                                           std::int64_t created_at_ms) = 0;
};

// A chat's agent session as its session-table entry shows it.
enum class SessionEntryState : std::uint8_t { None = 0, Working = 1, AwaitingInput = 2 };

class VoiceChats {
public:
  virtual ~VoiceChats() = default;

  virtual Result<std::vector<VoiceChatRow>> chat_rows() = 0;
  virtual Result<std::optional<VoiceChatRow>> chat_row(std::string_view chat_id) = 0;
  // Creates the row (this device, no space, the config), titles it and binds it.
  virtual Result<void> create_chat(const std::string& chat_id, const doc::ChatConfig& config,
                                   const std::optional<HarnessBinding>& binding) = 0;
  virtual Result<void> set_chat_config(std::string_view chat_id, const doc::ChatConfig& config) = 0;
  virtual void delete_chat_rows(std::string_view chat_id) = 0;
  virtual void forget_chat_doc(std::string_view chat_id) = 0;
  virtual void set_last_message(std::string_view chat_id, std::string_view text) = 0;

  virtual bool is_turn_running(std::string_view chat_id) = 0;
  virtual SessionEntryState session_entry_state(std::string_view chat_id) = 0;
  virtual rt::Awaitable<Result<void>> stop_chat_session(std::string chat_id) = 0;
  // Fires on every change of the session table; closed when the table goes.
  virtual rt::WatchReceiver<std::uint64_t> session_changes() = 0;

  virtual rt::Awaitable<Result<std::shared_ptr<VoiceChatDoc>>> open_chat(std::string chat_id) = 0;

  // Whether the Codex adapter is present and its program can be found.
  virtual rt::Awaitable<bool> codex_available() = 0;
  // The realtime link of the chat's live runtime, if it has one.
  virtual std::shared_ptr<RealtimeLink> current_link(std::string_view chat_id) = 0;
  // Starts (or resumes) the chat's agent session and gives its realtime link.
  virtual rt::Awaitable<std::expected<std::shared_ptr<RealtimeLink>, VoiceUnavailable>> start_realtime_session(
      std::string chat_id) = 0;
};

}  // namespace tessarin::engine::voice
