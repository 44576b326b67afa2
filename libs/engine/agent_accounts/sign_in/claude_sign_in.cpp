#include "engine/agent_accounts/sign_in/claude_sign_in.hpp"

#include "base/http/client.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/oauth/callback_listener.hpp"
#include "base/oauth/token_exchange.hpp"
#include "base/text/unicode.hpp"
#include "base/time/clock.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/loopback_callback.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";
constexpr std::chrono::seconds token_request_limit{15};
constexpr std::chrono::seconds profile_request_limit{8};

// The first of the texts that is there.
std::optional<std::string> first_text(std::initializer_list<const std::string*> texts) {
  for (const auto* t : texts)
    if (t) return *t;
  return std::nullopt;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::optional<std::string> subscription_type(const std::optional<std::string>& organization_type) {
  if (organization_type == "claude_max") return "max";
  if (organization_type == "claude_pro") return "pro";
  if (organization_type == "claude_team") return "team";
  if (organization_type == "claude_enterprise") return "enterprise";
  return std::nullopt;
}

// The profile, or nothing: a failed profile request is no failure.
rt::Awaitable<std::optional<json::Value>> read_profile(AgentAccounts& accounts, const std::string& access_token) {
  http::Request request;
  request.url = accounts.endpoints().claude_profile_url;
  request.bearer = access_token;
  request.headers = {"anthropic-beta: oauth-2025-04-20", "Accept: application/json"};
  request.timeout = profile_request_limit;
  request.follow_redirects = false;
  auto response = co_await accounts.http().request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto parsed = json::parse(response->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

std::string authorize_url(const std::string& page, const std::string& client_id, std::string_view redirect_uri,
                          std::string_view scope, const PkcePair& pkce, const std::string& state) {
  return page + "?code=true&client_id=" + client_id + "&response_type=code&redirect_uri=" +
         percent_encode_component(redirect_uri) + "&scope=" + percent_encode_component(scope) +
         "&code_challenge=" + pkce.challenge + "&code_challenge_method=S256&state=" + state;
}

rt::Awaitable<void> run_claude_sign_in(CallbackListener listener, ClaudeCodeExchange exchange,
                                       std::shared_ptr<AgentAccounts> accounts, std::shared_ptr<LoginHandOver> hand_over,
                                       std::shared_ptr<LoginFlowState> flow, const rt::Clock* clock) {
  CallbackFinish finish = [&](const CallbackOutcome& outcome) -> rt::Awaitable<std::string> {
    std::optional<std::string> failure;
    if (const auto* failed = std::get_if<CallbackFailed>(&outcome)) {
      failure = failed->text;
    } else {
      exchange.code = std::get<CallbackCode>(outcome).code;
      auto done = co_await exchange_agent_oauth_code(*accounts, std::move(exchange), hand_over);
      if (!done) failure = done.error().message();
    }
    std::string answer;
    if (failure) {
      answer = failure_answer(harness::redact::redact_text(*failure));
    } else {
      const HttpHeaders location{{"Location", accounts->endpoints().claude_success_url}};
      answer = http_response("302 Found", location, "");
    }
    // Recorded before the tab shows the outcome, so a poll the page prompts
    // finds it.
    if (failure) flow->finish(FlowFailed{*failure});
    else flow->finish(FlowDone{});
    co_return answer;
  };
  (void)co_await wait_for_callback(std::move(listener), *clock, std::move(finish));
}

}  // namespace

json::Value claude_hand_over_value(const FinishedClaudeLogin& login) {
  json::Object profile;
  profile.set("email", login.email);
  profile.set("displayName", text_or_null(login.display_name));
  profile.set("organization", text_or_null(login.organization));
  profile.set("plan", text_or_null(login.plan));
  json::Object value;
  value.set("credentials", login.credentials.find("claudeAiOauth") ? *login.credentials.find("claudeAiOauth")
                                                                    : login.credentials);
  value.set("profile", std::move(profile));
  return value;
}

rt::Awaitable<Result<void>> exchange_agent_oauth_code(AgentAccounts& accounts, ClaudeCodeExchange exchange,
                                                      std::shared_ptr<LoginHandOver> hand_over) {
  const auto& endpoints = accounts.endpoints();
  oauth::TokenRequest request{.url = exchange.token_url,
                              .fields = {{"grant_type", "authorization_code"},
                                         {"code", exchange.code},
                                         {"state", exchange.state},
                                         {"client_id", endpoints.claude_client_id},
                                         {"redirect_uri", exchange.redirect_uri},
                                         {"code_verifier", exchange.verifier}},
                              .timeout = token_request_limit};
  auto texts = token_texts("Anthropic", "rejected the code");
  auto reply = co_await oauth::request_tokens(accounts.http(), std::move(request), std::move(texts));
  if (!reply) co_return fail(std::move(reply.error().text));
  const json::Value& tokens = reply->body;
  const std::string& access = reply->access_token;
  const std::string& refresh = *reply->refresh_token;
  const std::int64_t lifetime = reply->expires_in.value_or(3600);

  const auto profile = co_await read_profile(accounts, access);
  const json::Value* p = profile ? &*profile : nullptr;
  const auto* p_account = json::member(p, "account");
  const auto* p_org = json::member(p, "organization");
  const auto* t_account = tokens.find("account");
  const auto* t_org = tokens.find("organization");
  const auto email =
      first_text({json::string_member(p_account, "email_address"), json::string_member(t_account, "email_address")});
  if (!email) co_return fail(std::string("Could not identify the signed-in account."));
  const auto uuid =
      first_text({json::string_member(p_account, "uuid"), json::string_member(t_account, "uuid")}).value_or(*email);
  const auto org_name = first_text({json::string_member(p_org, "name"), json::string_member(t_org, "name")});
  const auto org_uuid = first_text({json::string_member(p_org, "uuid"), json::string_member(t_org, "uuid")});
  const auto org_type = json::string_member_copy(p_org, "organization_type");
  const auto tier = json::string_member_copy(p_org, "rate_limit_tier");
  const auto display =
      first_text({json::string_member(p_account, "display_name"), json::string_member(p_account, "full_name")});

  const auto scope_text = json::string_member_copy(tokens, "scope").value_or(exchange.scope);
  json::Array scopes;
  for (auto word : text::split_white_space(scope_text)) scopes.emplace_back(std::string(word));

  const std::int64_t now = now_ms();
  json::Object oauth;
  oauth.set("accessToken", access);
  oauth.set("refreshToken", refresh);
  oauth.set("expiresAt", static_cast<long long>(now + lifetime * 1000));
  oauth.set("scopes", std::move(scopes));
  if (auto sub = subscription_type(org_type)) oauth.set("subscriptionType", *sub);
  json::Object credentials;
  credentials.set("claudeAiOauth", std::move(oauth));

  json::Object account;
  account.set("accountUuid", uuid);
  account.set("emailAddress", *email);
  account.set("organizationUuid", text_or_null(org_uuid));
  account.set("organizationName", text_or_null(org_name));
  account.set("displayName", text_or_null(display));
  if (org_type) account.set("organizationType", *org_type);
  if (tier) account.set("organizationRateLimitTier", *tier);
  json::Object config;
  config.set("oauthAccount", std::move(account));

  FinishedClaudeLogin finished{.account_uuid = uuid,
                               .email = *email,
                               .display_name = display,
                               .organization = org_name,
                               .plan = claude_plan_label(org_type, tier),
                               .credentials = std::move(credentials),
                               .claude_config = std::move(config)};
  if (hand_over && *hand_over) {
    auto handed = co_await (*hand_over)(claude_hand_over_value(finished));
    if (!handed) co_return fail(handed.error().message());
    co_return Result<void>{};
  }
  Slot slot{.id = slot_id(HarnessKind::ClaudeCode, uuid),
            .harness = HarnessKind::ClaudeCode,
            .account_key = uuid,
            .profile = SlotProfile{.email = finished.email,
                                   .display_name = finished.display_name,
                                   .organization = finished.organization,
                                   .plan = finished.plan,
                                   .auth_kind = AuthKind::OAuth},
            .credentials = std::move(finished.credentials),
            .claude_config = std::move(finished.claude_config),
            .saved_at = now};
  co_return co_await accounts.save_signed_in_slot(std::move(slot));
}

api::AgentLoginStart start_claude_paste_code(AgentSignIns& sign_ins, std::shared_ptr<LoginHandOver> hand_over) {
  const auto& endpoints = sign_ins.accounts().endpoints();
  auto login_id = new_login_id();
  auto pkce = pkce_pair();
  auto state = random_token();
  auto url = authorize_url(endpoints.claude_paste_authorize_url, endpoints.claude_client_id,
                           endpoints.claude_code_page_url, claude_paste_scope, pkce, state);
  sign_ins.pending().insert(login_id, PasteCodeLogin{.started_at = sign_ins.clock().now(),
                                                     .verifier = std::move(pkce.verifier),
                                                     .state = std::move(state),
                                                     .hand_over = std::move(hand_over)});
  return {.login_id = std::move(login_id), .url = std::move(url), .mode = api::AgentLoginMode::PasteCode};
}

api::AgentLoginStart start_claude_sign_in(AgentSignIns& sign_ins, std::shared_ptr<LoginHandOver> hand_over) {
  auto acceptor = oauth::bind_loopback(sign_ins.executor(), 0);
  if (!acceptor) {
    LOG_WARN(log_target, "no loopback port for the Claude login; pasting the code instead",
             {"error", acceptor.error().message()});
    return start_claude_paste_code(sign_ins, std::move(hand_over));
  }
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec) {
    LOG_WARN(log_target, "Claude login callback has no port; pasting the code instead", {"error", ec.message()});
    return start_claude_paste_code(sign_ins, std::move(hand_over));
  }
  const auto& endpoints = sign_ins.accounts().endpoints();
  auto login_id = new_login_id();
  auto pkce = pkce_pair();
  auto state = random_token();
  const std::string redirect_uri = "http://localhost:" + std::to_string(local.port()) + "/callback";
  auto url = authorize_url(endpoints.claude_authorize_url, endpoints.claude_client_id, redirect_uri,
                           claude_loopback_scope, pkce, state);
  auto flow = std::make_shared<LoginFlowState>();
  flow->url = url;
  ClaudeCodeExchange exchange{.state = state,
                              .verifier = std::move(pkce.verifier),
                              .redirect_uri = redirect_uri,
                              .scope = std::string(claude_loopback_scope),
                              .token_url = endpoints.claude_sign_in_token_url};
  CallbackListener listener{std::move(*acceptor), "/callback", std::move(state), "Claude"};
  auto task = sign_ins.spawn(run_claude_sign_in(std::move(listener), std::move(exchange), sign_ins.accounts_handle(),
                                                std::move(hand_over), flow, &sign_ins.clock()));
  sign_ins.pending().insert(login_id, TaskLogin{.started_at = sign_ins.clock().now(),
                                                .flow = flow,
                                                .task = std::move(task),
                                                .harness = HarnessKind::ClaudeCode});
  return {.login_id = std::move(login_id),
          .url = std::move(url),
          .mode = api::AgentLoginMode::Browser,
          .callback_port = local.port()};
}

rt::Awaitable<Result<api::AgentAccountsSnapshot>> complete_claude_login(AgentSignIns& sign_ins, std::string login_id,
                                                                        std::string pasted) {
  auto found = sign_ins.pending().find(login_id);
  const auto* entry = found ? std::get_if<PasteCodeLogin>(&*found) : nullptr;
  if (!entry) co_return fail(std::string(expired_sign_in_text));
  const auto trimmed = text::trim(pasted);
  std::string code(trimmed);
  std::string state = entry->state;
  if (const auto hash = trimmed.find('#'); hash != std::string_view::npos) {
    code = std::string(trimmed.substr(0, hash));
    state = std::string(trimmed.substr(hash + 1));
  }
  if (state != entry->state) co_return fail(std::string("That code belongs to a different sign-in — start again."));
  if (code.empty()) co_return fail(std::string("That code looks empty — paste the whole code."));
  auto& accounts = sign_ins.accounts();
  ClaudeCodeExchange exchange{.code = std::move(code),
                              .state = std::move(state),
                              .verifier = entry->verifier,
                              .redirect_uri = accounts.endpoints().claude_code_page_url,
                              .scope = std::string(claude_paste_scope),
                              .token_url = accounts.endpoints().claude_token_url};
  auto done = co_await exchange_agent_oauth_code(accounts, std::move(exchange), entry->hand_over);
  if (!done) co_return std::unexpected(std::move(done.error()));
  (void)sign_ins.pending().take(login_id);
  co_return co_await accounts.list(false);
}

}  // namespace tessarin::engine::agent_accounts
