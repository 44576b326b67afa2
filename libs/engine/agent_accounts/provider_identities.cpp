#include "engine/agent_accounts/provider_identities.hpp"

#include <array>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_accounts/identities.hpp"

#include <boost/url/parse.hpp>

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::array<KnownProvider, 3> pi_providers{{{"openai-codex", 0}, {"anthropic", 1}, {"github-copilot", 2}}};
constexpr std::array<KnownProvider, 2> opencode_providers{{{"openai", 0}, {"github-copilot", 2}}};

// A failed lookup is asked again only after this long.
constexpr auto failure_kept = std::chrono::seconds(300);
// Each provider request's whole exchange.
constexpr auto lookup_limit = std::chrono::milliseconds(8000);

// A JSON object answer of a 2xx status; nothing for anything else.
rt::Awaitable<std::optional<json::Value>> get_json(http::Client& client, http::Request request) {
  request.timeout = lookup_limit;
  // A token never follows a redirect to another address.
  request.follow_redirects = false;
  auto response = co_await client.request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto value = json::parse(response->body);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

rt::Awaitable<std::optional<IdentityLookups::Identity>> anthropic_identity(const ProviderLookup& lookup,
                                                                          const std::string& provider,
                                                                          const json::Value& entry) {
  auto access = json::nonempty_string_member_copy(&entry, "access");
  if (!access) co_return std::nullopt;
  http::Request request;
  request.url = lookup.endpoints.claude_profile_url;
  request.bearer = *access;
  request.headers = {"anthropic-beta: oauth-2025-04-20"};
  auto answer = co_await get_json(lookup.client, std::move(request));
  const auto* account = answer ? json::object_member(&*answer, "account") : nullptr;
  if (!account) co_return std::nullopt;
  auto email = json::nonempty_string_member_copy(account, "email_address");
  if (!email) co_return std::nullopt;
  const auto id = json::nonempty_string_member_copy(account, "uuid").value_or(*email);
  const auto* organization = json::object_member(&*answer, "organization");
  auto plan = claude_plan_label(json::nonempty_string_member_copy(organization, "organization_type"), json::nonempty_string_member_copy(organization, "rate_limit_tier"));
  co_return IdentityLookups::Identity{
      .account_key = provider + ":" + id,
      .profile = {.email = *email,
                  .display_name = json::nonempty_string_member_copy(account, "display_name").or_else([&] { return json::nonempty_string_member_copy(account, "full_name"); }),
                  .organization = json::nonempty_string_member_copy(organization, "name"),
                  .plan = plan ? "Claude " + *plan : std::string("Claude"),
                  .auth_kind = AuthKind::OAuth}};
}

rt::Awaitable<std::optional<IdentityLookups::Identity>> github_user_identity(const ProviderLookup& lookup,
                                                                            const std::string& provider,
                                                                            const std::string& token,
                                                                            const json::Value& entry) {
  auto base = github_api_base(entry, lookup.endpoints.github_api_url, lookup.endpoints.allow_loopback_http);
  if (!base) co_return std::nullopt;
  http::Request request;
  request.url = *base + "/user";
  request.headers = {"Authorization: token " + token, "Accept: application/vnd.github+json", "User-Agent: tessarin"};
  auto answer = co_await get_json(lookup.client, std::move(request));
  if (!answer) co_return std::nullopt;
  std::optional<std::string> id;
  if (const auto* v = answer->find("id")) {
    if (v->kind() == json::Kind::UInt) id = std::to_string(v->as_uint());
    else if (v->kind() == json::Kind::Int) id = std::to_string(v->as_int());
    else if (v->is_string()) id = v->as_string();
  }
  auto login = json::nonempty_string_member_copy(&*answer, "login");
  if (!id || !login) co_return std::nullopt;
  co_return IdentityLookups::Identity{
      .account_key = provider + ":" + *id,
      .profile = {.email = json::nonempty_string_member_copy(&*answer, "email").value_or(*login),
                  .display_name = json::nonempty_string_member_copy(&*answer, "name").value_or(*login),
                  .organization = json::nonempty_string_member_copy(&entry, "enterpriseUrl"),
                  .plan = std::string("GitHub Copilot"),
                  .auth_kind = AuthKind::OAuth}};
}

// The host of an enterprise address as it is shown, or nothing.
std::optional<std::string> enterprise_host(const std::string& text) {
  std::string url = text.find("://") == std::string::npos ? "https://" + text : text;
  auto any = boost::urls::parse_uri(url);
  if (!any || any->host().empty()) return std::nullopt;
  return text::ascii_lower(any->host());
}

CapturedLogin login_of(const IdentityLookups::Identity& identity, const std::string& provider, json::Value entry) {
  return CapturedLogin{.account_key = identity.account_key,
                       .profile = identity.profile,
                       .store_key = provider,
                       .credentials = std::move(entry),
                       .claude_config = std::nullopt};
}

}  // namespace

std::span<const KnownProvider> known_providers(HarnessKind harness) {
  if (harness == HarnessKind::Pi) return pi_providers;
  if (harness == HarnessKind::Opencode) return opencode_providers;
  return {};
}

std::optional<int> provider_number(HarnessKind harness, std::string_view provider) {
  for (const auto& known : known_providers(harness))
    if (known.name == provider) return known.provider_class;
  return std::nullopt;
}

