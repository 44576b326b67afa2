#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/fs/read_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/json/parse.hpp"
#include "base/time/clock.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/save_login.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cli_login_runner.hpp"
#include "engine/agent_accounts/sign_in/cli_output.hpp"
#include "harness/codex/executable.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view codex_login_hosts[] = {"auth.openai.com"};
constexpr std::chrono::milliseconds waiter_period{200};
constexpr std::chrono::milliseconds url_wait_period{100};
constexpr std::chrono::seconds url_wait_limit{5};

bool under_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

rt::Awaitable<void> read_pipe(int fd, std::shared_ptr<SignInChild> child) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), tuple_awaitable);
    if (ec || n == 0) co_return;
    auto text = text::decode_lossy(std::string_view(buffer.data(), n));
    std::lock_guard lock(child->mutex);
    child->output += text;
  }
}

rt::Awaitable<void> wait_child(std::shared_ptr<SignInChild> child, const rt::Clock* clock) {
  for (;;) {
    {
      std::lock_guard lock(child->mutex);
      if (!child->child) co_return;
      auto status = child->child->try_wait();
      if (!status) {
        child->exit = ChildEnded{};
        child->child.reset();
        co_return;
      }
      if (*status) {
        if (WIFEXITED(**status)) child->exit = ChildExited{WEXITSTATUS(**status)};
        else child->exit = ChildEnded{};
        child->child.reset();
        co_return;
      }
    }
    co_await rt::sleep(*clock, waiter_period);
  }
}

std::optional<std::string> codex_login_url(std::string_view output) {
  return find_sign_in_url(output, codex_login_hosts);
}

}  // namespace

std::shared_ptr<SignInChild> capture_sign_in_child(AgentSignIns& sign_ins, harness::process::Child started,
                                                   std::vector<rt::AbortHandle>& watchers) {
  auto child = std::make_shared<SignInChild>();
  const int out_fd = started.stdout_pipe.release();
  const int err_fd = started.stderr_pipe.release();
  child->child.emplace(std::move(started));
  if (out_fd >= 0) watchers.push_back(sign_ins.spawn(read_pipe(out_fd, child)));
  if (err_fd >= 0) watchers.push_back(sign_ins.spawn(read_pipe(err_fd, child)));
  watchers.push_back(sign_ins.spawn(wait_child(child, &sign_ins.clock())));
  return child;
}

void SignInChild::stop() {
  std::lock_guard lock(mutex);
  if (!child) return;
  // The whole group: an npm-installed program runs its real binary as a
  // grandchild, which would otherwise keep the sign-in's port.
  if (auto pid = child->pid()) ::kill(-*pid, SIGKILL);
  (void)child->kill();
}

Result<std::filesystem::path> login_home(const std::filesystem::path& data_dir, std::string_view login_id) {
  auto accounts = agent_accounts_dir(data_dir);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto home = *accounts / (".login-" + std::string(login_id));
  if (auto made = ensure_private_dir(home); !made) return std::unexpected(std::move(made.error()));
  return home;
}

