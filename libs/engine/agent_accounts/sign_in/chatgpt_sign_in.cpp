#include "engine/agent_accounts/sign_in/chatgpt_sign_in.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "base/http/client.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/oauth/token_exchange.hpp"
#include "base/oauth/callback_listener.hpp"
#include "base/runtime/errors.hpp"
#include "base/time/clock.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/provider_identities.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/loopback_callback.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

using boost::asio::ip::tcp;
constexpr std::chrono::seconds token_request_limit{15};
constexpr std::chrono::milliseconds port_release_wait{20};
constexpr int port_release_tries = 100;

std::string port_in_use_text(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is in use — another ChatGPT sign-in (codex login, OpenCode or Pi) is running. Finish or cancel it, then "
         "try again.";
}

Result<tcp::acceptor> bind_at(const rt::Executor& executor, const char* address, std::uint16_t port,
                              boost::system::error_code& ec) {
  auto acceptor = oauth::listen_loopback(executor, address, port);
  if (!acceptor) {
    ec = acceptor.error();
    return fail(ec.message());
  }
  return std::move(*acceptor);
}

std::optional<std::string> account_id_of(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  auto claims = jwt_claims(*token);
  const auto* auth = claims ? json::object_member(*claims, std::string(openai_claims_base) + "/auth") : nullptr;
  return json::string_member_copy(auth, "chatgpt_account_id");
}

struct ChatGptExchange {
  std::string state;
  std::string verifier;
  std::string redirect_uri;
  std::string provider;
  HarnessKind harness = HarnessKind::Pi;
};

rt::Awaitable<Result<void>> exchange_and_save(AgentAccounts& accounts, const ChatGptExchange& exchange,
                                              const std::string& code) {
  const auto& endpoints = accounts.endpoints();
  auto issuer = endpoints.openai_auth_url;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  oauth::TokenRequest request{.url = issuer + "/oauth/token",
                              .fields = {{"grant_type", "authorization_code"},
                                         {"code", code},
                                         {"redirect_uri", exchange.redirect_uri},
                                         {"client_id", endpoints.chatgpt_client_id},
                                         {"code_verifier", exchange.verifier}},
                              .encoding = oauth::GrantEncoding::form,
                              .timeout = token_request_limit};
  auto texts = token_texts("OpenAI", "rejected the sign-in");
  auto reply = co_await oauth::request_tokens(accounts.http(), std::move(request), std::move(texts));
  if (!reply) co_return fail(std::move(reply.error().text));
  const std::optional<std::string> access = reply->access_token;
  const auto& refresh = reply->refresh_token;
  const auto id_token = json::string_member_copy(reply->body, "id_token");
  const std::int64_t lifetime = reply->expires_in.value_or(3600);
  json::Object entry;
  entry.set("type", "oauth");
  entry.set("access", *access);
  entry.set("refresh", *refresh);
  entry.set("expires", static_cast<long long>(now_ms() + lifetime * 1000));
  auto account_id = account_id_of(id_token);
  if (!account_id) account_id = account_id_of(access);
  if (account_id) entry.set("accountId", *account_id);
  auto login = chatgpt_identity(exchange.provider, json::Value(std::move(entry)), id_token);
  if (!login) co_return fail(std::string("Could not identify the signed-in ChatGPT account."));
  co_return co_await accounts.store_finished_login(exchange.harness, std::move(*login));
}

