/*
 * Carries stored wake jobs to the devices that host their chats. The dispatcher pages through job
 * ids and spawns a time-limited run for a chat; the run reads the job's version, asks the host
 * which device to nudge, posts the nudge and finishes that version once the outbox is empty. Store
 * access goes through small helpers on the blocking pool. A run that stops early leaves its job
 * stored, and that is how the dispatcher finds it again.
 */
#include "engine/device_room/remote_wake.hpp"

#include <map>

#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "base/runtime/task.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::device_room {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host::remote_delivery";
constexpr std::string_view job_kind = "remote-wake";

// Keeps an id within one path segment: "a/b" becomes "a%2Fb", since '/' is 0x2F and its two halves
// index '2' and 'F'. The loop variable is unsigned because a negative char would be invalid for
// isalnum and would index outside the table.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Nothing of the chat waits in the outbox; an unreadable answer counts as
// something waiting.
rt::Awaitable<bool> nothing_unsent(const std::shared_ptr<dochost::DocHost>& host, const std::string& chat_id) {
  // Captures by value, so the job needs nothing from this coroutine's frame while it runs on the
  // pool.
  auto read = [docs = host->docs(), chat_id] {
    auto has = docs->has_outbox_blocking(chat_id);
    return has && !*has;
  };
  auto clear = co_await rt::run_blocking(std::move(read));
  co_return clear && *clear;
}

// An absent job and a failed read both return empty; `failed` tells them apart. The nested
// optional carries this out of the pool: outer empty for a failed read, inner empty for no job.
rt::Awaitable<std::optional<std::int64_t>> job_version(const std::shared_ptr<dochost::DocHost>& host,
                                                       const std::string& chat_id, bool& failed) {
  auto read = [docs = host->docs(), chat_id]() -> std::optional<std::optional<std::int64_t>> {
    auto v = docs->job_version(chat_id, job_kind);
    if (!v) return std::nullopt;
    return *v;
  };
  auto version = co_await rt::run_blocking(std::move(read));
  failed = !version || !*version;
  if (failed) co_return std::nullopt;
  co_return **version;
}

// True means the store reported no error, not that no job is left, so the caller reads the version
// again afterwards.
rt::Awaitable<bool> finish(const std::shared_ptr<dochost::DocHost>& host, const std::string& chat_id,
                           std::int64_t version) {
  auto write = [docs = host->docs(), chat_id, version]() -> std::optional<std::string> {
    auto r = docs->finish_job(chat_id, job_kind, version);
    if (!r) return r.error().text();
    return std::nullopt;
  };
  auto failed = co_await rt::run_blocking(std::move(write));
  if (!failed) co_return false;
  if (*failed) {
    LOG_WARN(log_target, "remote wake completion failed", {"err", **failed}, {"chat", chat_id});
    co_return false;
  }
  co_return true;
}

// Takes the options by reference; wake_remote_host keeps them in its own frame while it awaits
// this.
rt::Awaitable<void> wake_run(const RemoteWakeOptions& options, std::string chat_id) {
  const rt::Clock& clock = options.clock;
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  rt::Duration delay = wake_first_backoff;
  bool out_of_credits = false;
  for (;;) {
    {
      // Locked anew each round and released before the long waits, so that a run does not keep the
      // document host alive while it sleeps or waits for an answer.
      auto host = options.host.lock();
      if (!host || !host->edge() || host->shutdown_token().is_cancelled()) co_return;
      bool unreadable = false;
      auto version = co_await job_version(host, chat_id, unreadable);
      // Ends the run for a missing job and for an unreadable one alike; in the second case the job
      // is still stored for a later run.
      if (!version) co_return;
      auto device = host->remote_host_of(chat_id);
      if (!device) {
        // Until the registry is in step, a missing remote host may just not have arrived yet, so
        // the job is kept and looked at again after the same, undoubled delay.
        if (options.registry_synced && options.registry_synced()) {
          (void)co_await finish(host, chat_id, *version);
          co_return;
        }
        host.reset();
        co_await rt::sleep(clock, delay);
        continue;
      }
      // Read before the nudge goes out. If a message leaves the outbox while the request is in
      // flight, the accepted nudge may have come too early for it; `clear` is then false and
      // another round sends a fresh nudge.
      const bool clear = co_await nothing_unsent(host, chat_id);
      host.reset();
      bool accepted = false;
      // Starts as an error, so a missing token source takes the same retry path as a failed token.
      std::expected<std::string, rpc::AccessTokenError> token = std::unexpected(rpc::AccessTokenError::signed_out());
      if (options.tokens) token = co_await options.tokens->access_token();
      if (!token) {
        LOG_DEBUG(log_target, "remote host wake retrying", {"chat", chat_id}, {"device", *device},
                  {"err", "no access token"});
      } else if (options.http) {
        json::Object body;
        body.set("chatId", json::Value(chat_id));
        http::Request request{.method = "POST",
                              .url = nudge_url(options.base_url, *device),
                              .headers = {"Content-Type: application/json"},
                              .bearer = std::move(*token),
                              .body = json::write(json::Value(std::move(body)))};
        request.timeout = wake_request_limit;
        auto answer = co_await options.http->request(std::move(request));
        if (!answer) {
          LOG_DEBUG(log_target, "remote host wake retrying", {"chat", chat_id}, {"device", *device},
                    {"err", answer.error().message()});
        } else {
          switch (wake_answer(answer->status)) {
            case WakeAnswer::Accepted:
              out_of_credits = false;
              accepted = true;
              break;
            case WakeAnswer::Refused:
              LOG_WARN(log_target, "remote host wake refused; not retrying", {"chat", chat_id}, {"device", *device},
                       {"status", answer->status});
              // Counts as an answer, so the job can be finished under the same outbox condition as
              // after an acceptance.
              accepted = true;
              break;
            case WakeAnswer::OutOfCredits:
              // Warns at the first such refusal of the run; the flag stays set until a nudge is
              // accepted.
              if (!out_of_credits)
                LOG_WARN(log_target, "Cloud wake refused: out of credits; retrying once credits are added",
                         {"chat", chat_id}, {"device", *device});
              out_of_credits = true;
              break;
            case WakeAnswer::Retry:
              LOG_DEBUG(log_target, "remote host wake retrying", {"chat", chat_id}, {"device", *device},
                        {"status", answer->status});
              break;
          }
        }
      }
      if (accepted && clear) {
        auto live = options.host.lock();
        if (!live) co_return;
        // The outbox is checked a second time because work may have been queued during the
        // request. The version passed on is the one read at the start of the round, before the
        // nudge.
        if (co_await nothing_unsent(live, chat_id) && co_await finish(live, chat_id, *version)) {
          bool failed = false;
          // A job recorded meanwhile still shows here and keeps the run going, as does a read that
          // failed.
          auto again = co_await job_version(live, chat_id, failed);
          if (!again && !failed) co_return;
          (void)failed;
        }
      }
    }
    // Drops notices that came in earlier, so the wait below is cut short only by new ones.
    while (wake.try_recv()) {
    }
    while (reachable.try_recv()) {
    }
    rt::Notify never;
    rt::Select select;
    (void)co_await select.ready(rt::DeadlineSource{clock, clock.now() + delay, never}, wake, reachable);
    // Set after the wait, so the pauses run 0.5, 1, 2, 4 seconds (7.5 in all); the next, of 8,
    // would pass the 12-second limit of a run.
    delay = out_of_credits ? rt::Duration(wake_credits_backoff) : std::min<rt::Duration>(delay * 2, wake_backoff_cap);
  }
}

}  // namespace

