#include "engine/agent_accounts/sign_in/agent_cli_logins.hpp"

#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cli_login_runner.hpp"
#include "engine/agent_accounts/sign_in/cli_output.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "harness/cursor/shim_install.hpp"
#include "harness/launch/search_path.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

using proto::HarnessKind;

void remove_home(const std::filesystem::path& home) {
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace

std::optional<std::string> grok_login_url(std::string_view output) {
  return find_sign_in_url(output, grok_sign_in_domains);
}

std::optional<std::string> hermes_login_url(std::string_view output) {
  return find_sign_in_url(output, hermes_sign_in_domains);
}

std::optional<std::string> cursor_login_url(std::string_view output) {
  auto event = shim_event(output, "auth-url");
  if (!event) return std::nullopt;
  const auto* url = event->find("url");
  if (!url || !url->is_string()) return std::nullopt;
  // Accepted only when the whole text is one address the URL search takes.
  auto found = find_sign_in_url(url->as_string(), cursor_sign_in_domains);
  if (!found || *found != url->as_string()) return std::nullopt;
  return found;
}

rt::Awaitable<Result<api::AgentLoginStart>> start_grok_login(AgentSignIns& sign_ins,
                                                             std::optional<std::string> requester_device_id) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Grok);
  auto login_id = new_login_id();
  const auto data_dir = sign_ins.accounts().locations().data_dir;
  auto home = login_home(data_dir, login_id);
  if (!home) co_return std::unexpected(std::move(home.error()));
  auto building = cli_login_command(sign_ins, HarnessKind::Grok, {"--no-auto-update", "login", "--device-auth"});
  auto command = co_await std::move(building);
  if (!command) {
    remove_home(*home);
    co_return std::unexpected(std::move(command.error()));
  }
  command->set_env("GROK_HOME", home->string());
  if (auto browser = noop_browser(data_dir / "agent-accounts")) command->set_env("BROWSER", browser->string());
  // Named first: GCC 12 mishandles an aggregate temporary inside co_await.
  PreparedCliLogin prepared{.login_id = std::move(login_id),
                            .command = std::move(*command),
                            .home = *home,
                            .harness = HarnessKind::Grok,
                            .find_url = grok_login_url,
                            .exit_decides = false,
                            .requester_device_id = std::move(requester_device_id)};
  auto running = run_cli_login(sign_ins, std::move(prepared));
  co_return co_await std::move(running);
}

rt::Awaitable<Result<api::AgentLoginStart>> start_hermes_login(AgentSignIns& sign_ins, std::string provider) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Hermes);
  auto login_id = new_login_id();
  const auto& locations = sign_ins.accounts().locations();
  auto home = login_home(locations.data_dir, login_id);
  if (!home) co_return std::unexpected(std::move(home.error()));
  auto building =
      cli_login_command(sign_ins, HarnessKind::Hermes, {"auth", "add", provider, "--type", "oauth", "--no-browser"});
  auto command = co_await std::move(building);
  if (!command) {
    remove_home(*home);
    co_return std::unexpected(std::move(command.error()));
  }
  // Hermes writes the login into its live home itself; the private home
  // only takes its shared-auth folder.
  command->set_env("HERMES_HOME", locations.hermes_home.string());
  command->set_env("HERMES_SHARED_AUTH_DIR", (*home / "shared").string());
  PreparedCliLogin prepared{.login_id = std::move(login_id),
                            .command = std::move(*command),
                            .home = *home,
                            .harness = HarnessKind::Hermes,
                            .find_url = hermes_login_url,
                            .exit_decides = true,
                            .requester_device_id = std::nullopt};
  auto running = run_cli_login(sign_ins, std::move(prepared));
  co_return co_await std::move(running);
}

rt::Awaitable<Result<api::AgentLoginStart>> start_cursor_login(AgentSignIns& sign_ins) {
  sign_ins.pending().cancel_logins_of(HarnessKind::Cursor);
  auto login_id = new_login_id();
  const auto data_dir = sign_ins.accounts().locations().data_dir;
  auto home = login_home(data_dir, login_id);
  if (!home) co_return std::unexpected(std::move(home.error()));
  const auto store = *home / "auth.json";
  const auto env = sign_ins.accounts().environment();
  // The override variable (when not empty) is the shim itself; else the
  // pinned SDK is installed once and node runs the shim.
  auto installing = harness::cursor::install_shim(std::nullopt, env, sign_ins.clock());
  auto shim = co_await std::move(installing);
  if (!shim) {
    remove_home(*home);
    co_return fail("Could not start the Cursor login: " + shim.error().text());
  }
  harness::process::Command command(shim->program.string(), env);
  command.args = std::move(shim->args);
  harness::process::set_search_path(command, shim->program.string(), env);
  command.args.emplace_back("login");
  command.args.push_back(store.string());
  PreparedCliLogin prepared{.login_id = std::move(login_id),
                            .command = std::move(command),
                            .home = *home,
                            .harness = HarnessKind::Cursor,
                            .find_url = cursor_login_url,
                            .exit_decides = false,
                            .requester_device_id = std::nullopt};
  auto running = run_cli_login(sign_ins, std::move(prepared));
  co_return co_await std::move(running);
}

}  // namespace tessarin::engine::agent_accounts
