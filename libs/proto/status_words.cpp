/*
 * Reduces rows, reports and settings to one state or sentence, mostly by a fixed order of
 * precedence. For chats, effective_status merges the session's status with the terminal program's
 * report; the staleness test and activity build on that, and activity_state lets staleness
 * override everything else. For checks, each one is boiled down to an upper-case word before
 * summarize_checks weighs them together. The functions keep no state, and the current time is
 * passed in where it matters.
 */
#include "proto/status_words.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace tessarin::proto {

namespace activity {

// The more pressing of the two sources wins: waiting, then working, then errored, then idle. A
// Working session whose program reports Blocked is AwaitingInput, and an Errored session whose
// program reports Working is Working. A report of Done has no branch of its own, so beside an Idle
// session it gives Idle.
SessionStatus effective_status(const SessionState& session) {
  if (!session.terminal_activity) return session.status;
  const auto program = session.terminal_activity->state;
  const auto status = session.status;
  if (program == TerminalProgramState::Blocked || status == SessionStatus::AwaitingInput)
    return SessionStatus::AwaitingInput;
  if (program == TerminalProgramState::Working || status == SessionStatus::Working) return SessionStatus::Working;
  if (program == TerminalProgramState::Error || status == SessionStatus::Errored) return SessionStatus::Errored;
  return SessionStatus::Idle;
}

// Only Working and AwaitingInput can go stale; an error stays however old its row is. The age
// comes from the session row, not from the terminal report's own time. An age of exactly 45,000 ms
// is still active, and a row stamped later than now has a negative age and is never stale.
bool is_stale_active(const SessionState& session, Timestamp now) {
  const auto status = effective_status(session);
  if (status != SessionStatus::Working && status != SessionStatus::AwaitingInput) return false;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - session.updated_at).count() > stale_after_ms;
}

SessionStatus status_at(const SessionState& session, Timestamp now) {
  return is_stale_active(session, now) ? SessionStatus::Idle : effective_status(session);
}

// A chat that has never been opened counts any message as unseen. Equal times count as seen.
bool has_unseen_messages(const ChatState& chat) {
  if (!chat.last_message_at) return false;
  if (!chat.last_seen_at) return true;
  return *chat.last_message_at > *chat.last_seen_at;
}

// Takes no account of age, so callers that need staleness go through activity_state. The session
// may be null, in which case only unseen messages matter. The order of the tests is the
// precedence: live states come first and show even when the chat has been seen, while the finished
// states below need something unseen.
ChatActivity activity(const ChatState& chat, const SessionState* session) {
  const bool unseen_messages = has_unseen_messages(chat);
  if (!session) return unseen_messages ? ChatActivity::Completed : ChatActivity::Idle;
  const auto& report = session->terminal_activity;
  const bool unseen_report = report && (!chat.last_seen_at || *chat.last_seen_at < report->updated_at);

  const auto effective = effective_status(*session);
  if (effective == SessionStatus::Working) return ChatActivity::Working;
  if (effective == SessionStatus::AwaitingInput) return ChatActivity::AwaitingInput;
  // Reads the session's own status, not the merged one, so an error known only from the terminal
  // report is left to the unseen_report branch, which compares the report's time instead of the
  // last message's.
  if (session->status == SessionStatus::Errored && unseen_messages) return ChatActivity::Errored;
  if (unseen_report) {
    if (report->state == TerminalProgramState::Done) return ChatActivity::Completed;
    if (report->state == TerminalProgramState::Error) return ChatActivity::Errored;
  }
  // After an interrupted turn, unseen messages alone don't mark the chat as Completed.
  if (unseen_messages)
    return session->last_turn_outcome == TurnOutcomeStatus::Interrupted ? ChatActivity::Idle : ChatActivity::Completed;
  return ChatActivity::Idle;
}

ChatActivity activity_state(const ChatState& chat, const SessionState* session, Timestamp now) {
  // A stale session hides unseen messages too: a Working row 60 seconds old gives Idle even if a
  // message arrived after the chat was last seen.
  if (session && is_stale_active(*session, now)) return ChatActivity::Idle;
  return activity(chat, session);
}

bool is_top_level(const ChatState& chat) {
  return !chat.parent_chat_id && !chat.id.starts_with("voice-orchestrator-");
}

}  // namespace activity

// A permanent entry holds whatever its timed entries say. A timed entry ends at its expiry, so one
// equal to now_ms no longer counts; with several entries for a name, one that is still running is
// enough.
bool ExemptionList::contains_at(std::string_view name, std::int64_t now_ms) const {
  if (std::ranges::find(permanent, name) != permanent.end()) return true;
  return std::ranges::any_of(timed, [&](const auto& entry) { return entry.first == name && entry.second > now_ms; });
}

