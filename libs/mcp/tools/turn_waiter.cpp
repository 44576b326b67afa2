/*
 * Waits for another chat's turn in two phases under a single deadline and builds the JSON object
 * that describes it. await_turn first runs follow_sessions, which feeds each WatchSessions
 * snapshot to a TurnWatch until observe decides an outcome. It then opens the transcript and
 * collects the assistant messages whose ids were not known before. The last row from the first
 * phase and the replies from the second are merged into the result. Running out of time is an
 * outcome in that object, while failing to open a stream is returned as an error.
 */
#include <fmt/format.h>

#include "mcp/tools/turn_waiter.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/errors.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/transcript/render.hpp"
#include "mcp/transcript/transcript_frames.hpp"

namespace tessarin::mcp {

constexpr std::string_view log_target = "tessarin_mcp::tools";

namespace {

using registry::ChatActivity;
using registry::ProgramState;

enum class RowKind { Idle, Busy, AwaitingInput, Errored };

// With terminal activity, its report and the row's status are weighed together, and the order of
// the tests sets the priority: question, then busy, then error. A Blocked report with status
// Working is AwaitingInput; a Working report with status Errored is Busy. Without terminal
// activity the status alone decides.
RowKind classify(const api::SessionEntry& row) {
  if (row.terminal_activity) {
    const ProgramState state = row.terminal_activity->report.state;
    if (state == ProgramState::Blocked || row.status == ChatActivity::AwaitingInput) return RowKind::AwaitingInput;
    if (state == ProgramState::Working || row.status == ChatActivity::Working) return RowKind::Busy;
    if (state == ProgramState::Error || row.status == ChatActivity::Errored) return RowKind::Errored;
    return RowKind::Idle;
  }
  switch (row.status) {
    case ChatActivity::Working: return RowKind::Busy;
    case ChatActivity::AwaitingInput: return RowKind::AwaitingInput;
    case ChatActivity::Errored: return RowKind::Errored;
    case ChatActivity::Idle: break;
  }
  return RowKind::Idle;
}

std::int64_t updated_ms(const api::SessionEntry& row) { return registry::registry_ms(row.updated_at); }

// Leaves the outcome's status out; observe compares that itself before calling this.
bool same_outcome_moment(const doc::NativeTurnOutcome& a, const doc::NativeTurnOutcome& b) {
  return a.finished_at == b.finished_at && a.limit == b.limit;
}

std::string_view outcome_text(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed: return "completed";
    case TurnOutcome::AwaitingInput: return "awaitingInput";
    case TurnOutcome::Errored: return "errored";
    case TurnOutcome::Interrupted: return "interrupted";
    case TurnOutcome::TimedOut: return "timedOut";
  }
  return "timedOut";
}

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::to_value(*value) : json::Value();
}

// `replies` points into `rendered`. Moving the struct keeps the vector's elements in place, so the
// pointers stay good, but a copy would still point into the original, and `rendered` must not grow
// or shrink once they are taken.
struct Replies {
  std::vector<TranscriptMessage> rendered;
  std::vector<const TranscriptMessage*> replies;
  bool finished = false;  // some reply is no longer streaming
};

// Works on rendered messages, so a continuation folded into a known message carries that message's
// id and is not a new reply.
Replies replies_of(const Transcript& transcript, const std::vector<std::string>& known) {
  Replies out;
  out.rendered = render_messages(transcript, false, true);
  for (const auto& message : out.rendered) {
    if (message.role != doc::MessageRole::Assistant) continue;
    if (std::ranges::find(known, message.id) != known.end()) continue;
    out.replies.push_back(&message);
    // A message without a status counts as finished too, since an empty optional differs from
    // Streaming. One finished reply is enough, even if another still streams.
    if (message.status != doc::MessageStatus::Streaming) out.finished = true;
  }
  return out;
}

struct Followed {
  TurnOutcome outcome = TurnOutcome::TimedOut;
  std::optional<api::SessionEntry> final_row;
};

