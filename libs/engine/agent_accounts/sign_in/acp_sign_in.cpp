#include "engine/agent_accounts/sign_in/acp_sign_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include <boost/url/parse.hpp>

#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/abort_on_exit.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "engine/agent_accounts/sign_in/sign_in_home.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "engine/agent_accounts/toml_credentials.hpp"
#include "harness/acp/antigravity_signin.hpp"
#include "harness/acp/handshake.hpp"
#include "harness/acp/launch.hpp"
#include "harness/acp/setup_request.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/sign_in_link.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/masking/redact.hpp"
#include "harness/process/child.hpp"
#include "harness/process/owned_child.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

namespace acp = harness::acp;
using proto::HarnessKind;
constexpr std::string_view log_target = "tessarin_engine::agent_accounts";

bool under_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The first URL an output route offers wins; later ones are ignored.
struct UrlTaker {
  std::shared_ptr<LoginFlowState> flow;
  std::function<bool(std::string_view)> filter;
  std::atomic<bool> taken{false};

  void offer(std::string_view text) {
    auto url = acp::extract_url(text);
    if (!url) return;
    if (filter && !filter(*url)) return;
    if (taken.exchange(true)) return;
    std::lock_guard lock(flow->mutex);
    if (!flow->url) flow->url = std::move(*url);
  }
};

rt::Awaitable<void> read_stderr_lines(fs::UniqueFd pipe, std::shared_ptr<UrlTaker> taker) {
  harness::LossyLines lines(std::move(pipe));
  for (;;) {
    auto next = co_await lines.next_line();
    if (!next || !*next) co_return;
    LOG_DEBUG(log_target, "sign-in agent stderr", {"line", harness::redact::redact_text(**next)});
    taker->offer(**next);
  }
}

// `<home>/antigravity-acp/settings.json` through the adapter's reader (the
// file may carry comments): none when absent or without "auth"."type".
Result<std::optional<acp::AntigravityAuthSettings>> read_antigravity_settings(const std::filesystem::path& path) {
  auto read = acp::read_antigravity_auth_settings(path);
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

std::string spawn_failure_text(const Error& error, const std::optional<std::filesystem::path>& cwd,
                               const std::filesystem::path& program) {
  std::error_code ec;
  if (cwd && !std::filesystem::exists(*cwd, ec)) return "io: working directory " + cwd->string() + " does not exist";
  if (error.code() == std::errc::no_such_file_or_directory) return "harness binary not found: " + program.string();
  return "io: " + error.message();
}

struct Exchange {
  harness::JsonRpcClient client;
  rt::Receiver<harness::JsonRpcIncoming> incoming;
};

rt::Awaitable<Result<void>> initialize_and_authenticate(Exchange& exchange, const acp::AcpAgent& agent,
                                                        std::string method,
                                                        std::optional<acp::AntigravityAuthSettings> settings,
                                                        const rt::Clock& clock) {
  auto initializing = exchange.client.request("initialize", json::Value(acp::initialize_params(agent.kind)));
  auto init = co_await std::move(initializing);
  if (!init) co_return fail(acp::request_error(init.error()).text());
  auto chosen = acp::choose_antigravity_auth_method(*init, method, settings);
  if (!chosen) {
    const auto& error = chosen.error();
    if (const auto* protocol = std::get_if<harness::HarnessError::Protocol>(&error.value())) co_return fail(protocol->text);
    co_return fail(error.text());
  }
  json::Object params;
  params.set("methodId", *chosen);
  auto authenticating = acp::setup_request(exchange.client, exchange.incoming, "authenticate",
                                           json::Value(std::move(params)), clock, acp::SetupLimit{std::nullopt, {}});
  auto signed_in = co_await std::move(authenticating);
  if (!signed_in) co_return fail(signed_in.error().text());
  co_return Result<void>{};
}

bool is_loopback_redirect(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "http" || url->has_userinfo() || !url->has_port() || url->port().empty()) return false;
  const auto host = text::ascii_lower(url->encoded_host_and_port().substr(0, url->encoded_host_and_port().rfind(':')));
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::optional<std::string> devin_url_in_log(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    const auto start = text.find("https://", from);
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < text.size()) {
      if (text::find_white_space(text.substr(end)) == 0) break;
      const char c = text[end];
      if (c == '"' || c == '\'' || c == '<' || c == '>') break;
      ++end;
    }
    const auto candidate = text.substr(start, end - start);
    if (is_devin_sign_in_url(candidate)) return std::string(candidate);
    from = start + 8;
  }
}

