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
constexpr const char* log_target = "tessarin_engine::limit_resume";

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
    for (auto& chat : due) co_await resume_after_limit(std::move(chat));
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

rt::Awaitable<void> Sessions::resume_after_limit(std::string chat_id) {
  auto& store = *opts_.limit_resumes;
  auto entry = store.get(chat_id);
  if (!entry || entry->saved.state != LimitResumeState::Waiting || entry->in_flight || entry->saved.resuming_since)
    co_return;
  auto give_up = [&](LimitResumeState state, std::string_view why) {
    LOG_WARN(log_target, "usage-limit resume failed", {"chat", chat_id}, {"error", why});
    store.update(chat_id, [&](LimitResumeEntry& e) {
      e.saved.state = state;
      e.saved.resuming_since.reset();
      return true;
    });
    publish_session_status(chat_id);
  };
  if (!limit_resume_enabled(chat_id)) {
    give_up(LimitResumeState::GaveUp, "automatic resume is off for this chat on this device");
    co_return;
  }
  const auto episode = next_episode_.fetch_add(1);
  store.update(chat_id, [&](LimitResumeEntry& e) {
    e.saved.resuming_since = utc_ms(clock().wall_ms());
    e.saved.resumes += 1;
    e.episode = episode;
    return true;
  });
  publish_session_status(chat_id);

  auto opened = co_await open_chat(chat_id);
  if (!opened) {
    give_up(LimitResumeState::Failed, opened.error().chain_text());
    co_return;
  }
  auto messages = (*opened)->doc->read_messages();
  auto text = messages ? message_text(*messages, entry->saved.message_id) : std::nullopt;
  if (!text) {
    give_up(LimitResumeState::Failed, "the stopped message is gone");
    co_return;
  }
  auto request = last_run_request(chat_id);
  if (!request) request = request_for_chat(chat_id, *text);
  if (!request) {
    give_up(LimitResumeState::Failed, "no run request for the chat");
    co_return;
  }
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
  if (!started) {
    give_up(LimitResumeState::Failed, started.error().chain_text());
    co_return;
  }
  LOG_INFO(log_target, started->empty() ? "usage-limit resume skipped" : "resumed a turn after its usage limit",
           {"chat", chat_id});
  // A resumed turn that stopped at the limit again has put a new entry.
  store.remove_if(chat_id, [&](const LimitResumeEntry& e) { return e.episode == episode; });
  publish_session_status(chat_id);
}

}  // namespace tessarin::engine::sessions
