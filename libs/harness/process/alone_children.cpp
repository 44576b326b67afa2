#include "harness/process/alone_children.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/oneshot.hpp"
#include "harness/process/process_table.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::harness::process {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tessarin_harness::process";

std::int64_t millis(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string resolved_text(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(folder, ec);
  return (ec ? folder : resolved).lexically_normal().native();
}

bool within(const std::string& path, const std::string& folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.ends_with('/');
}

// The bytes a child that finished alone left in a memory file, at most `cap`.
Result<std::string> read_back(int fd, std::size_t cap) {
  if (fd < 0) return std::string();
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::last_os().context("cannot read the child's output"));
  return fs::read_up_to(fd, cap);
}

Result<AloneOutput> read_outputs(int out, int err, std::size_t cap) {
  auto out_bytes = read_back(out, cap + 1);
  if (!out_bytes) return fail(std::move(out_bytes.error()));
  auto err_bytes = read_back(err, static_cast<std::size_t>(-1));
  if (!err_bytes) return fail(std::move(err_bytes.error()));
  AloneOutput output{0, std::move(*out_bytes), std::move(*err_bytes), false};
  if (output.out.size() > cap) {
    output.out.resize(cap);
    output.truncated = true;
  }
  return output;
}

// Returns once the process behind `pidfd` has ended (any process, not only
// a child); throws operation_aborted when cut short.
rt::Awaitable<void> ended(asio::posix::stream_descriptor& pidfd) {
  co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

// The process-group leader started with `id` as its note's id, read from
// the environments of the processes this one may read.
std::optional<pid_t> leader_with_note(const std::string& id) {
  const auto wanted = fmt::format("{}={}", AloneChildren::note_variable, id);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (::getpgid(pid) != pid) continue;
    auto environ = fs::read_file_head(it->path() / "environ", 1 << 20);
    if (!environ) continue;
    for (std::size_t at = 0; at < environ->size();) {
      auto stop = environ->find('\0', at);
      if (stop == std::string::npos) stop = environ->size();
      if (std::string_view(*environ).substr(at, stop - at) == wanted) return pid;
      at = stop + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

struct AloneChildren::Shared {
  std::filesystem::path folder;
  const rt::Clock* clock;
  mutable std::mutex mu;
  std::map<std::string, AloneNote> running;  // under mu, by note file name
  // Under mu: ended, their `then` under way; their notes stay, their
  // folders are free.
  std::map<std::string, AloneNote> finishing;
  std::vector<AloneNote> earlier;            // under mu: until resumed
  bool resumed = false;                      // under mu

  static std::string name_of(const AloneNote& note) { return note.id + ".json"; }

  // Writes the note and holds its folder. Blocking. A note that cannot be
  // written still holds the folder for this run.
  void begin(const AloneNote& note) {
    Result<void> written = fs::create_private_folders(folder);
    if (written) written = fs::write_file_atomic(folder / name_of(note), json::write(note));
    if (!written)
      LOG_WARN(log_target, "the note of a child left to finish alone was not written", {"pid", note.pid},
               {"holds", note.holds}, {"error", written.error().message()});
    std::lock_guard lock(mu);
    running[name_of(note)] = note;
  }


  // Drops the note of a child that ended. Blocking.
  void end(const AloneNote& note) {
    std::error_code ec;
    std::filesystem::remove(folder / name_of(note), ec);
    if (ec)
      LOG_WARN(log_target, "the note of a child that finished alone was not removed", {"pid", note.pid},
               {"error", ec.message()});
    std::lock_guard lock(mu);
    running.erase(name_of(note));
    finishing.erase(name_of(note));
  }

  // A child that ended: its folder is free, its note stays until its
  // `then` is done.
  void ended(const AloneNote& note) {
    std::lock_guard lock(mu);
    running.erase(name_of(note));
    finishing[name_of(note)] = note;
  }

  void out_of_time(const AloneNote& note, const std::optional<SignalTarget>& target) {
    LOG_WARN(log_target, "a child left to finish alone ran out of time: it is asked to end (SIGTERM)",
             {"pid", note.pid}, {"what", note.what}, {"holds", note.holds}, {"limitMs", note.limit_ms});
    if (target) (void)send_signal(*target, SIGTERM);
  }
};

namespace {

using Reply = rt::OneshotSender<Result<AloneOutput>>;

rt::Awaitable<void> watch_own(std::shared_ptr<AloneChildren::Shared> s, Child child, AloneNote note,
                              AloneRun run, rt::Instant deadline, Reply reply) {
  const auto target = guarded_kill_target(child);
  // Its folder as the saves name theirs: resolved.
  // (Named first: GCC 12 mis-copies a closure built inside co_await.)
  auto begin = [s, note]() mutable {
    note.holds = resolved_text(note.holds);
    s->begin(note);
    return note;
  };
  auto noted = co_await rt::run_blocking(std::move(begin));
  if (noted) note = std::move(*noted);
  LOG_DEBUG(log_target, "a child finishes alone", {"pid", note.pid}, {"what", note.what}, {"holds", note.holds});

  auto status = co_await rt::with_timeout(*s->clock, deadline - s->clock->now(), child.wait());
  if (!status && rt::is_timeout(status.error())) {
    s->out_of_time(note, target);
    reply.send(fail(rt::timed_out_error(std::chrono::duration_cast<std::chrono::nanoseconds>(run.limit))));
    status = co_await child.wait();
  }
  // A wait that failed tells nothing of the child's end: its folder stays
  // held, and the next run looks again.
  if (!status) {
    reply.send(fail(std::move(status.error())));
    co_return;
  }
  s->ended(note);
  auto read = [out = child.stdout_pipe.get(), err = child.stderr_pipe.get(), cap = run.stdout_cap] {
    return read_outputs(out, err, cap);
  };
  auto output = co_await rt::run_blocking(std::move(read));
  // Done before the answer, so that the caller meets what it carried.
  if (run.after_end && note.then) co_await run.after_end(*note.then);
  auto end = [s, note] { s->end(note); };
  (void)co_await rt::run_blocking(std::move(end));
  if (output) output->raw_status = *status;
  reply.send(std::move(output));
}

// The `then` of an earlier run's child that has ended, then its note.
rt::Awaitable<void> finish_earlier(std::shared_ptr<AloneChildren::Shared> s, AloneNote note, AfterEnd after_end) {
  s->ended(note);
  if (after_end && note.then) co_await after_end(*note.then);
  auto end = [s, note] { s->end(note); };
  (void)co_await rt::run_blocking(std::move(end));
}

rt::Awaitable<void> watch_earlier(std::shared_ptr<AloneChildren::Shared> s, AloneNote note, fs::UniqueFd pidfd,
                                  SignalTarget target, AfterEnd after_end) {
  // What is left counts from the child's start on the boot clock, which no
  // setting of the wall clock moves: a step forward cuts no healthy git, a
  // step back lengthens no hung one's limit. The wall deadline serves only
  // where the uptime cannot be read.
  const auto age = note.start_ticks ? process_age(note.start_ticks) : std::nullopt;
  const auto left = std::clamp<std::int64_t>(age ? note.limit_ms - age->count() : note.deadline_ms - s->clock->wall_ms(),
                                             0, note.limit_ms);
  LOG_INFO(log_target, "a child an earlier run left to finish alone still runs: its folder is held until it ends",
           {"pid", note.pid}, {"what", note.what}, {"holds", note.holds}, {"limitLeftMs", left});
  asio::posix::stream_descriptor process(co_await asio::this_coro::executor, pidfd.release());
  auto waited = co_await rt::with_timeout(*s->clock, std::chrono::milliseconds(left), ended(process));
  if (!waited && rt::is_timeout(waited.error())) {
    s->out_of_time(note, target);
    co_await ended(process);
  }
  LOG_INFO(log_target, "a child an earlier run left has ended: its folder is free", {"pid", note.pid},
           {"holds", note.holds});
  co_await finish_earlier(std::move(s), std::move(note), std::move(after_end));
}

}  // namespace

AloneChildren::AloneChildren(std::filesystem::path folder, const rt::Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->folder = std::move(folder);
  shared_->clock = &clock;
  // What a kill cut in the middle of a note's write.
  fs::remove_left_temporaries(shared_->folder);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(shared_->folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto loaded = fs::load_state_file<AloneNote>(it->path());
    if (loaded.set_aside)
      LOG_WARN(log_target, "an unreadable note of a child left to finish alone was set aside",
               {"file", it->path().native()}, {"error", loaded.set_aside->reason.message()});
    if (loaded.found) shared_->earlier.push_back(std::move(loaded.value));
  }
}

AloneChildren::~AloneChildren() { tasks_.abort_all(); }

void AloneChildren::resume(const rt::Executor& ex, AfterEnd after_end) {
  std::vector<AloneNote> earlier;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->resumed) return;
    shared_->resumed = true;
    earlier = std::move(shared_->earlier);
  }
  for (auto& note : earlier) {
    // Killed between its start and its pid's note: found by its id.
    if (note.pid == 0)
      if (auto found = leader_with_note(note.id)) {
        note.pid = *found;
        note.start_ticks = start_ticks(*found).value_or(0);
      }
    const auto pid = static_cast<pid_t>(note.pid);
    // Opened before the start time is checked: the process checked is the
    // one waited for and signalled.
    fs::UniqueFd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (!pidfd || start_ticks(pid) != note.start_ticks) {
      LOG_INFO(log_target, "a child an earlier run left to finish alone has ended", {"pid", note.pid},
               {"holds", note.holds});
      if (after_end && note.then) {
        // Counted as running until what it left has been seen to.
        shared_->ended(note);
        (void)tasks_.spawn(ex, finish_earlier(shared_, std::move(note), after_end));
        continue;
      }
      shared_->end(note);
      continue;
    }
    const SignalTarget target{::getpgid(pid) == pid ? -pid : pid, note.start_ticks};
    {
      std::lock_guard lock(shared_->mu);
      shared_->running[Shared::name_of(note)] = note;
    }
    (void)tasks_.spawn(ex, watch_earlier(shared_, std::move(note), std::move(pidfd), target, after_end));
  }
}

rt::Awaitable<Result<std::string>> AloneChildren::note_ahead(const AloneRun& run) {
  AloneNote note{.id = fmt::format("{}-{}-{}", ::getpid(), shared_->clock->wall_ms(), next_id_.fetch_add(1)),
                 .holds = run.holds.lexically_normal().native(),
                 .what = run.what,
                 .pid = 0,
                 .start_ticks = 0,
                 .deadline_ms = shared_->clock->wall_ms() + millis(run.limit),
                 .limit_ms = millis(run.limit),
                 .then = run.then.empty() ? std::nullopt : std::optional(run.then)};
  auto write = [s = shared_, note]() mutable -> Result<std::string> {
    note.holds = resolved_text(note.holds);
    if (auto made = fs::create_private_folders(s->folder); !made) return fail(std::move(made.error()));
    if (auto written = fs::write_file_atomic(s->folder / Shared::name_of(note), json::write(note)); !written)
      return fail(std::move(written.error()));
    return note.id;
  };
  auto written = co_await rt::run_blocking(std::move(write));
  // The answer shows the message alone: it names the folder and the cause.
  if (!written)
    co_return fail(fmt::format("cannot note a child that finishes alone in {}: {}", shared_->folder.string(),
                               written.error().message()));
  co_return std::move(*written);
}

rt::Awaitable<void> AloneChildren::forget(std::string id) {
  auto remove = [s = shared_, id] {
    std::error_code ec;
    std::filesystem::remove(s->folder / (id + ".json"), ec);
  };
  (void)co_await rt::run_blocking(std::move(remove));
}

rt::Awaitable<Result<AloneOutput>> AloneChildren::finish(Child child, AloneRun run, std::string id) {
  if (!child.pid()) co_return fail("the child has no process");
  const auto ticks = start_ticks(*child.pid());
  AloneNote note{.id = std::move(id),
                 .holds = run.holds.lexically_normal().native(),
                 .what = run.what,
                 .pid = *child.pid(),
                 .start_ticks = ticks.value_or(0),
                 .deadline_ms = shared_->clock->wall_ms() + millis(run.limit),
                 .limit_ms = millis(run.limit),
                 .then = run.then.empty() ? std::nullopt : std::optional(run.then)};
  const auto deadline = shared_->clock->now() + run.limit;
  {
    // Held from here on, before the wait's task first runs.
    std::lock_guard lock(shared_->mu);
    shared_->running[Shared::name_of(note)] = note;
  }
  auto reply = rt::oneshot<Result<AloneOutput>>();
  // The wait is a task of its own from here on: nothing the caller does
  // (dropping the call) cuts it, and only stop() ends it.
  auto ex = co_await asio::this_coro::executor;
  (void)tasks_.spawn(ex, watch_own(shared_, std::move(child), std::move(note), std::move(run), deadline,
                                   std::move(reply.sender)));
  auto got = co_await reply.receiver.recv();
  if (!got) co_return fail("the wait for the child was stopped; the child goes on");
  co_return std::move(*got);
}

std::optional<AloneNote> AloneChildren::holding(const std::filesystem::path& path) const {
  const auto text = path.lexically_normal().native();
  std::lock_guard lock(shared_->mu);
  for (const auto& [name, note] : shared_->running)
    if (within(text, note.holds)) return note;
  return std::nullopt;
}

bool AloneChildren::any_running() const {
  std::lock_guard lock(shared_->mu);
  return !shared_->running.empty() || !shared_->finishing.empty();
}

rt::Awaitable<void> AloneChildren::stop() {
  tasks_.abort_all();
  co_await tasks_.wait();
}

}  // namespace tessarin::harness::process
