#include "engine/terminals/terminal.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::terminals {

namespace {

constexpr std::string_view log_target = "tessarin_engine::terminals";

std::size_t event_size(const api::TerminalEvent& event) {
  if (const auto* data = std::get_if<api::terminal_event::Data>(&event)) return data->data.size();
  return exit_event_size;
}

std::uint64_t event_seq(const api::TerminalEvent& event) {
  return std::visit([](const auto& e) { return e.seq; }, event);
}

SubscriberItem item_of(const api::TerminalEvent& event) { return json::to_value(event); }

SubscriberItem stream_failure(std::string text) { return std::unexpected(dispatch::call_failure(Error(std::move(text)))); }

}  // namespace

ActionScript::~ActionScript() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Result<void> InputQueue::push(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return fail("Terminal write failed: " + *failure_);
    if (closed_) return fail("Terminal has exited");
    std::size_t done = 0;
    // Nothing waits before these bytes: as much as the terminal takes now.
    while (direct_ && chunks_.empty() && !in_flight_ && done < bytes.size()) {
      const auto n = ::write(direct_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN) {
        failure_ = Error::last_os().message();
        closed_ = true;
        return fail("Terminal write failed: " + *failure_);
      } else {
        break;
      }
    }
    if (done == bytes.size()) return {};
    chunks_.push_back(bytes.substr(done));
  }
  wake.notify_one();
  return {};
}

void InputQueue::fail_with(std::string text) {
  {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
    closed_ = true;
    chunks_.clear();
    direct_.reset();
  }
  wake.notify_one();
}

std::optional<std::string> InputQueue::take(bool& closed_out) {
  std::lock_guard lock(mu_);
  closed_out = closed_;
  if (closed_ || chunks_.empty()) return std::nullopt;
  auto chunk = std::move(chunks_.front());
  chunks_.pop_front();
  in_flight_ = true;
  return chunk;
}

void InputQueue::written() {
  std::lock_guard lock(mu_);
  in_flight_ = false;
}

void InputQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    chunks_.clear();
    direct_.reset();
  }
  wake.notify_one();
}

Terminal::Terminal(std::string id, rt::Instant now, fs::UniqueFd master_fd, fs::UniqueFd killer,
                   std::shared_ptr<InputQueue> input, std::unique_ptr<ActionScript> action_script)
    : last_activity(now),
      replies(now),
      master(std::move(master_fd)),
      writer(std::move(input)),
      script(std::move(action_script)),
      id_(std::move(id)),
      killer_(std::move(killer)) {}

Terminal::~Terminal() {
  if (writer) writer->close();
  abort_tasks();
}

void Terminal::own_task(rt::AbortHandle task) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const rt::AbortHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

void Terminal::abort_tasks() {
  std::vector<rt::AbortHandle> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) task.abort();
}

void Terminal::kill() {
  {
    std::lock_guard lock(mu);
    subscribers.clear();
    if (!exited && killer_) {
      if (::syscall(SYS_pidfd_send_signal, killer_.get(), SIGHUP, nullptr, 0) != 0)
        LOG_DEBUG(log_target, "terminal kill failed (already exited?)", {"error", Error::last_os().message()});
    }
    script.reset();
    // A close ends a write still waiting for the terminal.
    if (writer) writer->close();
  }
  abort_tasks();
}

void Terminal::push_event_locked(api::TerminalEvent event, rt::Instant now) {
  last_activity = now;
  const bool is_exit = std::holds_alternative<api::terminal_event::Exit>(event);
  const auto size = event_size(event);
  auto item = item_of(event);
  buffer.push_back({std::move(event), size});
  buffered_size += size;
  while (buffered_size > output_buffer_limit && buffer.size() > 1) {
    buffered_size -= buffer.front().size;
    buffer.pop_front();
  }
  // What a subscriber has not taken yet is the newest events. One whose
  // backlog is already as long as the buffer gets no more: after what it
  // holds, its stream ends naming the seq to subscribe after, whose next
  // event (this one) the buffer still holds. So a window that stops reading
  // holds about the buffer's worth, however long the terminal prints.
  const auto seq = event_seq(buffer.back().event);
  const auto backlog_limit = std::max(buffer.size(), subscriber_backlog_floor);
  std::erase_if(subscribers, [&](Subscriber& s) {
    // Subscribed after a seq still to come: not yet.
    if (seq <= s.after_seq) return s.sender.is_closed();
    if (s.sender.queued() >= backlog_limit) {
      (void)s.sender.try_send(stream_failure(fell_behind_text(seq - 1)));
      return true;
    }
    return s.sender.try_send(item) == rt::TrySend::closed;
  });
  if (is_exit) {
    script.reset();
    exited = true;
    subscribers.clear();
  }
}

std::string fell_behind_text(std::uint64_t after_seq) {
  return "Terminal output outran this viewer: subscribe again with afterSeq " + std::to_string(after_seq);
}

std::string output_gap_text(std::uint64_t after_seq, std::uint64_t oldest_kept) {
  return "Terminal output after seq " + std::to_string(after_seq) + " is no longer kept (the oldest kept is " +
         std::to_string(oldest_kept) + "): clear the view and subscribe again without afterSeq";
}

rt::Receiver<SubscriberItem> Terminal::subscribe_locked(std::uint64_t after_seq, rt::Instant now) {
  last_activity = now;
  auto [tx, rx] = rt::unbounded_channel<SubscriberItem>();
  // Going on after a seq whose next event is gone would skip output with
  // nothing to show it: the stream says so instead, and ends.
  if (after_seq > 0 && !buffer.empty()) {
    const auto oldest = event_seq(buffer.front().event);
    if (oldest > after_seq + 1) {
      (void)tx.try_send(stream_failure(output_gap_text(after_seq, oldest)));
      return std::move(rx);
    }
  }
  for (const auto& buffered : buffer)
    if (event_seq(buffered.event) > after_seq) (void)tx.try_send(item_of(buffered.event));
  if (!exited) subscribers.push_back({std::move(tx), after_seq});
  return std::move(rx);
}

}  // namespace tessarin::engine::terminals
