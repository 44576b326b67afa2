#include "engine/computer_use/desktop_tool.hpp"

#include <poll.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/text/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"

namespace tessarin::engine::computer_use {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto stop_slice = std::chrono::milliseconds(15);

// One of the tool's pipes, read as it fills, at most the cap; a pipe that
// fails to read counts as empty.
struct PipeDrain {
  fs::UniqueFd fd;
  std::string bytes;
  bool failed = false;
  bool open() const { return fd.get() >= 0; }
  void read_some() {
    std::array<char, 65536> buf;
    const auto room = std::min(buf.size(), desktop_output_cap - bytes.size());
    const auto n = ::read(fd.get(), buf.data(), room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) failed = true;
    if (n > 0) bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (n <= 0 || bytes.size() >= desktop_output_cap) fd = fs::UniqueFd();
  }
  std::string take() { return failed ? std::string() : std::move(bytes); }
};

// Reads whichever pipe has bytes for at most `slice`; false once both ended.
bool drain_for(PipeDrain& out, PipeDrain& err, std::chrono::nanoseconds slice) {
  std::array<pollfd, 2> fds{pollfd{out.fd.get(), POLLIN, 0}, pollfd{err.fd.get(), POLLIN, 0}};
  if (!out.open() && !err.open()) return false;
  const auto ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
  if (::poll(fds.data(), fds.size(), static_cast<int>(ms)) <= 0) return true;
  if (fds[0].revents != 0 && out.open()) out.read_some();
  if (fds[1].revents != 0 && err.open()) err.read_some();
  return out.open() || err.open();
}

// Reads what the pipes hold now, without waiting.
void drain_ready(PipeDrain& out, PipeDrain& err) {
  while (out.open() || err.open()) {
    std::array<pollfd, 2> fds{pollfd{out.fd.get(), POLLIN, 0}, pollfd{err.fd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    if (fds[0].revents != 0 && out.open()) out.read_some();
    if (fds[1].revents != 0 && err.open()) err.read_some();
  }
}

// The tool's answer: one JSON object with "ok".
std::optional<json::Value> answer_in(const PipeDrain& out) {
  if (out.failed) return std::nullopt;
  auto answer = json::parse(out.bytes);
  if (answer && answer->is_object() && answer->find("ok")) return std::move(*answer);
  return std::nullopt;
}

std::unexpected<DesktopToolError> failed(std::string message) {
  return std::unexpected(DesktopToolError{DesktopToolError::Kind::Failed, {}, std::move(message)});
}

}  // namespace

std::optional<DesktopToolLocation> locate_desktop_tool(const env::Environment& env,
                                                       const std::filesystem::path& own_executable) {
  std::filesystem::path data;
  if (auto dir = env.raw("TESSARIN_DATA_DIR"); dir && !dir->empty()) data = *dir;
  else if (auto home = env.raw("HOME"); home && !home->empty()) data = std::filesystem::path(*home) / ".tessarin";
  else return std::nullopt;
  DesktopToolLocation location{{}, data / "quindesk", env};
  if (auto program = env.raw("TESSARIN_QUINDESK"); program && !program->empty()) {
    location.program = *program;
    return location;
  }
  std::error_code ec;
  auto beside = own_executable.parent_path() / "quindesk";
  if (own_executable.empty() || !std::filesystem::is_regular_file(beside, ec)) return std::nullopt;
  location.program = beside;
  return location;
}

std::expected<json::Value, DesktopToolError> spawn_desktop_helper(const DesktopToolLocation& location,
                                                                  const std::vector<std::string>& args,
                                                                  std::chrono::nanoseconds limit,
                                                                  const StopCheck& stop) {
  std::error_code ec;
  std::filesystem::create_directories(location.home, ec);
  if (!ec) std::filesystem::permissions(location.home, std::filesystem::perms::owner_all,
                                        std::filesystem::perm_options::replace, ec);
  if (ec) return failed(fmt::format("could not prepare {}: {}", location.home.string(), ec.message()));

  harness::process::Command command(location.program.string(), location.env);
  command.args = args;
  for (const auto& [name, value] : location.env.entries())
    if (text::decode_lossy(name).starts_with("QUINDESK_") && name != "QUINDESK_HOME") command.remove_env(name);
  command.set_env("QUINDESK_HOME", location.home.string());
  command.stdin_mode = harness::process::Stdio::null;
  command.stdout_mode = harness::process::Stdio::pipe;
  command.stderr_mode = harness::process::Stdio::pipe;
  command.kill_on_drop = true;
  auto child = harness::process::spawn(command);
  if (!child) return failed(fmt::format("could not start {}: {}", location.program.string(), child.error().chain_text()));

  PipeDrain out{std::move(child->stdout_pipe)};
  PipeDrain err{std::move(child->stderr_pipe)};

  // The tool's exit closes its pipes: wake on that at once, and ask the stop
  // check (and the limit) every 15 ms meanwhile.
  const auto start = Clock::now();
  auto give_up = [&](DesktopToolError error) -> std::unexpected<DesktopToolError> {
    (void)child->kill();
    (void)child->wait_blocking();
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto status = child->try_wait();
    if (!status) return give_up({DesktopToolError::Kind::Failed, {}, status.error().chain_text()});
    if (*status) break;
    if (stop && stop()) return give_up({DesktopToolError::Kind::Cancelled, {}, {}});
    const auto elapsed = Clock::now() - start;
    if (elapsed >= limit) return give_up({DesktopToolError::Kind::TimedOut, limit, {}});
    const auto slice = std::min<Clock::duration>(stop_slice, limit - elapsed);
    // Pipes closed but the tool lives on (or is being reaped): short naps.
    if (!drain_for(out, err, slice))
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), slice));
  }
  // Everything the tool wrote sits in its pipes once it has exited. A child
  // it left behind may hold them open (the clipboard owner keeps its
  // inherited streams), so a complete answer is taken at once; only an
  // incomplete one waits for the pipes to close, the run's limit or its stop.
  drain_ready(out, err);
  if (auto answer = answer_in(out)) return std::move(*answer);
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= limit) {
      drain_ready(out, err);
      break;
    }
    if (!drain_for(out, err, std::min<Clock::duration>(stop_slice, limit - elapsed))) break;
    if (stop && stop()) return std::unexpected(DesktopToolError{DesktopToolError::Kind::Cancelled, {}, {}});
  }
  if (auto answer = answer_in(out)) return std::move(*answer);
  const std::string err_text = err.take();
  return failed(fmt::format("quindesk gave no result ({} bytes): {}", out.take().size(),
                            text::first_chars(text::decode_lossy(err_text), 400)));
}

}  // namespace tessarin::engine::computer_use