// Anything not named here is retried, such as 401, 404 or 500.
WakeAnswer wake_answer(long status) {
  if (status >= 200 && status < 300) return WakeAnswer::Accepted;
  if (status == 400 || status == 403) return WakeAnswer::Refused;
  if (status == 402) return WakeAnswer::OutOfCredits;
  return WakeAnswer::Retry;
}

std::string nudge_url(std::string_view base_url, std::string_view device_id) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/device/" + percent_encode(device_id) + "/nudge";
}

// The timeout's result is dropped: a run that is cut off has not finished its job, so the
// dispatcher can start another.
rt::Awaitable<void> wake_remote_host(RemoteWakeOptions options, std::string chat_id) {
  (void)co_await rt::with_timeout(options.clock.get(), wake_run_limit, wake_run(options, std::move(chat_id)));
}

rt::Awaitable<void> run_remote_wake_dispatcher(RemoteWakeOptions options, rt::CancellationToken stop) {
  const rt::Clock& clock = options.clock;
  std::map<std::string, rt::JoinHandle<Result<void>>> running;
  std::string cursor;
  for (;;) {
    if (stop.is_cancelled()) break;
    // Comes before the limit and the duplicate check, so an ended run frees its slot and its chat
    // can be started again in this same pass.
    std::erase_if(running, [](const auto& run) { return run.second.is_finished(); });
    auto host = options.host.lock();
    if (!host) break;
    if (host->edge() && !host->shutdown_token().is_cancelled() && running.size() < wake_runs_at_once) {
      auto page = [docs = host->docs(), cursor]() { return docs->sync_job_page_blocking(job_kind, cursor, wake_job_page); };
      auto ids = co_await rt::run_blocking(std::move(page));
      if (!ids || !*ids) {
        LOG_WARN(log_target, "remote wake discovery failed",
                 {"err", ids ? ids->error().text() : ids.error().message()});
      } else if ((*ids)->empty()) {
        // The walk has reached the end; the next pass begins again at the first id.
        cursor.clear();
      } else {
        for (const auto& id : **ids) {
          if (running.size() >= wake_runs_at_once) break;
          // Moves after the slot check but before the duplicate check. With ten ids and eight free
          // slots, the cursor stops at the eighth and the ninth is met on a later page, while a
          // chat already running is stepped over and does not hold up the walk.
          cursor = id;
          if (running.contains(id)) continue;
          running.emplace(id, rt::spawn(host->executor(), rt::with_cancel(stop, wake_remote_host(options, id))));
        }
      }
    }
    host.reset();
    auto slept = co_await rt::with_cancel(stop, rt::sleep(clock, wake_dispatch_period));
    if (!slept) break;
  }
  // Runs still going when the loop ends are aborted; their jobs stay stored unless already
  // finished.
  for (auto& [id, run] : running) run.abort();
}

}  // namespace tessarin::engine::device_room