// Phase one: the session rows until they decide, or the deadline.
rt::Awaitable<Result<Followed>> follow_sessions(EngineLink& link, const TurnWait& wait, rt::Instant deadline) {
  const rt::Clock& clock = link.clock();
  // Declared outside both loops so that what it has learned, above all that the chat was seen
  // busy, survives a reopened stream.
  TurnWatch watch(wait.base_row, wait.expect_turn);
  for (;;) {
    if (clock.now() >= deadline) co_return Followed{TurnOutcome::TimedOut, watch.last_row()};
    auto opened = co_await link.stream(api::Method::WatchSessions, json::Object{});
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<rpc::CallStream> stream = std::move(*opened);
    for (;;) {
      // Clamped because the deadline may pass between the check above and this line, which would
      // give a negative timeout.
      const auto left = std::max(deadline - clock.now(), rt::Duration::zero());
      auto step = co_await rt::with_timeout(clock, left, stream->next());
      if (!step) co_return Followed{TurnOutcome::TimedOut, watch.last_row()};
      // A stream error and a normal end are treated alike: leave the inner loop, then close, pause
      // and reopen.
      if (!*step || !**step) break;
      auto rows = json::read<std::vector<api::SessionEntry>>(***step);
      if (!rows) {
        LOG_WARN(log_target, "WatchSessions: unexpected item", {"error", rows.error().chain_text()});
        continue;
      }
      const auto row = pick_session_row(*rows, wait.chat);
      if (auto outcome = watch.observe(row, at_ms(clock.wall_ms()))) co_return Followed{*outcome, watch.last_row()};
    }
    // Closed before the pause, so the old stream is gone when the next one opens.
    stream.reset();
    co_await rt::sleep(clock, sessions_reopen_pause);
  }
}

}  // namespace

// The cap is applied before the conversion to seconds, so a huge value can't overflow it: 7200
// becomes 3600. Zero stays zero, and follow_sessions then times out before opening a stream.
std::chrono::seconds wait_limit(std::optional<std::uint64_t> timeout_secs) {
  return std::chrono::seconds(timeout_secs ? std::min<std::uint64_t>(*timeout_secs, 3600) : 600);
}

std::optional<TurnOutcome> TurnWatch::observe(const std::optional<api::SessionEntry>& row, Timestamp now) {
  if (!row) {
    // Right after a send the row may not be there yet, so the wait goes on. Without a send, a
    // missing row means there is nothing to wait for, and the final row is cleared.
    if (expect_turn_) return std::nullopt;
    last_.reset();
    return TurnOutcome::Completed;
  }
  // Tells a row that moved on since the send from one that still shows the earlier state. Without
  // it, a question or error already present in the base row would end the wait at once.
  const bool changed = !base_ || updated_ms(*row) > updated_ms(*base_) ||
                       row->last_completed_turn != base_->last_completed_turn ||
                       row->last_turn_outcome != base_->last_turn_outcome;
  // A row that claims activity but is stale decides nothing and doesn't count as having been busy;
  // it is only remembered as the last row.
  if (proto::activity::is_stale_active(session_state(*row), now)) {
    last_ = row;
    return std::nullopt;
  }
  auto finish = [&](TurnOutcome outcome) {
    last_ = row;
    return std::optional(outcome);
  };
  auto keep = [&] {
    last_ = row;
    return std::optional<TurnOutcome>();
  };
  switch (classify(*row)) {
    case RowKind::Busy:
      // After a send, only the row's own Working status proves the turn began; a row that is busy
      // just by its terminal report keeps the wait going without setting the flag.
      if (row->status == ChatActivity::Working || !expect_turn_) seen_busy_ = true;
      return keep();
    case RowKind::AwaitingInput:
      return changed || seen_busy_ ? finish(TurnOutcome::AwaitingInput) : keep();
    case RowKind::Errored:
      return changed || seen_busy_ ? finish(TurnOutcome::Errored) : keep();
    case RowKind::Idle:
      break;
  }
  const auto& outcome = row->last_turn_outcome;
  if (outcome && outcome->status == doc::TurnOutcomeStatus::Interrupted) {
    const auto& before = base_ ? base_->last_turn_outcome : std::nullopt;
    // If the base row already held an interruption with the same finish time and limit, this is
    // the old one, and after a send it doesn't end the wait unless the chat was seen busy.
    const bool new_outcome = !before || before->status != doc::TurnOutcomeStatus::Interrupted ||
                             !same_outcome_moment(*before, *outcome);
    if (!expect_turn_ || seen_busy_ || (changed && new_outcome)) return finish(TurnOutcome::Interrupted);
  }
  if (base_ && row->last_completed_turn != base_->last_completed_turn) return finish(TurnOutcome::Completed);
  // With no base row to compare against, a wait after a send needs some completed turn on the row;
  // any other wait accepts an idle chat as done.
  if (!base_ && (!expect_turn_ || row->last_completed_turn)) return finish(TurnOutcome::Completed);
  return seen_busy_ ? finish(TurnOutcome::Completed) : keep();
}