std::optional<std::string> entry_token(const json::Value& entry) {
  return json::nonempty_string_member_copy(&entry, "refresh").or_else([&] { return json::nonempty_string_member_copy(&entry, "access"); });
}

std::optional<CapturedLogin> chatgpt_identity(std::string_view provider, const json::Value& entry,
                                              const std::optional<std::string>& id_token) {
  const auto* access = entry.find("access");
  if (!access || !access->is_string()) return std::nullopt;
  const auto a = jwt_claims(access->as_string());
  const auto i = id_token ? jwt_claims(*id_token) : std::nullopt;
  const std::string auth_name = std::string(openai_claims_base) + "/auth";
  const std::string profile_name = std::string(openai_claims_base) + "/profile";
  const json::Value* auth = a ? json::object_member(&*a, auth_name) : nullptr;
  if (!auth && i) auth = json::object_member(&*i, auth_name);
  std::optional<std::string> email = a ? json::nonempty_string_member_copy(json::object_member(&*a, profile_name), "email") : std::nullopt;
  if (!email && i) email = json::nonempty_string_member_copy(&*i, "email");
  auto account_id = json::nonempty_string_member_copy(&entry, "accountId").or_else([&] { return json::nonempty_string_member_copy(auth, "chatgpt_account_id"); });
  const auto id = account_id ? account_id : email;
  if (!id) return std::nullopt;
  auto plan = chatgpt_plan(json::nonempty_string_member_copy(auth, "chatgpt_plan_type"));
  return CapturedLogin{.account_key = std::string(provider) + ":" + *id,
                       .profile = {.email = email.value_or("ChatGPT account"),
                                   .display_name = i ? json::nonempty_string_member_copy(&*i, "name") : std::nullopt,
                                   .organization = std::nullopt,
                                   .plan = plan ? *plan : std::string("ChatGPT"),
                                   .auth_kind = AuthKind::OAuth},
                       .store_key = std::string(provider),
                       .credentials = entry,
                       .claude_config = std::nullopt};
}

std::optional<std::string> github_api_base(const json::Value& entry, std::string_view default_base,
                                           bool allow_loopback_http) {
  auto enterprise = json::nonempty_string_member_copy(&entry, "enterpriseUrl");
  if (!enterprise) {
    std::string base(default_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  auto url = trusted_endpoint(*enterprise, std::nullopt, allow_loopback_http);
  if (!url) return std::nullopt;
  if (text::ascii_lower(url->scheme()) == "https") return "https://api." + text::ascii_lower(url->host());
  std::string plain(url->buffer());
  while (!plain.empty() && plain.back() == '/') plain.pop_back();
  return plain;
}

std::optional<IdentityLookups::Entry> IdentityLookups::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void IdentityLookups::store(const std::string& key, Entry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(entry));
}

rt::Awaitable<std::optional<CapturedLogin>> provider_login_identity(ProviderLookup lookup, std::string provider,
                                                                    json::Value entry, HarnessKind harness,
                                                                    int provider_class) {
  if (provider_class == 0) co_return chatgpt_identity(provider, entry, std::nullopt);
  auto token = entry_token(entry);
  if (!token) co_return std::nullopt;

  // A saved login of the same provider with the same token already knows.
  auto list = [data_dir = lookup.data_dir, harness] { return list_slots(data_dir, harness); };
  auto saved = co_await rt::run_blocking(std::move(list));
  if (saved) {
    for (const auto& slot : *saved) {
      if (slot.store_key != provider || entry_token(slot.credentials) != token) continue;
      co_return login_of({slot.account_key, slot.profile}, provider, std::move(entry));
    }
  }

  const std::string hash = short_hash(*token);
  if (provider_class == 2 &&
      !github_api_base(entry, lookup.endpoints.github_api_url, lookup.endpoints.allow_loopback_http)) {
    // An enterprise address this engine will not send the token to: named
    // offline, never asked.
    const auto host = enterprise_host(*json::nonempty_string_member_copy(&entry, "enterpriseUrl"));
    IdentityLookups::Identity offline{
        .account_key = provider + ":enterprise:" + hash,
        .profile = {.email = host ? "GitHub Enterprise account · " + *host : std::string("GitHub Enterprise account"),
                    .plan = std::string("GitHub Copilot"),
                    .auth_kind = AuthKind::OAuth}};
    co_return login_of(offline, provider, std::move(entry));
  }

  const std::string key = provider + ":" + hash;
  if (auto known = lookup.lookups.find(key)) {
    if (known->identity) co_return login_of(*known->identity, provider, std::move(entry));
    if (lookup.clock.now() - known->stored < failure_kept) co_return std::nullopt;
  }
  std::optional<IdentityLookups::Identity> found;
  if (provider_class == 1) found = co_await anthropic_identity(lookup, provider, entry);
  else if (provider_class == 2) found = co_await github_user_identity(lookup, provider, *token, entry);
  lookup.lookups.store(key, IdentityLookups::Entry{found, lookup.clock.now()});
  if (!found) co_return std::nullopt;
  co_return login_of(*found, provider, std::move(entry));
}

}  // namespace tessarin::engine::agent_accounts