rt::Awaitable<void> watch_devin_sign_in_url(std::filesystem::path capture_file, std::filesystem::path devin_data,
                                            std::shared_ptr<LoginFlowState> flow, const rt::Clock* clock) {
  for (;;) {
    {
      std::lock_guard lock(flow->mutex);
      if (flow->url) co_return;
    }
    // The work is named: the blocking task keeps a reference to it until
    // it is awaited.
    auto look = [&] { return find_devin_sign_in_url(capture_file, devin_data); };
    auto looking = rt::run_blocking(look);
    auto found = co_await std::move(looking);
    if (found && *found) {
      std::lock_guard lock(flow->mutex);
      flow->url = std::move(**found);
      co_return;
    }
    co_await rt::sleep(*clock, devin_url_watch_period);
  }
}

rt::Awaitable<void> run_devin_sign_in(AgentSignIns* sign_ins, AcpSignIn request, std::filesystem::path home) {
  const auto data = home / "data";
  auto flow = request.flow;
  // The URL watcher ends with the sign-in, however it ends: a cancel aborts
  // the sign-in's task, whose frame then goes.
  const rt::AbortOnExit watching{
      sign_ins->spawn(watch_devin_sign_in_url(home / "browser-url", data / "devin", flow, &sign_ins->clock()))};
  auto exchanging = acp_sign_in(*sign_ins, std::move(request));
  auto signed_in = co_await std::move(exchanging);
  watching.task.abort();
  Result<void> outcome = signed_in;
  if (signed_in) {
    auto read = [&]() -> std::optional<CapturedLogin> {
      auto text = fs::read_file(data / "devin" / "credentials.toml");
      if (!text) return std::nullopt;
      auto credentials = parse_toml_object(*text);
      if (!credentials) return std::nullopt;
      return devin_identity(*credentials);
    };
    auto reading = rt::run_blocking(read);
    auto login = co_await std::move(reading);
    if (!login || !*login) {
      outcome = fail(std::string("Devin reported a successful sign-in, but saved no credentials."));
    } else {
      auto storing = sign_ins->accounts().store_finished_login(HarnessKind::Devin, std::move(**login));
      outcome = co_await std::move(storing);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  if (outcome) flow->finish(FlowDone{});
  else flow->finish(FlowFailed{outcome.error().message()});
}

rt::Awaitable<void> run_antigravity_sign_in(AgentSignIns* sign_ins, AcpSignIn request,
                                            std::optional<std::filesystem::path> antigravity_home) {
  auto flow = request.flow;
  auto exchanging = acp_sign_in(*sign_ins, std::move(request));
  Result<void> outcome = co_await std::move(exchanging);
  if (outcome && antigravity_home) {
    auto check = [&] { return antigravity_saved_method(*antigravity_home); };
    auto checking = rt::run_blocking(check);
    auto method = co_await std::move(checking);
    if (!method || !*method)
      outcome = fail("Antigravity reported a successful sign-in, but no login was saved in " +
                     (*antigravity_home / "antigravity-acp").string() + ".");
  }
  if (outcome) flow->finish(FlowDone{});
  else flow->finish(FlowFailed{outcome.error().message()});
}

}  // namespace

rt::Awaitable<Result<void>> acp_sign_in(AgentSignIns& sign_ins, AcpSignIn request) {
  const auto& agent = request.agent;
  const auto method = request.method ? request.method : agent.default_auth_method;
  if (!method) co_return fail(agent.display_name + " has no sign-in flow");
  const auto env = sign_ins.accounts().environment();
  const auto& clock = sign_ins.clock();
  auto resolving = acp::resolve_or_install_command(agent, env, clock, sign_ins.executables(), false);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(resolved.error().text());

  std::optional<std::filesystem::path> gemini;
  std::optional<acp::AntigravityAuthSettings> settings;
  if (agent.kind == HarnessKind::Antigravity) {
    auto home = harness::antigravity_paths::gemini_home(env);
    if (!home) co_return fail(home.error().text());
    gemini = *home;
    auto read = read_antigravity_settings(*gemini / "antigravity-acp" / "settings.json");
    if (!read) co_return std::unexpected(std::move(read.error()));
    settings = std::move(*read);
  }

  harness::process::Command command(resolved->program.string(), env);
  command.args = resolved->args;
  harness::process::set_search_path(command, resolved->program.string(), env);
  acp::set_antigravity_env(agent.kind, command, resolved->program);
  if (auto home = env.non_empty("HOME")) command.cwd = std::filesystem::path(*home);
  if (gemini) command.set_env("GEMINI_HOME", gemini->string());
  if (request.browser) command.set_env("BROWSER", request.browser->string());
  for (const auto& [name, value] : request.environment) command.set_env(name, value);
  std::optional<std::filesystem::path> scratch;
  if (auto server = acp::installed_pinned_server(agent, env); server && *server == resolved->program) {
    auto made = harness::scratch::create_dir(agent.command_name, env);
    if (!made) co_return fail(made.error().message());
    scratch = *made;
    harness::set_temp_env(scratch->string(), command);
  }
  command.stdin_mode = harness::process::Stdio::pipe;
  command.stdout_mode = harness::process::Stdio::pipe;
  command.stderr_mode = harness::process::Stdio::pipe;
  command.grouping = harness::process::Grouping::new_group;
  command.kill_on_drop = true;
  auto drop_scratch = [&] {
    if (!scratch) return;
    std::error_code ec;
    std::filesystem::remove_all(*scratch, ec);
    if (ec) LOG_WARN(log_target, "could not remove a sign-in scratch folder", {"error", ec.message()});
  };
  auto spawned = harness::process::spawn(command);
  if (!spawned) {
    drop_scratch();
    co_return fail(spawn_failure_text(spawned.error(), command.cwd, resolved->program));
  }
  auto stdin_pipe = std::move(spawned->stdin_pipe);
  auto stdout_pipe = std::move(spawned->stdout_pipe);
  auto stderr_pipe = std::move(spawned->stderr_pipe);
  harness::process::OwnedChild child(std::move(*spawned), clock, command.base_env);
  auto taker = std::make_shared<UrlTaker>();
  taker->flow = request.flow;
  taker->filter = request.url_filter;
  if (stderr_pipe) (void)sign_ins.spawn(read_stderr_lines(std::move(stderr_pipe), taker));
  Result<void> outcome;
  if (!stdin_pipe || !stdout_pipe) {
    outcome = fail(std::string("agent child has no stdio"));
  } else {
    auto started = harness::JsonRpcClient::start(sign_ins.executor(), std::move(stdin_pipe), std::move(stdout_pipe),
                                                 [taker](std::string rest) { taker->offer(rest); });
    Exchange exchange{std::move(started.client), std::move(started.incoming)};
    auto exchanging = initialize_and_authenticate(exchange, agent, *method, settings, clock);
    auto limited = co_await rt::with_timeout(clock, acp_sign_in_limit, std::move(exchanging));
    if (!limited && rt::is_timeout(limited.error()))
      outcome = fail(agent.display_name + " sign-in did not finish within 5 minutes");
    else
      outcome = std::move(limited);
  }
  auto stopping = child.shutdown({}, agent.timings.stop_grace);
  co_await std::move(stopping);
  drop_scratch();
  co_return outcome;
}

bool is_devin_sign_in_url(std::string_view text) {
  const auto trimmed = text::trim(text);
  auto url = boost::urls::parse_uri(trimmed);
  if (!url || url->scheme() != "https" || url->has_userinfo() || url->has_port()) return false;
  std::string host = text::ascii_lower(url->host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  bool on_site = false;
  for (auto domain : devin_sign_in_domains) on_site = on_site || under_domain(host, domain);
  if (!on_site) return false;
  const std::string_view path = url->encoded_path();
  if (!(path.starts_with("/auth/cli/") || path == "/editor/signin" || path.starts_with("/editor/signin/"))) return false;
  for (auto param : url->params())
    if (param.key == "redirect_uri" && !is_loopback_redirect(param.value)) return false;
  return true;
}

std::optional<std::string> find_devin_sign_in_url(const std::filesystem::path& capture_file,
                                                  const std::filesystem::path& devin_data) {
  if (auto text = fs::read_file(capture_file)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const auto line = text::trim(rest.substr(0, nl));
      if (is_devin_sign_in_url(line)) return std::string(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  std::vector<std::filesystem::path> folders{devin_data};
  while (!folders.empty()) {
    const auto folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      std::error_code kind_error;
      if (entry.is_directory(kind_error)) {
        folders.push_back(entry.path());
        continue;
      }
      if (entry.path().extension() != ".log") continue;
      auto text = fs::read_file(entry.path());
      if (!text) continue;
      if (auto url = devin_url_in_log(*text)) return url;
    }
  }
  return std::nullopt;
}

rt::Awaitable<Result<api::AgentLoginStart>> start_devin_login(AgentSignIns& sign_ins,
                                                              std::optional<std::string> requester_device_id) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Devin);
  auto agent = acp::devin_agent();
  auto login_id = new_login_id();
  const auto data_dir = sign_ins.accounts().locations().data_dir;
  auto home = login_home(data_dir, login_id);
  if (!home) co_return std::unexpected(std::move(home.error()));
  for (const char* folder : {"data", "config", "cache"})
    if (auto made = ensure_private_dir(*home / folder); !made) co_return std::unexpected(std::move(made.error()));
  const auto capture = *home / "browser-url";
  {
    fs::UniqueFd fd(::open(capture.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) co_return fail(Error::io(errno));
  }
  const auto accounts_dir = data_dir / "agent-accounts";
  auto flow = std::make_shared<LoginFlowState>();
  flow->requester_device_id = std::move(requester_device_id);
  AcpSignIn request{.agent = std::move(agent),
                    .method = std::string("devin-browser"),
                    .browser = record_browser(accounts_dir),
                    .environment = {{"XDG_DATA_HOME", (*home / "data").string()},
                                    {"XDG_CONFIG_HOME", (*home / "config").string()},
                                    {"XDG_CACHE_HOME", (*home / "cache").string()},
                                    {"TESSARIN_LOGIN_URL_FILE", capture.string()}},
                    .url_filter = is_devin_sign_in_url,
                    .flow = flow};
  auto task = sign_ins.spawn(run_devin_sign_in(&sign_ins, std::move(request), *home));
  sign_ins.pending().insert(login_id, TaskLogin{.home = *home,
                                                .started_at = sign_ins.clock().now(),
                                                .flow = flow,
                                                .task = std::move(task),
                                                .callback_port = std::nullopt,
                                                .harness = HarnessKind::Devin});
  co_return api::AgentLoginStart{.login_id = std::move(login_id), .url = "", .mode = api::AgentLoginMode::Browser};
}

rt::Awaitable<Result<api::AgentLoginStart>> start_antigravity_login(AgentSignIns& sign_ins,
                                                                    std::optional<std::string> requester_device_id) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Antigravity);
  auto login_id = new_login_id();
  auto flow = std::make_shared<LoginFlowState>();
  flow->requester_device_id = std::move(requester_device_id);
  const auto& locations = sign_ins.accounts().locations();
  std::optional<std::filesystem::path> script;
  if (auto accounts_dir = agent_accounts_dir(locations.data_dir)) script = noop_browser(*accounts_dir);
  AcpSignIn request{.agent = acp::antigravity_agent(),
                    .method = std::nullopt,
                    .browser = script,
                    .environment = {},
                    .url_filter = {},
                    .flow = flow};
  auto task = sign_ins.spawn(run_antigravity_sign_in(&sign_ins, std::move(request), locations.antigravity_home));
  sign_ins.pending().insert(login_id, TaskLogin{.home = std::nullopt,
                                                .started_at = sign_ins.clock().now(),
                                                .flow = flow,
                                                .task = std::move(task),
                                                .callback_port = std::nullopt,
                                                .harness = HarnessKind::Antigravity});
  co_return api::AgentLoginStart{.login_id = std::move(login_id), .url = "", .mode = api::AgentLoginMode::Browser};
}

std::optional<std::string> antigravity_saved_method(const std::filesystem::path& antigravity_home) {
  const auto folder = antigravity_home / "antigravity-acp";
  std::string method = "oauth-personal";
  if (auto settings = read_antigravity_settings(folder / "settings.json"); settings && *settings)
    method = (*settings)->method_id;
  if (method != "oauth-personal" && method != "oauth-business") return method;
  const auto token = folder / (method == "oauth-personal" ? "acp_token.json" : "acp_business_token.json");
  std::error_code ec;
  if (std::filesystem::is_regular_file(token, ec)) return method;
  return std::nullopt;
}

}  // namespace tessarin::engine::agent_accounts