// Takes `wait` by value so that it lives in this coroutine's frame, since follow_sessions holds a
// reference to it across its suspensions.
rt::Awaitable<Result<json::Value>> await_turn(EngineLink& link, TurnWait wait) {
  const rt::Clock& clock = link.clock();
  const rt::Instant deadline = clock.now() + wait.limit;
  auto followed = co_await follow_sessions(link, wait, deadline);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  TurnOutcome outcome = followed->outcome;
  // Only a completed turn that follows a send must have a finished reply; other outcomes report
  // whatever replies the transcript already shows.
  const bool completed_send = [&] { return wait.expect_turn && outcome == TurnOutcome::Completed; }();

  // Phase two: the replies, within the same deadline, on one transcript stream.
  Replies found;
  if (outcome != TurnOutcome::TimedOut) {
    if (clock.now() >= deadline) {
      if (completed_send) outcome = TurnOutcome::TimedOut;
    } else {
      auto follower = co_await rt::with_timeout(clock, deadline - clock.now(),
                                                TranscriptFollower::open(link, wait.chat.id, wait.chat.device_id));
      // A timeout counts as the outcome only once the deadline has really passed; any other
      // failure to open the transcript is returned as an error.
      if (!follower && rt::is_timeout(follower.error()) && clock.now() >= deadline) {
        outcome = TurnOutcome::TimedOut;
      } else if (!follower) {
        co_return std::unexpected(std::move(follower.error()));
      } else {
        found = replies_of(follower->transcript(), wait.known_ids);
        if (completed_send && !found.finished) {
          // The reply may still be streaming: follow the stream's changes
          // for a short while rather than rereading the transcript.
          const rt::Instant settle = std::min(deadline, clock.now() + reply_settle_limit);
          while (!found.finished) {
            auto changed = co_await follower->next_change(settle);
            if (!changed || !*changed) break;
            found = replies_of(follower->transcript(), wait.known_ids);
          }
          // When only the settle time runs out, the outcome stays Completed with the replies found
          // so far.
          if (!found.finished && clock.now() >= deadline) outcome = TurnOutcome::TimedOut;
        }
      }
    }
  }

  // Staleness is judged again at this moment, because time has passed since observe accepted the
  // row.
  const Timestamp now = at_ms(clock.wall_ms());
  const auto& row = followed->final_row;
  const auto state = row ? std::optional(session_state(*row)) : std::nullopt;
  const bool stale = state && proto::activity::is_stale_active(*state, now);
  json::Array replies;
  for (const TranscriptMessage* reply : found.replies) replies.push_back(reply->to_value());
  json::Value pending;
  // Searches the whole rendered transcript, known messages included, so a question asked before
  // the send can be reported. A stale row suppresses it.
  if (!stale)
    if (auto input = latest_pending_input(found.rendered)) pending = std::move(*input);
  json::Object out;
  out.set("outcome", std::string(outcome_text(outcome)));
  out.set("status", json::to_value(proto::activity::activity_state(chat_state(wait.chat), state ? &*state : nullptr, now)));
  out.set("sessionStatus", row ? json::to_value(row->status) : json::Value());
  out.set("lastTurnOutcome", row ? or_null(row->last_turn_outcome) : json::Value());
  out.set("statusStale", stale);
  out.set("terminalActivity", row ? or_null(row->terminal_activity) : json::Value());
  out.set("timedOut", outcome == TurnOutcome::TimedOut);
  out.set("pendingInput", std::move(pending));
  out.set("replies", std::move(replies));
  co_return json::Value(std::move(out));
}

}  // namespace tessarin::mcp
