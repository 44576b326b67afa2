#include "engine/automations/proc_runner.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::engine::automations {
namespace {

namespace asio = boost::asio;
namespace process = harness::process;

// Reads the pipe to its end: the first `head` bytes, or the last `tail`
// bytes when `tail` is set.
rt::Awaitable<std::string> read_kept(fs::UniqueFd pipe, std::size_t keep, bool tail) {
  std::string kept;
  if (!pipe) co_return kept;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (!tail) {
        kept.append(chunk.data(), std::min(n, keep - std::min(keep, kept.size())));
      } else {
        kept.append(chunk.data(), n);
        if (kept.size() > keep) kept.erase(0, kept.size() - keep);
      }
    }
    if (ec) break;
  }
  co_return kept;
}

std::string exit_text(int raw) {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int signo = WTERMSIG(raw);
    const char* name = ::sigabbrev_np(signo);
    std::string text = name ? fmt::format("signal: {} (SIG{})", signo, name) : fmt::format("signal: {}", signo);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", raw);
}

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

rt::Awaitable<Result<Finished>> gather(process::Child& child, std::optional<process::SignalTarget> group,
                                       rt::JoinHandle<std::string>& out, rt::JoinHandle<std::string>& err) {
  auto status = co_await child.wait();
  // What the program left running (a background child holding the pipes)
  // goes with it.
  if (group) process::send_signal(*group, SIGKILL);
  auto out_bytes = co_await out.join();
  auto err_bytes = co_await err.join();
  if (!status) co_return fail(std::move(status.error()));
  co_return Finished{*status, out_bytes.value_or(std::string()), err_bytes.value_or(std::string())};
}

struct AbortReaders {
  rt::AbortHandle out;
  rt::AbortHandle err;
  ~AbortReaders() {
    out.abort();
    err.abort();
  }
};

}  // namespace

std::string last_error_line(std::string_view stderr_text) {
  const std::string decoded = text::decode_lossy(stderr_text);
  std::string_view trimmed = text::trim(decoded);
  if (const std::size_t nl = trimmed.rfind('\n'); nl != std::string_view::npos) trimmed.remove_prefix(nl + 1);
  if (!trimmed.empty() && trimmed.back() == '\r') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

rt::Awaitable<Result<std::string>> proc_output(ProcRequest request) {
  const std::string label = request.label.empty() ? request.program : request.label;
  const rt::Clock& clock = request.clock;
  process::Command command(request.program, std::move(request.base_env));
  command.args = std::move(request.args);
  command.cwd = std::move(request.folder);
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  for (auto& [name, value] : request.env) command.set_env(std::move(name), std::move(value));

  auto child = process::spawn(command);
  if (!child) {
    const auto causes = child.error().causes();
    const std::string reason = causes.empty() ? child.error().message() : causes.back();
    const int number = child.error().code().value();
    co_return fail(number != 0 ? fmt::format("{} didn't start: {} (os error {})", label, reason, number)
                               : fmt::format("{} didn't start: {}", label, reason));
  }
  process::GroupKillOnDrop kill;
  kill.target = process::guarded_kill_target(*child);
  auto ex = co_await asio::this_coro::executor;
  auto out = rt::spawn(ex, read_kept(std::move(child->stdout_pipe), proc_output_limit, false));
  auto err = rt::spawn(ex, read_kept(std::move(child->stderr_pipe), proc_error_tail, true));
  AbortReaders readers{out.abort_handle(), err.abort_handle()};

  const auto limit = std::chrono::duration_cast<rt::Duration>(request.limit);
  auto ran = co_await rt::with_timeout(clock, limit, gather(*child, kill.target, out, err));
  if (!ran) {
    if (rt::is_timeout(ran.error()))
      co_return fail(fmt::format("{} timed out after {}s", label,
                                 std::chrono::duration_cast<std::chrono::seconds>(request.limit).count()));
    co_return fail(fmt::format("{} failed: {}", label, ran.error().message()));
  }
  kill.target.reset();
  if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) co_return text::decode_lossy(ran->out);
  const std::string line = last_error_line(ran->err);
  if (!line.empty()) co_return fail(fmt::format("{}: {}", label, line));
  co_return fail(fmt::format("{} exited with {}", label, exit_text(ran->status)));
}

}  // namespace tessarin::engine::automations
