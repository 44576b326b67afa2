#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"

#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime/errors.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/sign_in/acp_sign_in.hpp"
#include "engine/agent_accounts/sign_in/agent_cli_logins.hpp"
#include "engine/agent_accounts/sign_in/chatgpt_sign_in.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "engine/agent_accounts/sign_in/claude_sign_in.hpp"
#include "engine/agent_accounts/sign_in/github_device_sign_in.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

using boost::asio::ip::tcp;
constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::chrono::seconds sweep_period{1};
constexpr std::size_t relayed_answer_cap = 65536;

// A path the browser could have asked for: "/…", at most 8 KiB, without
// white space or control characters.
bool callback_path_ok(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > relayed_path_limit) return false;
  if (text::find_white_space(path) != std::string_view::npos) return false;
  const std::string decoded = text::decode_lossy(path);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto b = static_cast<unsigned char>(decoded[i]);
    if (b < 32 || b == 127) return false;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < decoded.size()) {
      const auto next = static_cast<unsigned char>(decoded[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

api::AgentLoginCallbackResult parse_relayed_answer(std::string_view bytes) {
  const std::string text = text::decode_lossy(bytes);
  api::AgentLoginCallbackResult result;
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  const auto words = text::split_white_space(first_line);
  if (words.size() >= 2) {
    std::string_view word = words[1];
    if (word.starts_with('+')) word.remove_prefix(1);
    std::uint16_t status = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
    if (ec == std::errc() && end == word.data() + word.size() && !word.empty()) result.status = status;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(line.substr(0, colon))) == "location") {
      result.location = std::string(text::trim(line.substr(colon + 1)));
      break;
    }
  }
  return result;
}

rt::Awaitable<Result<api::AgentLoginCallbackResult>> replay_callback(std::uint16_t port, std::string path) {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code last;
  bool connected = false;
  for (const char* host : {"127.0.0.1", "::1"}) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(boost::asio::ip::make_address(host), port), tuple_awaitable);
    if (!ec) {
      connected = true;
      break;
    }
    last = ec;
  }
  if (!connected) co_return fail("couldn't reach the sign-in: " + last.message());
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  auto [write_error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(request), tuple_awaitable);
  (void)written;
  if (write_error) co_return fail("couldn't reach the sign-in: " + write_error.message());
  std::string buffer;
  std::array<char, 4096> area{};
  for (;;) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    if (buffer.size() >= relayed_answer_cap) break;
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(area), tuple_awaitable);
    if (ec == boost::asio::error::eof) break;
    if (ec) co_return fail("couldn't reach the sign-in: " + ec.message());
    buffer.append(area.data(), n);
  }
  co_return parse_relayed_answer(buffer);
}

}  // namespace

std::string unsupported_provider_text(std::string_view provider, std::string_view command) {
  return "tessarin can't add a " + std::string(provider) + " login for " + std::string(command) + " — sign in with `" +
         std::string(command) + "` itself.";
}

Result<SignInChoice> choose_sign_in(proto::HarnessKind harness, const std::optional<std::string>& given) {
  std::optional<std::string> provider = given && !given->empty() ? given : std::nullopt;
  using H = proto::HarnessKind;
  switch (harness) {
    case H::ClaudeCode: return SignInChoice{SignInWay::Claude, std::nullopt};
    case H::Codex: return SignInChoice{SignInWay::CodexLogin, std::nullopt};
    case H::Cursor: return SignInChoice{SignInWay::CursorLogin, std::nullopt};
    case H::Devin: return SignInChoice{SignInWay::DevinAcp, std::nullopt};
    case H::Grok: return SignInChoice{SignInWay::GrokLogin, std::nullopt};
    case H::Antigravity: return SignInChoice{SignInWay::AntigravityAcp, std::nullopt};
    case H::Hermes: {
      const auto p = provider.value_or("openai-codex");
      if (p == "openai-codex" || p == "nous") return SignInChoice{SignInWay::HermesLogin, p};
      return fail(unsupported_provider_text(p, "hermes"));
    }
    case H::Pi: {
      const auto p = provider.value_or("openai-codex");
      if (p == "openai-codex") return SignInChoice{SignInWay::ChatGpt, p};
      if (p == "anthropic")
        return fail(std::string("Claude logins for Pi stay with pi's own /login — tessarin only mints Claude Code "
                                "logins for Claude Code."));
      return fail(unsupported_provider_text(p, "pi"));
    }
    case H::Opencode: {
      const auto p = provider.value_or("openai");
      if (p == "openai") return SignInChoice{SignInWay::ChatGpt, p};
      if (p == "github-copilot") return SignInChoice{SignInWay::GithubDevice, p};
      return fail(unsupported_provider_text(p, "opencode"));
    }
    case H::Mock: break;
  }
  return fail("agent logins are not supported for " + std::string(proto::harness_display_name(harness)));
}

AgentSignIns::AgentSignIns(std::shared_ptr<AgentAccounts> accounts, rt::Executor executor, const rt::Clock& clock,
                           harness::executable::ExecutableCachePtr executables)
    : accounts_(std::move(accounts)), executor_(std::move(executor)), clock_(&clock),
      executables_(harness::executable::shared_or_own(std::move(executables), clock,
                                                      accounts_ ? accounts_->environment() : env::Environment::from({}))),
      relay_(clock), pending_(clock, relay_) {}

AgentSignIns::~AgentSignIns() {
  pending_.cancel_all();
  tasks_.abort_all();
  timer_.abort_all();
}

void AgentSignIns::start() {
  if (started_ || !executor_) return;
  started_ = true;
  (void)timer_.spawn(executor_, sweep_loop());
}

