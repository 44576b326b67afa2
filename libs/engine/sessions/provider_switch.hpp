// A chat that changes agent provider between turns (Claude Code to Codex,
// say): the provider the transcript is on, the kind a new turn switches
// from, and the two traces the switch leaves in the chat document: the
// previous provider's own session in meta "providerSessions" (only until
// the first switch) and a system message with a `switch` part standing
// right before the user messages the new provider is about to answer.
//
// Pure functions over messages, and one writer over the chat document
// (`ProviderSwitchDoc`, whose document serialises its own writes). Nothing
// fails to the caller: a failed write is logged and the turn goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/sessions/links.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

// The provider a transcript is on as its newest marker tells it: walking
// from the newest message, a fork leaves it undetermined, a switch decides
// it (its `toHarness`, none when that names no kind).
struct TranscriptProvider {
  bool determined = false;
  std::optional<doc::HarnessKind> kind;
};
TranscriptProvider transcript_provider(const std::vector<doc::SessionMessageEntry>& messages);

// The kind a turn of `next` switches from, or none when it switches from
// nothing: the transcript's provider, else the chat's recorded provider
// session, else the kind of the chat's last run in this engine (agents
// that report no session of their own still count).
std::optional<doc::HarnessKind> switched_from(const std::vector<doc::SessionMessageEntry>& messages,
                                              const std::optional<ProviderSession>& recorded,
                                              std::optional<doc::HarnessKind> last_run_kind, doc::HarnessKind next);

// The kind's display name as the adapter registry lists it, else its wire name.
std::string provider_label(const std::vector<harness::HarnessInfo>& infos, doc::HarnessKind kind);

// The chat document as the switch reads and writes it.
class ProviderSwitchDoc {
public:
  virtual ~ProviderSwitchDoc() = default;
  virtual Result<std::vector<doc::SessionMessageEntry>> read_messages() const = 0;
  virtual bool provider_switched() const = 0;
  virtual Result<void> set_provider_session(std::string_view provider, const doc::ProviderSessionMark& mark) = 0;
  virtual Result<void> insert_switch_marker(std::size_t before_trailing, const doc::SessionMessageEntry& marker) = 0;
};

// A chat's `ChatDoc` as the switch writes it.
class ChatSwitchDoc final : public ProviderSwitchDoc {
public:
  explicit ChatSwitchDoc(doc::ChatDoc& doc) : doc_(doc) {}
  Result<std::vector<doc::SessionMessageEntry>> read_messages() const override { return doc_.read_messages(); }
  bool provider_switched() const override { return doc_.provider_switched(); }
  Result<void> set_provider_session(std::string_view provider, const doc::ProviderSessionMark& mark) override {
    return doc_.set_provider_session(provider, mark);
  }
  Result<void> insert_switch_marker(std::size_t before_trailing, const doc::SessionMessageEntry& marker) override {
    return doc_.insert_switch_marker(before_trailing, marker);
  }

private:
  doc::ChatDoc& doc_;
};

struct ProviderSwitch {
  std::string chat_id;
  doc::HarnessKind from = doc::HarnessKind::ClaudeCode;
  doc::HarnessKind to = doc::HarnessKind::ClaudeCode;
  std::string from_label;
  std::string to_label;
  // The chat's recorded provider session (`Sessions::provider_session`).
  std::optional<ProviderSession> recorded;
  std::int64_t now_ms = 0;
  std::string device_id;
};

// Leaves the switch's traces in the document: before the first switch the
// session of the provider left behind, then the marker (unless the
// transcript already stands on `to`, or holds no message). False when the
// marker was due and could not be written.
bool write_provider_switch(const ProviderSwitch& change, ProviderSwitchDoc& doc);

}  // namespace tessarin::engine::sessions
