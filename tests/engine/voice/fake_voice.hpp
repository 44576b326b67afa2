// The voice session's surroundings in memory: registry rows, a session
// table, chat documents, and the agent side of a realtime link that a test
// scripts (voices on offer, the SDP answer, events it sends).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>

#include "base/runtime/task.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/voice/voice_chats.hpp"
#include "engine/voice/voice_methods.hpp"

namespace tessarin::engine::voice::testing {

// The voice methods' arms as the engine's method table holds them.
inline std::shared_ptr<const dispatch::MethodTable> voice_method_table(std::shared_ptr<VoiceHub> hub) {
  dispatch::MethodTableBuilder table;
  // A failed registration gives a null table, which a caller can tell from a usable one.
  if (!register_voice_methods(table, std::move(hub))) return nullptr;
  return std::move(table).freeze();
}

// Keeps messages in the order they were appended and does not look for repeated ids, so a test can
// see when its caller stores something twice.
struct FakeDoc final : VoiceChatDoc {
  struct Message {
    std::string id;
    api::TranscriptRole role;
    std::string text;
  };
  std::vector<Message> messages;
  Result<std::vector<std::string>> message_ids() override {
    std::vector<std::string> ids;
    for (const auto& m : messages) ids.push_back(m.id);
    return ids;
  }
  // The unnamed last argument is dropped, so tests cannot check it here.
  Result<void> append_text_message(const std::string& id, api::TranscriptRole role, const std::string& text,
                                   std::int64_t) override {
    messages.push_back({id, role, text});
    return {};
  }
};

// The agent side of one link: answers Start with `voices`, Negotiate with
// `answer` (or holds it when `hold_answer`), Stop at once.
struct FakeAgentSide {
  std::shared_ptr<RealtimeLink> link = std::make_shared<RealtimeLink>();
  std::optional<rt::Receiver<RealtimeCommand>> commands;
  std::vector<std::string> voices{"cove", "ember"};
  // While set, it answers each Start in place of the voices. It is copied and not cleared, so
  // later Starts are refused too.
  std::optional<VoiceUnavailable> start_refusal;
  std::string answer = "v=0\r\no=- answer\r\n";
  bool hold_answer = false;
  int stops = 0;
  std::vector<std::string> offers;
  // The parked reply of a held negotiation, for the test to send when it likes. There is room for
  // one: another held negotiation replaces it.
  std::optional<rt::OneshotSender<NegotiateReply>> held;

  // Makes one channel and splits it, with the sender going into the shared link and the receiver
  // staying here for serve().
  FakeAgentSide() {
    auto ch = rt::channel<RealtimeCommand>(realtime_command_capacity);
    link->commands = std::move(ch.sender);
    commands = std::move(ch.receiver);
  }

  // Nothing is answered until a test runs this coroutine. It uses the members of this object,
  // which must outlive it, and it returns once recv() yields no command.
  rt::Awaitable<void> serve() {
    for (;;) {
      auto command = co_await commands->recv();
      if (!command) co_return;
      if (auto* start = std::get_if<RealtimeStart>(&*command)) {
        if (start_refusal) start->reply.send(*start_refusal);
        else start->reply.send(voices);
      } else if (auto* negotiate = std::get_if<RealtimeNegotiate>(&*command)) {
        // Recorded before the hold is considered, so a test sees the offer even while its answer
        // is outstanding.
        offers.push_back(negotiate->offer);
        if (hold_answer) held = std::move(negotiate->reply);
        else negotiate->reply.send(answer);
      } else if (auto* stop = std::get_if<RealtimeStop>(&*command)) {
        // Counted before the reply goes out, so a caller that has its reply finds the stop already
        // included.
        ++stops;
        stop->reply.send(std::nullopt);
      }
    }
  }
};

// The maps are independent of each other: a row, its document and its last message are added and
// removed by separate calls, and tests may fill or inspect them directly.
struct FakeChats final : VoiceChats {
  std::string device_id = "dev-a";
  std::map<std::string, VoiceChatRow> rows;
  // Ids in creation order, which the map of rows would lose by sorting. Deleted ids stay here and
  // chat_rows skips them.
  std::vector<std::string> order;
  std::map<std::string, std::shared_ptr<FakeDoc>> docs;
  std::set<std::string> turns;
  std::vector<std::string> stopped;
  std::vector<std::string> deleted;
  std::map<std::string, std::string> last_message;
  // No method here sends on it. A test that changes `turns` has to announce the change itself.
  rt::WatchSender<std::uint64_t> changes{0};
  std::shared_ptr<FakeAgentSide> agent = std::make_shared<FakeAgentSide>();
  bool codex = true;
  std::shared_ptr<RealtimeLink> link_override;
  std::int64_t clock_ms = 1000;

  Result<std::vector<VoiceChatRow>> chat_rows() override {
    std::vector<VoiceChatRow> out;
    for (const auto& id : order)
      if (rows.contains(id)) out.push_back(rows.at(id));
    return out;
  }
  Result<std::optional<VoiceChatRow>> chat_row(std::string_view id) override {
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::optional<VoiceChatRow>{};
    return std::optional<VoiceChatRow>(it->second);
  }
  Result<void> create_chat(const std::string& id, const doc::ChatConfig& config,
                           const std::optional<HarnessBinding>& binding) override {
    // The clock is raised before use, so the first chat gets 1001 and the next 1002, and no two
    // chats share a creation time.
    rows[id] = VoiceChatRow{.id = id, .device_id = device_id, .created_at_ms = ++clock_ms, .config = config,
                            .binding = binding};
    order.push_back(id);
    return {};
  }
  Result<void> set_chat_config(std::string_view id, const doc::ChatConfig& config) override {
    // at() throws for an unknown id, so the chat must have been created first.
    rows.at(std::string(id)).config = config;
    return {};
  }
  void delete_chat_rows(std::string_view id) override {
    // The document stays until forget_chat_doc is called. The id is recorded even if there was no
    // row.
    rows.erase(std::string(id));
    deleted.emplace_back(id);
  }
  void forget_chat_doc(std::string_view id) override { docs.erase(std::string(id)); }
  void set_last_message(std::string_view id, std::string_view text) override {
    last_message[std::string(id)] = std::string(text);
  }
  bool is_turn_running(std::string_view id) override { return turns.contains(std::string(id)); }
  SessionEntryState session_entry_state(std::string_view id) override {
    return is_turn_running(id) ? SessionEntryState::Working : SessionEntryState::None;
  }
  rt::Awaitable<Result<void>> stop_chat_session(std::string id) override {
    // Only records the request. An id in `turns` still counts as running afterwards.
    stopped.push_back(std::move(id));
    co_return Result<void>{};
  }
  rt::WatchReceiver<std::uint64_t> session_changes() override { return changes.subscribe(); }
  rt::Awaitable<Result<std::shared_ptr<VoiceChatDoc>>> open_chat(std::string id) override {
    // Needs no row: the document is made on first opening, and later calls share it until it is
    // forgotten.
    auto& doc = docs[id];
    if (!doc) doc = std::make_shared<FakeDoc>();
    co_return std::shared_ptr<VoiceChatDoc>(doc);
  }
  rt::Awaitable<bool> codex_available() override { co_return codex; }
  std::shared_ptr<RealtimeLink> current_link(std::string_view) override { return nullptr; }
  rt::Awaitable<std::expected<std::shared_ptr<RealtimeLink>, VoiceUnavailable>> start_realtime_session(
      std::string) override {
    // The chat id is ignored, so each chat gets the same link, and the override wins when set.
    co_return link_override ? link_override : agent->link;
  }
};

}  // namespace tessarin::engine::voice::testing
