#include "engine/agent_accounts/sign_in/github_device_sign_in.hpp"

#include "base/http/client.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/errors.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/loopback_callback.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

std::string trimmed_origin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

http::Request form_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {"Accept: application/json", "User-Agent: tessarin",
                     "Content-Type: application/x-www-form-urlencoded"};
  request.body = std::move(body);
  request.follow_redirects = false;
  return request;
}

struct DevicePoll {
  std::string origin;
  std::string client_id;
  std::string device_code;
  std::uint64_t interval = 5;
};

rt::Awaitable<Result<void>> poll_until_signed_in(AgentAccounts& accounts, DevicePoll poll, const rt::Clock& clock) {
  std::uint64_t interval = poll.interval == 0 ? 1 : poll.interval;
  std::string token;
  for (;;) {
    co_await rt::sleep(clock, std::chrono::seconds(interval));
    auto response = co_await accounts.http().request(
        form_post(poll.origin + "/login/oauth/access_token",
                  "client_id=" + percent_encode_component(poll.client_id) +
                      "&device_code=" + percent_encode_component(poll.device_code) +
                      "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"));
    if (!response) continue;
    auto body = json::parse(response->body);
    if (!body) continue;
    if (auto access = json::nonempty_string_member_copy(*body, "access_token")) {
      token = std::move(*access);
      break;
    }
    const auto error = json::nonempty_string_member_copy(*body, "error");
    if (!error || *error == "authorization_pending") continue;
    if (*error == "slow_down") {
      interval += 5;
      continue;
    }
    if (*error == "expired_token") co_return fail(std::string("The GitHub code expired — start again."));
    if (*error == "access_denied") co_return fail(std::string("The sign-in was declined on GitHub."));
    co_return fail("GitHub sign-in failed: " + *error);
  }
  json::Object entry;
  entry.set("type", "oauth");
  entry.set("refresh", token);
  entry.set("access", token);
  entry.set("expires", 0);
  auto login = co_await accounts.identify_provider_entry(HarnessKind::Opencode, "github-copilot",
                                                         json::Value(std::move(entry)));
  if (!login) co_return fail(std::string("Could not identify the signed-in GitHub account."));
  login->store_key = "github-copilot";
  login->replace_profile = true;
  co_return co_await accounts.store_finished_login(HarnessKind::Opencode, std::move(*login));
}

rt::Awaitable<void> run_github_device_sign_in(std::shared_ptr<AgentAccounts> accounts, DevicePoll poll,
                                              std::shared_ptr<LoginFlowState> flow, const rt::Clock* clock) {
  auto done = co_await rt::with_timeout(*clock, device_sign_in_limit, poll_until_signed_in(*accounts, std::move(poll), *clock));
  if (done) flow->finish(FlowDone{});
  else if (rt::is_timeout(done.error())) flow->finish(FlowFailed{"The sign-in timed out."});
  else flow->finish(FlowFailed{done.error().message()});
}

}  // namespace

rt::Awaitable<Result<api::AgentLoginStart>> start_github_device_sign_in(AgentSignIns& sign_ins) {
  auto& accounts = sign_ins.accounts();
  const auto origin = trimmed_origin(accounts.endpoints().github_web_url);
  const auto client_id = accounts.endpoints().github_client_id;
  auto response = co_await accounts.http().request(
      form_post(origin + "/login/device/code",
                "client_id=" + percent_encode_component(client_id) + "&scope=read%3Auser"));
  if (!response) co_return fail("Couldn't reach GitHub: " + response.error().message());
  if (response->status >= 400 && response->status <= 599)
    co_return fail("GitHub refused the sign-in: The requested URL returned error: " + std::to_string(response->status));
  auto body = json::parse(response->body);
  if (!body) co_return fail("GitHub returned junk: " + body.error().message());
  const auto device_code = json::nonempty_string_member_copy(*body, "device_code");
  const auto user_code = json::nonempty_string_member_copy(*body, "user_code");
  const auto verification = json::nonempty_string_member_copy(*body, "verification_uri");
  if (!device_code || !user_code || !verification)
    co_return fail(std::string("GitHub didn't return a sign-in code — try again."));
  std::uint64_t interval = 5;
  if (const auto* v = body->find("interval"); v && v->kind() == json::Kind::UInt) interval = v->as_uint();

  auto flow = std::make_shared<LoginFlowState>();
  flow->url = *verification;
  flow->message = "Enter the code " + *user_code + " on GitHub.";
  auto login_id = new_login_id();
  auto task = sign_ins.spawn(run_github_device_sign_in(
      sign_ins.accounts_handle(), DevicePoll{origin, client_id, *device_code, interval}, flow, &sign_ins.clock()));
  sign_ins.pending().insert(login_id, TaskLogin{.started_at = sign_ins.clock().now(),
                                                .flow = flow,
                                                .task = std::move(task),
                                                .harness = HarnessKind::Opencode});
  api::AgentLoginStart started{.login_id = std::move(login_id), .url = *verification, .mode = api::AgentLoginMode::Browser};
  co_return started;
}

}  // namespace tessarin::engine::agent_accounts
