#include "engine/source_control/command_runner.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <limits>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime/blocking.hpp"
#include "engine/git/git_runner.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::engine::source_control {

namespace process = harness::process;
namespace asio = boost::asio;

namespace {

constexpr std::size_t read_chunk = 8192;

struct Capped {
  std::string bytes;
  bool truncated = false;
  bool failed = false;
};

// Reads the pipe to its end so the child never blocks on it, keeping what
// fits under `cap`.
rt::Awaitable<Capped> read_capped(fs::UniqueFd pipe, std::size_t cap) {
  Capped out;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::vector<char> chunk(read_chunk);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::size_t room = cap - out.bytes.size();
      if (n > room) out.truncated = true;
      out.bytes.append(chunk.data(), std::min(n, room));
    }
    if (ec) {
      out.failed = ec != asio::error::eof;
      break;
    }
  }
  co_return out;
}

// A failed write (the child exited without reading) is not the run's failure.
rt::Awaitable<void> write_input(fs::UniqueFd pipe, std::string bytes) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

struct Ended {
  Result<int> status;
  Capped out;
  Capped err;
};

rt::Awaitable<Ended> drive(process::Child& child, rt::JoinHandle<Capped>& out, rt::JoinHandle<Capped>& err,
                           std::optional<rt::JoinHandle<void>>& writer) {
  auto status = co_await child.wait();
  auto out_bytes = co_await out.join();
  auto err_bytes = co_await err.join();
  if (writer) (void)co_await writer->join();
  Ended ended{std::move(status), {}, {}};
  if (out_bytes) ended.out = std::move(*out_bytes);
  else ended.out.failed = true;
  if (err_bytes) ended.err = std::move(*err_bytes);
  else ended.err.failed = true;
  co_return ended;
}

// Aborts the helper tasks when the run ends early (timed out or dropped).
struct AbortAll {
  std::vector<rt::AbortHandle> handles;
  ~AbortAll() {
    for (auto& h : handles) h.abort();
  }
};

// `base` with `added` set over it, in order.
env::Environment with_added(const env::Environment& base, const std::vector<std::pair<std::string, std::string>>& added) {
  if (added.empty()) return base;
  std::map<std::string, std::string> vars;
  for (auto& [name, value] : base.entries()) vars.insert_or_assign(std::move(name), std::move(value));
  for (const auto& [name, value] : added) vars.insert_or_assign(name, value);
  return env::Environment::from(std::move(vars));
}

}  // namespace

bool RunError::not_found() const noexcept { return kind == RunErrorKind::Io && os_error == ENOENT; }

SystemCommandRunner::SystemCommandRunner(SystemRunnerOptions options) : options_(std::move(options)) {}

rt::Awaitable<RunResult> SystemCommandRunner::run(CommandRequest request) {
  const rt::Clock& clock = options_.clock;
  process::Command command(request.program, options_.env);
  if (request.program == "gh") {
    // Named before the co_await: GCC 12 frees temporaries of an awaited
    // expression too early.
    auto prepare = [&command, hook = options_.prepare_gh, &env = options_.env] {
      if (hook) hook(command);
      else harness::shell_env::apply_login_environment(command, env);
      return true;
    };
    co_await rt::run_blocking(std::move(prepare));
  }
  if ((request.program == "gh" || request.program == "git") && request.cwd) {
    // git in a checkout an agent may have written (gh runs git in the
    // folder it is given) gets the confinement of the engine's own.
    // Its configuration is listed in the repository the run reads (one it
    // is pinned to, say), not in one found from the folder.
    auto confined = co_await git::confined_git_environment(request.cwd, with_added(options_.env, request.env), clock);
    if (!confined) co_return std::unexpected(RunError{RunErrorKind::Other});
    for (auto& [name, value] : *confined) command.set_env(std::move(name), std::move(value));
  }
  command.args = std::move(request.args);
  command.cwd = request.cwd;
  for (auto& [name, value] : request.env) command.set_env(std::move(name), std::move(value));
  command.stdin_mode = request.stdin_bytes ? process::Stdio::pipe : process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;

  auto child = process::spawn(command);
  if (!child) co_return std::unexpected(RunError{RunErrorKind::Io, child.error().code().value()});
  process::GroupKillOnDrop kill;
  kill.target = process::guarded_kill_target(*child);
  if (!child->stdout_pipe || !child->stderr_pipe || (request.stdin_bytes && !child->stdin_pipe))
    co_return std::unexpected(RunError{RunErrorKind::Other});

  auto ex = co_await asio::this_coro::executor;
  const std::size_t cap = request.max_output_bytes;
  auto out = rt::spawn(ex, read_capped(std::move(child->stdout_pipe), cap));
  auto err = rt::spawn(ex, read_capped(std::move(child->stderr_pipe), cap));
  std::optional<rt::JoinHandle<void>> writer;
  if (request.stdin_bytes)
    writer.emplace(rt::spawn(ex, write_input(std::move(child->stdin_pipe), std::move(*request.stdin_bytes))));
  AbortAll helpers{{out.abort_handle(), err.abort_handle()}};
  if (writer) helpers.handles.push_back(writer->abort_handle());

  // A limit too large to add to now never comes.
  constexpr auto never = std::chrono::hours(24 * 365 * 100);
  std::optional<Ended> ended;
  if (request.timeout >= never) {
    ended = co_await drive(*child, out, err, writer);
  } else {
    auto ran = co_await rt::with_timeout(clock, request.timeout, drive(*child, out, err, writer));
    if (!ran) {
      if (rt::is_timeout(ran.error())) co_return std::unexpected(RunError{RunErrorKind::TimedOut});
      co_return std::unexpected(RunError{RunErrorKind::Other});
    }
    ended = std::move(*ran);
  }
  if (!ended->status || ended->out.failed || ended->err.failed) co_return std::unexpected(RunError{RunErrorKind::Other});
  // A child that ended by itself keeps what it chose to leave behind.
  kill.target.reset();
  co_return CommandOutput{std::move(ended->out.bytes), std::move(ended->err.bytes), *ended->status == 0,
                          ended->out.truncated};
}

}  // namespace tessarin::engine::source_control
