#include "engine/agent_updates/agent_command.hpp"

#include <sys/wait.h>

#include <array>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/masking/redact.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::engine::agent_updates {

constexpr std::string_view log_target = "tessarin_engine::harness_updates";

namespace {

namespace asio = boost::asio;
namespace process = harness::process;

constexpr std::size_t read_chunk = 16384;
constexpr std::size_t trim_above = 2 * kept_output_bytes;

void keep_tail(std::string& buffer) {
  if (buffer.size() > kept_output_bytes) buffer.erase(0, buffer.size() - kept_output_bytes);
}

// The last megabyte of a stream; a read error ends it.
rt::Awaitable<Result<std::string>> read_tail(fs::UniqueFd pipe) {
  std::string buffer;
  if (!pipe) co_return buffer;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, read_chunk> chunk{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      buffer.append(chunk.data(), n);
      if (buffer.size() > trim_above) keep_tail(buffer);
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(Error::io(ec));
  }
  keep_tail(buffer);
  co_return buffer;
}

std::string trimmed(const std::string& bytes) { return std::string(text::trim(text::decode_lossy(bytes))); }

bool has_letter_or_digit(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto c = text::code_point_at(line, i);
    if (text::is_alphanumeric(c.value)) return true;
    i += c.size;
  }
  return false;
}

// The last `count` characters.
std::string_view last_chars(std::string_view text, std::size_t count) {
  const auto total = text::char_count(text);
  if (total <= count) return text;
  return text.substr(text::first_chars(text, total - count).size());
}

struct Collected {
  std::string out;
  std::string err;
  int status = 0;
};

}  // namespace

std::string command_status_text(int raw) {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return fmt::format("signal: {}", WTERMSIG(raw));
  return fmt::format("wait status: {}", raw);
}

std::string failure_detail(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    auto line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (has_letter_or_digit(line)) {
      auto head = text::first_chars(line, detail_chars);
      return head.size() < line.size() ? fmt::format(": {}…", head) : fmt::format(": {}", line);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return {};
}

rt::Awaitable<CommandOutcome> run_agent_command(AgentCommand request, env::Environment env, const rt::Clock& clock) {
  const std::string program = request.program.string();
  process::Command command(program, env);
  command.args = request.args;
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  // Nothing of the engine's own configuration reaches an outside program.
  for (const auto& [name, value] : env.entries())
    if (name.starts_with("TESSARIN_")) command.remove_env(name);
  command.set_env("NO_COLOR", "1");
  for (const auto& [name, value] : request.env) command.set_env(name, value);
  process::set_search_path(command, program, env);

  auto spawned = process::spawn(command);
  if (!spawned) co_return std::unexpected(fmt::format("could not run {}: {}", program, spawned.error().message()));
  process::Child child = std::move(*spawned);
  const auto group = process::guarded_kill_target(child);

  auto ex = co_await asio::this_coro::executor;
  auto out_task = rt::spawn(ex, read_tail(std::move(child.stdout_pipe)));
  auto err_task = rt::spawn(ex, read_tail(std::move(child.stderr_pipe)));
  auto collect = [&]() -> rt::Awaitable<Result<Collected>> {
    auto out = co_await out_task.join();
    if (!out) co_return fail(std::move(out.error()));
    auto err = co_await err_task.join();
    if (!err) co_return fail(std::move(err.error()));
    auto status = co_await child.wait();
    if (!status) co_return fail(std::move(status.error()));
    co_return Collected{std::move(*out), std::move(*err), *status};
  };
  auto collecting = collect();
  auto collected = co_await rt::with_timeout(clock, request.timeout, std::move(collecting));
  // No descendant of the program outlives the run.
  if (group) process::send_signal(*group, SIGKILL);
  if (!collected) {
    out_task.abort();
    err_task.abort();
    if (rt::is_timeout(collected.error())) co_return std::unexpected(fmt::format("{} timed out", program));
    if (!child.status()) (void)co_await child.wait();
    co_return std::unexpected(fmt::format("could not run {}: {}", program, collected.error().message()));
  }
  const bool succeeded = WIFEXITED(collected->status) && WEXITSTATUS(collected->status) == 0;
  auto out = trimmed(collected->out);
  auto err = trimmed(collected->err);
  if (succeeded) co_return out.empty() ? std::move(err) : std::move(out);

  const std::string output = harness::scrub_tokens(err.empty() ? out : err);
  const auto status = command_status_text(collected->status);
  LOG_WARN(log_target, "agent CLI command failed", {"executable", program}, {"status", status},
           {"output", last_chars(output, logged_output_chars)});
  co_return std::unexpected(fmt::format("{} exited with {}{}", program, status, failure_detail(output)));
}

}  // namespace tessarin::engine::agent_updates