rt::Awaitable<void> AgentSignIns::sweep_loop() {
  for (;;) {
    co_await rt::sleep(*clock_, sweep_period);
    pending_.sweep_stale();
  }
}

rt::Awaitable<void> AgentSignIns::stop() {
  timer_.abort_all();
  pending_.cancel_all();
  tasks_.abort_all();
  co_await tasks_.wait();
  co_await timer_.wait();
}

rt::AbortHandle AgentSignIns::spawn(rt::Awaitable<void> work) {
  return tasks_.spawn(executor_, std::move(work)).abort_handle();
}

rt::Awaitable<Result<api::AgentLoginStart>> AgentSignIns::start_login(api::StartAgentLoginParams params) {
  pending_.sweep_stale();
  auto choice = choose_sign_in(params.harness, params.provider);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  pending_.cancel_logins_of(params.harness);
  // Each way's start; one failure check for all.
  Result<api::AgentLoginStart> made;
  switch (choice->way) {
    case SignInWay::Claude:
      made = start_claude_sign_in(*this, nullptr);
      break;
    case SignInWay::CodexLogin:
      made = co_await start_codex_cli_login(*this, params.requester_device_id);
      break;
    case SignInWay::GithubDevice:
      made = co_await start_github_device_sign_in(*this);
      break;
    case SignInWay::ChatGpt:
      made = co_await start_chatgpt_sign_in(*this, params.harness, *choice->provider);
      break;
    case SignInWay::GrokLogin:
      made = co_await start_grok_login(*this, params.requester_device_id);
      break;
    case SignInWay::HermesLogin:
      made = co_await start_hermes_login(*this, *choice->provider);
      break;
    case SignInWay::CursorLogin:
      made = co_await start_cursor_login(*this);
      break;
    case SignInWay::DevinAcp:
      made = co_await start_devin_login(*this, params.requester_device_id);
      break;
    case SignInWay::AntigravityAcp:
      made = co_await start_antigravity_login(*this, params.requester_device_id);
      break;
  }
  if (!made) co_return std::unexpected(std::move(made.error()));
  api::AgentLoginStart started = std::move(*made);
  const auto port = started.callback_port ? started.callback_port : callback_port_of_url(started.url);
  if (params.requester_device_id && port) relay_.register_login(started.login_id, *port, *params.requester_device_id);
  started.callback_port = port;
  if (params.requester_device_id) {
    if (auto entry = pending_.find(started.login_id))
      if (auto* task = std::get_if<TaskLogin>(&*entry)) {
        std::lock_guard lock(task->flow->mutex);
        task->flow->requester_device_id = params.requester_device_id;
      }
  }
  co_return started;
}

rt::Awaitable<Result<api::AgentLoginPoll>> AgentSignIns::poll_login(std::string login_id) {
  pending_.sweep_stale();
  auto entry = pending_.find(login_id);
  if (!entry) co_return fail(std::string(expired_sign_in_text));
  if (std::holds_alternative<PasteCodeLogin>(*entry)) co_return api::AgentLoginPoll{};
  if (std::holds_alternative<CliLogin>(*entry)) co_return co_await poll_cli_login(*this, std::move(login_id));
  auto& task = std::get<TaskLogin>(*entry);
  api::AgentLoginPoll poll;
  std::optional<std::string> failure;
  bool done = false;
  std::optional<std::string> requester;
  {
    std::lock_guard lock(task.flow->mutex);
    if (std::holds_alternative<FlowDone>(task.flow->outcome)) {
      done = true;
    } else if (auto* failed = std::get_if<FlowFailed>(&task.flow->outcome)) {
      failure = harness::redact::redact_text(failed->text);
    } else {
      poll.url = task.flow->url;
      poll.message = task.flow->message;
      requester = task.flow->requester_device_id;
    }
  }
  if (done) {
    (void)pending_.take(login_id);
    co_return api::AgentLoginPoll{.status = api::AgentLoginStatus::Done};
  }
  if (failure) {
    (void)pending_.take(login_id);
    co_return api::AgentLoginPoll{.status = api::AgentLoginStatus::Error, .message = std::move(failure)};
  }
  if (poll.url) {
    poll.callback_port = callback_port_of_url(*poll.url);
    if (poll.callback_port && requester && !relay_.contains(login_id))
      relay_.register_login(login_id, *poll.callback_port, *requester);
  }
  co_return poll;
}

void AgentSignIns::cancel_login(const std::string& login_id) { pending_.cancel(login_id); }

rt::Awaitable<Result<api::AgentAccountsSnapshot>> AgentSignIns::complete_login(api::CompleteAgentLoginParams params) {
  co_return co_await complete_claude_login(*this, std::move(params.login_id), std::move(params.code));
}

rt::Awaitable<Result<api::AgentLoginCallbackResult>> AgentSignIns::relay_callback(api::AgentLoginCallbackParams params) {
  const auto found = relay_.find_agent_login(std::string(agent_login_key_prefix) + params.login_id,
                                             params.requester_device_id);
  if (const auto* refusal = std::get_if<RelayRefusal>(&found)) co_return fail(refusal->text);
  if (std::holds_alternative<NotAgentLoginKey>(found)) co_return fail(std::string(no_waiting_sign_in_text));
  const auto port = std::get<std::uint16_t>(found);
  if (!callback_path_ok(params.path)) co_return fail(std::string("not a sign-in callback path"));
  auto answered = co_await rt::with_timeout(*clock_, relayed_callback_limit, replay_callback(port, params.path));
  if (!answered && rt::is_timeout(answered.error())) co_return fail(std::string("the sign-in didn't answer its callback"));
  // Any other failure already says the listener could not be reached.
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return std::move(*answered);
}

}  // namespace tessarin::engine::agent_accounts