rt::Awaitable<void> run_chatgpt_sign_in(CallbackListener listener, ChatGptExchange exchange,
                                        std::shared_ptr<AgentAccounts> accounts, std::shared_ptr<LoginFlowState> flow,
                                        const rt::Clock* clock) {
  CallbackFinish finish = [&](const CallbackOutcome& outcome) -> rt::Awaitable<std::string> {
    std::optional<std::string> failure;
    if (const auto* failed = std::get_if<CallbackFailed>(&outcome)) {
      failure = failed->text;
    } else {
      auto saved = co_await exchange_and_save(*accounts, exchange, std::get<CallbackCode>(outcome).code);
      if (!saved) failure = saved.error().message();
    }
    std::string page;
    if (failure) {
      page = failure_answer(harness::redact::redact_text(*failure));
    } else {
      const HttpHeaders html{{"Content-Type", "text/html; charset=utf-8"}};
      page = http_response("200 OK", html,
                           "<!doctype html><title>Signed in</title><p>Signed in to ChatGPT.</p><p>You can close this "
                           "tab and return to Tessarin.</p>");
    }
    // Recorded before the tab shows the outcome, so a poll the page
    // prompts finds it.
    if (failure) flow->finish(FlowFailed{*failure});
    else flow->finish(FlowDone{});
    co_return page;
  };
  auto work = [&]() -> rt::Awaitable<Result<void>> {
    (void)co_await wait_for_callback(std::move(listener), *clock, finish);
    co_return Result<void>{};
  };
  auto done = co_await rt::with_timeout(*clock, chatgpt_sign_in_limit, work());
  if (!done && rt::is_timeout(done.error())) flow->finish(FlowFailed{"The sign-in timed out."});
}

}  // namespace

rt::Awaitable<Result<api::AgentLoginStart>> start_chatgpt_sign_in(AgentSignIns& sign_ins, HarnessKind harness,
                                                                 std::string provider) {
  sign_ins.pending().cancel_logins_of(harness);
  sign_ins.pending().free_port_1455();
  const auto& endpoints = sign_ins.accounts().endpoints();
  const auto wanted = endpoints.chatgpt_callback_port;
  boost::system::error_code ec;
  // A sign-in cancelled just now lets go of the port once its task has
  // unwound: a moment's grace before the port counts as taken.
  auto acceptor = bind_at(sign_ins.executor(), "127.0.0.1", wanted, ec);
  for (int tries = 0; !acceptor && ec == boost::asio::error::address_in_use && tries < port_release_tries; ++tries) {
    co_await rt::sleep(sign_ins.clock(), port_release_wait);
    acceptor = bind_at(sign_ins.executor(), "127.0.0.1", wanted, ec);
  }
  if (!acceptor) {
    if (ec == boost::asio::error::address_in_use) co_return fail(port_in_use_text(wanted));
    acceptor = bind_at(sign_ins.executor(), "::1", wanted, ec);
    if (!acceptor) {
      if (ec == boost::asio::error::address_in_use) co_return fail(port_in_use_text(wanted));
      co_return fail("Could not open the sign-in callback: " + ec.message());
    }
  }
  const auto local = acceptor->local_endpoint(ec);
  if (ec) co_return fail("sign-in callback has no port: " + ec.message());
  const auto port = local.port();
  auto login_id = new_login_id();
  auto pkce = pkce_pair();
  auto state = random_token();
  const std::string redirect_uri = "http://localhost:" + std::to_string(port) + "/auth/callback";
  auto issuer = endpoints.openai_auth_url;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  auto url = issuer + "/oauth/authorize?response_type=code&client_id=" + endpoints.chatgpt_client_id +
             "&redirect_uri=" + percent_encode_component(redirect_uri) + "&scope=" +
             percent_encode_component(chatgpt_scope) + "&code_challenge=" + pkce.challenge +
             "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true&state=" +
             state + "&originator=" + (harness == HarnessKind::Pi ? "pi" : "opencode");
  auto flow = std::make_shared<LoginFlowState>();
  flow->url = url;
  ChatGptExchange exchange{.state = state,
                           .verifier = std::move(pkce.verifier),
                           .redirect_uri = redirect_uri,
                           .provider = std::move(provider),
                           .harness = harness};
  CallbackListener listener{std::move(*acceptor), "/auth/callback", std::move(state), "ChatGPT"};
  auto task = sign_ins.spawn(
      run_chatgpt_sign_in(std::move(listener), std::move(exchange), sign_ins.accounts_handle(), flow, &sign_ins.clock()));
  sign_ins.pending().insert(login_id, TaskLogin{.started_at = sign_ins.clock().now(),
                                                .flow = flow,
                                                .task = std::move(task),
                                                .callback_port = port,
                                                .harness = harness});
  api::AgentLoginStart started{
      .login_id = std::move(login_id), .url = std::move(url), .mode = api::AgentLoginMode::Browser, .callback_port = port};
  co_return started;
}

}  // namespace tessarin::engine::agent_accounts