std::optional<std::filesystem::path> noop_browser(const std::filesystem::path& accounts_dir) {
  const auto path = accounts_dir / ".noop-browser";
  if (auto text = fs::read_file(path); text && *text == noop_browser_script) return path;
  if (!write_atomic(path, noop_browser_script, false)) return std::nullopt;
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0755), ec);
  if (ec) return std::nullopt;
  return path;
}

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char next = text[i + 1];
    i += 1;
    if (next == '[') {
      while (++i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 64 && c <= 126) break;
      }
    } else if (next == ']') {
      while (++i < text.size()) {
        if (text[i] == '\x07') break;
        if (text[i] == '\x1b') {
          ++i;
          break;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> find_sign_in_url(std::string_view text, std::span<const std::string_view> domains) {
  const std::string t = strip_terminal_escapes(text);
  std::size_t from = 0;
  for (;;) {
    const auto start = t.find("https://", from);
    if (start == std::string::npos) return std::nullopt;
    std::size_t end = start;
    while (end < t.size()) {
      const std::string_view rest = std::string_view(t).substr(end);
      if (text::find_white_space(rest) == 0) break;
      const char c = t[end];
      if (c == '"' || c == '\'' || c == '<' || c == '>') break;
      ++end;
    }
    std::string candidate = t.substr(start, end - start);
    while (!candidate.empty() && std::string_view(".,;)]").find(candidate.back()) != std::string_view::npos)
      candidate.pop_back();
    if (auto url = boost::urls::parse_uri(candidate); url && url->scheme() == "https" && !url->has_userinfo() &&
                                                       !url->has_port()) {
      std::string host = text::ascii_lower(url->host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      for (auto domain : domains)
        if (under_domain(host, domain)) return candidate;
    }
    from = end;
  }
}

std::string cli_failure_text(std::string_view output) {
  if (auto fatal = shim_fatal_message(output)) return std::move(*fatal);
  const std::string stripped = strip_terminal_escapes(output);
  std::string_view trimmed = text::trim(stripped);
  if (trimmed.empty()) return "sign-in failed";
  const auto nl = trimmed.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  return std::string(last);
}

rt::Awaitable<Result<api::AgentLoginStart>> start_codex_cli_login(AgentSignIns& sign_ins,
                                                                  std::optional<std::string> requester_device_id) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Codex);
  sign_ins.pending().free_port_1455();
  auto& accounts = sign_ins.accounts();
  const auto data_dir = accounts.locations().data_dir;
  auto login_id = new_login_id();
  auto home = login_home(data_dir, login_id);
  if (!home) co_return std::unexpected(std::move(home.error()));
  const auto env = accounts.environment();
  auto command = co_await rt::run_blocking([&]() {
    return harness::codex::login_command(
        *home, [&]() { return harness::codex::resolve_executable(std::nullopt, env, *sign_ins.executables()); }, env);
  });
  auto drop_home = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(*home, ignored);
  };
  if (!command) {
    drop_home();
    co_return fail(command.error().message());
  }
  if (!*command) {
    drop_home();
    const auto& error = command->error();
    if (const auto* missing = std::get_if<harness::HarnessError::BinaryNotFound>(&error.value()))
      co_return fail("The `codex` CLI was not found on this device — install it first. (" + missing->text + ")");
    co_return fail("Could not resolve the codex CLI for login: " + error.text());
  }
  auto cmd = std::move(**command);
  if (auto browser = noop_browser(data_dir / "agent-accounts")) cmd.set_env("BROWSER", browser->string());
  // Named first: GCC 12 mishandles an aggregate temporary inside co_await.
  PreparedCliLogin prepared{.login_id = std::move(login_id),
                            .command = std::move(cmd),
                            .home = *home,
                            .harness = HarnessKind::Codex,
                            .find_url = codex_login_url,
                            .exit_decides = false,
                            .requester_device_id = std::move(requester_device_id)};
  auto running = run_cli_login(sign_ins, std::move(prepared));
  co_return co_await std::move(running);
}

rt::Awaitable<Result<api::AgentLoginPoll>> poll_cli_login(AgentSignIns& sign_ins, std::string login_id) {
  auto found = sign_ins.pending().find(login_id);
  if (!found || !std::holds_alternative<CliLogin>(*found)) co_return fail(std::string(expired_sign_in_text));
  const auto cli = std::get<CliLogin>(std::move(*found));
  ChildExit exit;
  std::string output;
  {
    std::lock_guard lock(cli.child->mutex);
    exit = cli.child->exit;
    output = cli.child->output;
  }
  if (cli.exit_decides) {
    if (const auto* e = std::get_if<ChildExited>(&exit); e && e->code == 0) {
      sign_ins.pending().cancel(login_id);
      co_return api::AgentLoginPoll{.status = api::AgentLoginStatus::Done};
    }
  } else {
    auto login = co_await rt::run_blocking([&]() -> std::optional<CapturedLogin> {
      auto text = fs::read_file(cli.home / "auth.json");
      if (!text) return std::nullopt;
      auto auth = json::parse(*text);
      if (!auth || !auth->is_object()) return std::nullopt;
      switch (cli.harness) {
        case HarnessKind::Codex: return codex_identity(*auth);
        case HarnessKind::Cursor: return cursor_identity(*auth, now_ms());
        case HarnessKind::Grok: return grok_identity(*auth);
        default: return std::nullopt;
      }
    });
    if (login && *login) {
      if (auto saved = co_await sign_ins.accounts().store_finished_login(cli.harness, std::move(**login)); !saved)
        co_return std::unexpected(std::move(saved.error()));
      sign_ins.pending().cancel(login_id);
      co_return api::AgentLoginPoll{.status = api::AgentLoginStatus::Done};
    }
  }
  if (!std::holds_alternative<ChildRunning>(exit)) {
    sign_ins.pending().cancel(login_id);
    const auto* e = std::get_if<ChildExited>(&exit);
    std::string message = e && e->code == 0 ? std::string("The sign-in finished without credentials.")
                                            : harness::redact::redact_text(cli_failure_text(output));
    co_return api::AgentLoginPoll{.status = api::AgentLoginStatus::Error, .message = std::move(message)};
  }
  api::AgentLoginPoll poll;
  poll.url = cli.find_url(output);
  if (cli.harness == HarnessKind::Grok || cli.harness == HarnessKind::Hermes)
    if (auto code = find_device_code(output)) poll.message = code_message(*code);
  if (poll.url) {
    poll.callback_port = callback_port_of_url(*poll.url);
    if (poll.callback_port && cli.requester_device_id && !sign_ins.relay().contains(login_id))
      sign_ins.relay().register_login(login_id, *poll.callback_port, *cli.requester_device_id);
  }
  co_return poll;
}

CapturedSignInChild capture_sign_in_child(AgentSignIns& sign_ins, harness::process::Child started) {
  CapturedSignInChild captured;
  captured.child = capture_sign_in_child(sign_ins, std::move(started), captured.watchers);
  return captured;
}

rt::Awaitable<std::string> wait_for_sign_in_url(std::shared_ptr<SignInChild> child, UrlFinder find,
                                                const rt::Clock& clock) {
  const auto deadline = clock.now() + url_wait_limit;
  for (;;) {
    {
      std::lock_guard lock(child->mutex);
      if (auto url = find(child->output)) co_return *url;
      if (!std::holds_alternative<ChildRunning>(child->exit)) co_return std::string();
    }
    if (clock.now() > deadline) co_return std::string();
    co_await rt::sleep(clock, url_wait_period);
  }
}

std::optional<std::string> find_codex_login_url(std::string_view output) { return codex_login_url(output); }

}  // namespace tessarin::engine::agent_accounts
