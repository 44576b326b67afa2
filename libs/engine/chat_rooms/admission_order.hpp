// The sync admission's choices, as plain functions over plain records so
// that each rule can be checked on its own: which waiting chat is admitted
// first, which waiting chat a preemption is for, and which running chat it
// tears down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::engine::dochost {
struct ChatRowView;
}

namespace tessarin::engine::chat_rooms {

inline constexpr std::size_t admission_cap = 28;
inline constexpr std::size_t admissions_per_cycle = 4;
inline constexpr std::int64_t idle_teardown_ms = 10'000;
inline constexpr std::int64_t starving_after_ms = 30'000;
inline constexpr std::int64_t stale_after_ms = 300'000;
inline constexpr std::int64_t stale_caught_up_after_ms = 30'000;
inline constexpr std::int64_t starving_protection_ms = 30'000;

// Whether a document id of the docs store can name a chat (the store also
// keeps the registry's document and the chats' older snapshots).
bool is_chat_id(std::string_view id);

// Where a chat still in the older generation is synced from, by its row in
// the registry (`row` null: it has none).
enum class OlderChatPlace : std::uint8_t {
  Here,       // this device hosts it (or no row names another): seeded here
  Chat2,      // another device hosts it and the registry already says chat2
  Elsewhere,  // another device hosts it, in the older generation
};
OlderChatPlace older_chat_place(const dochost::ChatRowView* row, std::string_view device_id);

// A chat waiting for admission in this cycle.
struct Candidate {
  std::string chat_id;
  bool open = false;
  bool watched = false;
  std::uint64_t focus_seq = 0;
  std::uint64_t focus_served = 0;
  std::int64_t admitted_at_ms = 0;
  std::int64_t waiting_since_ms = 0;  // 0: the cycle's blocked-since stamp applies
  bool has_wake_job = false;
  std::int64_t wake_version = 0;  // of the wake job, when there is one
};

// Sorts the candidates, first admitted first. `attempt` is the admission
// counter: every fourth attempt (attempt % 4 == 0) puts unwatched chats
// first and ignores focus, so background work is never starved.
void sort_candidates(std::vector<Candidate>& candidates, std::uint64_t attempt, const std::string* preferred);

// The waiting chat a preemption is for, and whether it was chosen for
// having starved (its admission is then protected for a while).
struct Beneficiary {
  std::size_t index = 0;  // into the candidates
  bool starving = false;
};
std::optional<Beneficiary> choose_beneficiary(const std::vector<Candidate>& candidates, std::uint64_t attempt,
                                              std::int64_t now_ms, std::int64_t blocked_since_ms);

// A running chat a preemption may tear down.
struct Running {
  std::string chat_id;
  bool watched = false;
  bool third_channel = false;  // the queue view has a subscriber
  bool caught_up = false;
  bool has_outbox = false;
  std::uint64_t focus_seq = 0;
  std::int64_t admitted_at_ms = 0;
  std::int64_t protected_until_ms = 0;
};

struct PreemptionInput {
  std::vector<Running> running;
  bool at_capacity = false;
  std::int64_t now_ms = 0;
  // The focused candidate's focus sequence, when there is a focused one.
  std::optional<std::uint64_t> focused_candidate_seq;
  bool beneficiary_starving = false;
  // The largest focus sequence of every open chat.
  std::uint64_t most_recent_focus = 0;
  std::size_t active = 0;
};
// The index of the running chat to tear down, if one qualifies.
std::optional<std::size_t> choose_victim(const PreemptionInput& input);

}  // namespace tessarin::engine::chat_rooms