namespace ci {

// The comparison is case-sensitive; summarize_checks passes words that result_word has already
// upper-cased.
bool is_failing_conclusion(std::string_view word) {
  static constexpr std::string_view failing[] = {"ERROR",     "FAILURE",         "TIMED_OUT",
                                                 "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE"};
  return std::ranges::find(failing, word) != std::end(failing);
}

namespace {
// An empty field is passed over like a missing one, so an empty conclusion with status
// "in_progress" gives "IN_PROGRESS". A check with no word at all gives an empty string, which
// summarize_checks treats as pending.
std::string result_word(const CheckResult& check) {
  for (const auto* field : {&check.conclusion, &check.state, &check.status}) {
    if (!*field || (*field)->empty()) continue;
    std::string word = **field;
    for (char& c : word)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return word;
  }
  return {};
}
}  // namespace

ChecksSummary summarize_checks(std::span<const CheckResult> checks) {
  // Needed before the all-of tests below, which hold for an empty list and would report Skipped.
  if (checks.empty()) return {0, ChecksState::NoChecks};
  std::vector<std::string> words;
  words.reserve(checks.size());
  for (const auto& check : checks) words.push_back(result_word(check));
  auto all = [&](auto pred) { return std::ranges::all_of(words, pred); };
  ChecksState state = ChecksState::Pending;
  // One failing word decides the result even while other checks are pending. Otherwise SUCCESS
  // with SKIPPED is Passed, SKIPPED with NEUTRAL is Skipped, and any unknown or empty word leaves
  // the whole set Pending.
  if (std::ranges::any_of(words, is_failing_conclusion)) {
    state = ChecksState::Failed;
  } else if (all([](const std::string& w) { return w == "SUCCESS" || w == "NEUTRAL" || w == "SKIPPED"; })) {
    state = all([](const std::string& w) { return w == "NEUTRAL" || w == "SKIPPED"; }) ? ChecksState::Skipped
                                                                                        : ChecksState::Passed;
  }
  return {checks.size(), state};
}

}  // namespace ci

namespace {

// Only the two preflight kinds use the reason's text; for the others it is ignored.
std::string skip_reason_text(const SkipReason& reason) {
  switch (reason.kind) {
    case SkipReasonKind::MissedAsleep: return "missed (the device was asleep)";
    case SkipReasonKind::MissedNotRunning: return "missed (Tessarin wasn't running)";
    case SkipReasonKind::QueueFull: return "the queue was full";
    case SkipReasonKind::HourlyLimit: return "hit the hourly run limit";
    case SkipReasonKind::PreviousRunGoing: return "the previous run was still going";
    case SkipReasonKind::QuietHours: return "quiet hours";
    case SkipReasonKind::Preflight: return "preflight: " + reason.text;
    case SkipReasonKind::PreflightFailed: return "preflight failed: " + reason.text;
    case SkipReasonKind::ProjectMissing: return "the project is missing on this device";
    case SkipReasonKind::AutomationOff: return "the automation was turned off";
  }
  return {};
}

}  // namespace

std::string run_status_label(const RunStatus& status) {
  switch (status.state) {
    case RunState::Queued: return "Queued";
    case RunState::Skipped:
      return "Skipped: " + (status.skip_reason ? skip_reason_text(*status.skip_reason) : std::string());
    case RunState::Running: return "Running";
    case RunState::AwaitingInput: return "Waiting for input";
    case RunState::Settled: {
      // The outcome is an index into this table, so the order of the words matters: 1 gives "Needs
      // you", and 5 or more falls back to "Finished".
      static constexpr std::string_view outcomes[] = {"Done", "Needs you", "Failed", "Nothing to do", "No report"};
      return std::string(status.outcome < std::size(outcomes) ? outcomes[status.outcome] : "Finished");
    }
    case RunState::Failed: return "Failed";
    case RunState::Cancelled: return "Cancelled";
    case RunState::TimedOut: return "Timed out";
  }
  return {};
}

// The general switch is tested first, so the refusing list counts only while agents is on. Devices
// are matched by id; the name serves only the message.
Result<void> MeshSettings::check_remote_start(std::string_view device_id, std::string_view device_name) const {
  if (!agents) return fail("Agents can't start work on your other devices: Mesh is off in Settings \u2192 Devices.");
  if (std::ranges::find(refusing, device_id) != refusing.end())
    return fail(std::string(device_name) +
                " doesn't take work from agents on other devices (Settings \u2192 Devices \u2192 Mesh).");
  return {};
}

// Only words the refusal and compares nothing with the limit. 5,767,168 bytes read as "5.5 MiB".
std::string page_too_large_message(std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / 1'048'576.0;
  return fmt::format("This page is {:.1f} MiB with its assets inlined; the limit is {} MiB. Use smaller images or "
                     "fewer libraries.",
                     mib, 4);
}

}  // namespace tessarin::proto
