// Turns stopped at a provider's usage limit: recorded in the limit-resume
// store when they stop, and started again, with the same user message, once
// the limit has reset.
#include <algorithm>
#include <chrono>

#include "base/log/log.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/transcript.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::limit_resume";

proto::UtcTime utc_ms(std::int64_t ms) { return proto::UtcTime{Timestamp(std::chrono::milliseconds(ms))}; }
}  // namespace

void Sessions::record_limit_stop(std::string_view chat_id, std::string_view message_id, doc::HarnessKind kind,
                                 std::optional<proto::UtcTime> resets_at, std::vector<std::string> attachments,
                                 std::uint32_t resumes) {
  if (!opts_.limit_resumes) return;
  LimitResumeRecord record;
  record.message_id = std::string(message_id);
  record.harness = kind;
  record.stopped_at = utc_ms(clock().wall_ms());
  record.resets_at = resets_at;
  record.state = resets_at ? LimitResumeState::Waiting : LimitResumeState::NoResetTime;
  record.resumes = resumes;
  record.attachments = std::move(attachments);
  opts_.limit_resumes->put(std::string(chat_id), std::move(record));
  LOG_INFO(log_target, "turn stopped at a usage limit", {"chat", chat_id},
           {"resets_at", resets_at ? proto::format_utc_time(*resets_at) : std::string("unknown")});
  limit_wake_.notify_one();
  const auto& lookup = opts_.account_reset_time;
  if (resets_at || !lookup || !opts_.executor) return;
  // The agent did not say when: its provider may, through the account's usage.
  auto ask = [self = shared_from_this(), lookup, chat = std::string(chat_id), message = std::string(message_id),
              kind]() -> rt::Awaitable<void> {
    auto at = co_await lookup(kind);
    if (!at) co_return;
    const bool waiting = self->opts_.limit_resumes->update(chat, [&](LimitResumeEntry& e) {
      if (e.saved.message_id != message || e.saved.state != LimitResumeState::NoResetTime) return false;
      e.saved.resets_at = at;
      e.saved.state = LimitResumeState::Waiting;
      return true;
    });
    if (!waiting) co_return;
    LOG_INFO(log_target, "usage limit reset time from the account", {"chat", chat},
             {"resets_at", proto::format_utc_time(*at)});
    self->limit_wake_.notify_one();
  };
  [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(ask));
}

void Sessions::start_limit_resumes() {
  if (!opts_.limit_resumes || !opts_.executor) return;
  auto work = [self = shared_from_this()]() { return self->limit_resume_loop(); };
  [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
}

rt::Awaitable<void> Sessions::limit_resume_loop() {
  while (!shutdown_.is_cancelled()) {
    const auto now = clock().wall_ms();
    std::optional<std::int64_t> next;
    std::vector<std::string> due;
    const auto entries = opts_.limit_resumes->entries();
    for (const auto& [chat, e] : entries) {
      if (e.saved.state != LimitResumeState::Waiting || e.in_flight || e.saved.resuming_since || !e.saved.resets_at)
        continue;
      auto at = to_ms(e.saved.resets_at->at);
      if (at <= now) due.push_back(chat);
      else next = next ? std::min(*next, at) : at;
    }
    // Failures are logged and kept in the entry's state.
    for (auto& chat : due) {
      [[maybe_unused]] auto resumed = co_await resume_after_limit(std::move(chat), false);
    }
    if (!due.empty()) continue;
    auto woken = limit_wake_.notified();
    if (next) {
      auto timed = rt::with_timeout(clock(), std::chrono::milliseconds(*next - now), std::move(woken));
      (void)co_await rt::with_cancel(shutdown_, std::move(timed));
    } else {
      (void)co_await rt::with_cancel(shutdown_, std::move(woken));
    }
  }
}

bool Sessions::cancel_limit_resume(std::string_view chat_id) {
  if (!opts_.limit_resumes) return false;
  // An entry being resumed, or superseded by a newer message, is left to that work.
  const bool removed = opts_.limit_resumes->remove_if(
      chat_id, [](const LimitResumeEntry& e) { return !e.in_flight && !e.saved.resuming_since; });
  publish_session_status(chat_id);
  return removed;
}

rt::Awaitable<Result<bool>> Sessions::resume_limit_now(std::string chat_id) {
  if (!opts_.limit_resumes) co_return false;
  co_return co_await resume_after_limit(std::move(chat_id), true);
}

rt::Awaitable<Result<bool>> Sessions::resume_after_limit(std::string chat_id, bool asked) {
  auto& store = *opts_.limit_resumes;
  auto entry = store.get(chat_id);
  if (!entry || entry->in_flight || entry->saved.resuming_since) co_return false;
  // The user's resume-now takes an entry in any state; the loop only waiting ones.
  if (!asked && entry->saved.state != LimitResumeState::Waiting) co_return false;
  auto give_up = [&](LimitResumeState state, std::string why) -> Result<bool> {
    LOG_WARN(log_target, "usage-limit resume failed", {"chat", chat_id}, {"error", why});
    store.update(chat_id, [&](LimitResumeEntry& e) {
      e.saved.state = state;
      e.saved.resuming_since.reset();
      return true;
    });
    publish_session_status(chat_id);
    return fail(std::move(why));
  };
  if (!asked && !limit_resume_enabled(chat_id)) {
    [[maybe_unused]] auto off = give_up(LimitResumeState::GaveUp, "automatic resume is off for this chat on this device");
    co_return false;
  }
  const auto episode = next_episode_.fetch_add(1);
  // Claimed in one step: the loop and a resume-now never both take it.
  const bool claimed = store.update(chat_id, [&](LimitResumeEntry& e) {
    if (e.in_flight || e.saved.resuming_since) return false;
    e.saved.resuming_since = utc_ms(clock().wall_ms());
    e.saved.resumes += 1;
    e.episode = episode;
    entry = e;
    return true;
  });
  if (!claimed) co_return false;
  publish_session_status(chat_id);

  auto opened = co_await open_chat(chat_id);
  if (!opened) co_return give_up(LimitResumeState::Failed, opened.error().chain_text());
  auto messages = (*opened)->doc->read_messages();
  auto text = messages ? message_text(*messages, entry->saved.message_id) : std::nullopt;
  if (!text) co_return give_up(LimitResumeState::Failed, "the stopped message is gone");
  auto request = last_run_request(chat_id);
  if (!request) request = request_for_chat(chat_id, *text);
  if (!request) co_return give_up(LimitResumeState::Failed, "no run request for the chat");
  request->prompt = *text;
  request->attachments = entry->saved.attachments;
  request->resume.reset();
  {
    std::lock_guard lock(requests_mu_);
    interrupted_runs_.insert_or_assign(
        chat_id, InterruptedRun{episode, entry->saved.message_id, entry->saved.attachments, entry->saved.resumes + 1});
  }
  TurnStart start{.chat_id = chat_id,
                  .kind = entry->saved.harness,
                  .request = std::move(*request),
                  .message_id = entry->saved.message_id};
  start.limit_episode = episode;
  auto started = co_await start_turn(std::move(start));
  if (!started) co_return give_up(LimitResumeState::Failed, started.error().chain_text());
  LOG_INFO(log_target, started->empty() ? "usage-limit resume skipped" : "resumed a turn after its usage limit",
           {"chat", chat_id});
  // A resumed turn that stopped at the limit again has put a new entry.
  store.remove_if(chat_id, [&](const LimitResumeEntry& e) { return e.episode == episode; });
  publish_session_status(chat_id);
  co_return !started->empty();
}

}  // namespace tessarin::engine::sessions
