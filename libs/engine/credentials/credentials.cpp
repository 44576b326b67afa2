/*
 * Turns the vault's answers into cached grants, and those grants into git's credential store,
 * git's identity and the agents' login files. A caller in need of a grant goes through
 * fetch_vault_grant, which tries the cache, queues on fetch_lock_ and then asks the vault in
 * fetch_held. mutex_ covers the maps, the counter and the started flag and is not held across a
 * co_await; fetch_lock_ covers a vault request, write_lock_ the files and git's configuration.
 * write_agent_logins takes fetch_lock_ while it holds write_lock_, so nothing that holds
 * fetch_lock_ may wait for write_lock_, or the two could deadlock.
 */
#include "engine/credentials/credentials.hpp"

#include "base/bytes/sha256.hpp"
#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "engine/credentials/agent_logins.hpp"
#include "engine/source_control/github_rest.hpp"

namespace tessarin::engine::credentials {

namespace {

constexpr std::string_view log_target = "tessarin_engine::credentials";

std::string not_granted(VaultProvider provider) {
  switch (provider) {
    case VaultProvider::Github: return "the vault grants no GitHub credential";
    case VaultProvider::Claude: return "the vault grants no Claude Code login";
    case VaultProvider::Codex: return "the vault grants no Codex login";
  }
  // Reached only by a value outside the enum; without a default case the compiler can warn when a
  // new provider is not handled above.
  return "the vault grants nothing";
}

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// git's identity for a GitHub user: the name it shows (else its login),
// its public address (else GitHub's private one for the account).
std::optional<std::pair<std::string, std::string>> git_identity_of(const json::Value& user) {
  const auto* login = json::nonempty_string_member(user, "login");
  if (!login) return std::nullopt;
  const auto* name = json::nonempty_string_member(user, "name");
  std::string email;
  if (const auto* public_email = json::nonempty_string_member(user, "email")) {
    email = *public_email;
  } else {
    const auto* id = user.find("id");
    const bool numbered = id && id->kind() == json::Kind::UInt;
    email = (numbered ? std::to_string(id->as_uint()) + "+" : std::string()) + *login + "@users.noreply.github.com";
  }
  return std::pair{name ? *name : *login, std::move(email)};
}

// Names the login without giving any of it away.
std::string login_digest(const Grant& login) {
  // The agent's name and a zero byte go in before the JSON, so equal JSON for two agents still
  // gives two digests. A GitHub grant would add nothing to the hash; the callers here pass agent
  // logins only.
  bytes::Sha256 sha;
  if (const auto* claude = std::get_if<dispatch::ClaudeVaultLogin>(&login))
    sha.update("claude").update_byte(0).update(json::write(json::to_value(*claude)));
  else if (const auto* codex = std::get_if<dispatch::CodexVaultLogin>(&login))
    sha.update("codex").update_byte(0).update(json::write(json::to_value(*codex)));
  return sha.hex();
}

}  // namespace

std::string_view provider_name(VaultProvider provider) noexcept {
  switch (provider) {
    case VaultProvider::Github: return "github";
    case VaultProvider::Claude: return "claude";
    case VaultProvider::Codex: return "codex";
  }
  return "unknown";
}

Credentials::Credentials(CredentialsOptions options) : options_(std::move(options)) {}

Credentials::~Credentials() { tasks_.abort_all(); }

// Hands out a copy, so the caller can use the grant after mutex_ is released and while another
// task replaces the entry.
std::optional<Grant> Credentials::cached(VaultProvider provider) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(provider);
  // The instant `until` itself counts as lapsed, so an entry stored with a lifetime of 0 s is
  // stale from the start.
  if (it == cache_.end() || options_.clock.get().now() >= it->second.until) return std::nullopt;
  return it->second.grant;
}

void Credentials::drop_grant(VaultProvider provider) {
  std::lock_guard lock(mutex_);
  cache_.erase(provider);
}

rt::Awaitable<std::expected<Grant, GrantFailure>> Credentials::fetch_vault_grant(VaultProvider provider) {
  if (auto hit = cached(provider)) co_return std::move(*hit);
  // The count of answers before the wait tells whether a request finished during it. With seen at
  // 4, a request that ends meanwhile makes answers_ 5 and its answer is shared; if it is still 4,
  // this caller asks the vault itself.
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    seen = answers_;
  }
  // Whoever waited here takes the answer of the request it waited for.
  auto guard = co_await fetch_lock_.lock();
  // The request waited for may have filled the cache, so look again before asking. The check of
  // last_answer_ below covers what the cache can't hold: a refusal, or a token too short-lived to
  // keep.
  if (auto hit = cached(provider)) co_return std::move(*hit);
  {
    std::lock_guard lock(mutex_);
    if (answers_ != seen && last_answer_) co_return granted(*last_answer_, provider);
  }
  co_return co_await fetch_held(provider);
}

// Picks one provider's part out of a whole answer, and passes a failed answer on with its own
// error. The variant's alternative matches the provider asked for, which is what lets callers use
// std::get without a check. A GitHub grant with an empty token counts as not connected; fetch_held
// applies the same test before caching, so change both together.
std::expected<Grant, GrantFailure> Credentials::granted(const VaultAnswer& answer, VaultProvider provider) {
  if (!answer) return std::unexpected(answer.error());
  const auto& grant = *answer;
  switch (provider) {
    case VaultProvider::Github:
      if (grant.github && !grant.github->token.empty()) return Grant(*grant.github);
      break;
    case VaultProvider::Claude:
      if (grant.claude) return Grant(*grant.claude);
      break;
    case VaultProvider::Codex:
      if (grant.codex) return Grant(*grant.codex);
      break;
  }
  return std::unexpected(GrantFailure{.kind = GrantFailureKind::NotConnected, .text = not_granted(provider)});
}

// The caller holds fetch_lock_. The answer starts out as "no vault" and is replaced only when
// there is a vault to ask, so that case is counted and shared with waiters like any other failure.
rt::Awaitable<std::expected<Grant, GrantFailure>> Credentials::fetch_held(VaultProvider provider) {
  VaultAnswer answer = std::unexpected(
      GrantFailure{.kind = GrantFailureKind::VaultUnreachable, .text = "no vault on this engine"});
  if (options_.vault && options_.vault->fetch) {
    auto fetched = co_await options_.vault->fetch();
    if (fetched) answer = std::move(*fetched);
    else answer = std::unexpected(GrantFailure{.kind = GrantFailureKind::VaultUnreachable, .text = fetched.error().message()});
  }
  const auto now = options_.clock.get().now();
  std::lock_guard lock(mutex_);
  ++answers_;
  last_answer_ = answer;
  // A failed request leaves cache_ alone, so entries of other providers that are still fresh go on
  // being served.
  if (!answer) co_return std::unexpected(answer.error());
  const auto& grant = *answer;
  // One answer of the vault replaces every provider's entry.
  cache_.clear();
  if (grant.github && !grant.github->token.empty()) {
    auto lifetime = std::chrono::seconds(grant_cache_lifetime);
    if (const auto expires_in = grant.github->expires_in) {
      const auto margin = static_cast<std::uint64_t>(grant_expiry_margin.count());
      // The comparison comes first because the numbers are unsigned and the subtraction would wrap
      // around: 3600 s is kept for 3540 s, while 60 s or less gives 0.
      lifetime = std::chrono::seconds(*expires_in > margin ? *expires_in - margin : 0);
    }
    cache_.insert_or_assign(VaultProvider::Github, Cached{.grant = *grant.github, .until = now + lifetime});
  }
  if (grant.claude)
    cache_.insert_or_assign(VaultProvider::Claude, Cached{.grant = *grant.claude, .until = now + grant_cache_lifetime});
  if (grant.codex)
    cache_.insert_or_assign(VaultProvider::Codex, Cached{.grant = *grant.codex, .until = now + grant_cache_lifetime});
  // The answer itself, even when its entry lapses at once.
  co_return granted(answer, provider);
}

rt::Awaitable<std::optional<std::string>> Credentials::write_git_held(const dispatch::GithubGrant& grant) {
  auto guard = co_await write_lock_.lock();
  // The qualified name reaches the free function; unqualified, the member of the same name would
  // be found instead.
  auto why = co_await credentials::write_git_credentials(options_.git, grant);
  if (why) LOG_WARN(log_target, "credentials: failed to write git credentials", {"error", *why});
  co_return why;
}

// The agents' logins go first, so they are written even when GitHub is not connected and the
// function returns early.
rt::Awaitable<std::optional<std::string>> Credentials::sync_credentials() {
  co_await write_agent_logins();
  auto grant = co_await fetch_vault_grant(VaultProvider::Github);
  if (!grant) {
    // Only a clear refusal removes git's credentials. When the vault can't be reached, what was
    // written earlier stays usable.
    if (grant.error().kind == GrantFailureKind::NotConnected) {
      co_await remove_git_credentials();
      co_return std::move(grant.error().text);
    }
    co_return "couldn't read the vault grant: " + grant.error().text;
  }
  co_return co_await write_git_held(std::get<dispatch::GithubGrant>(*grant));
}

rt::Awaitable<std::optional<std::string>> Credentials::refresh_clone_credentials() {
  auto grant = co_await fetch_vault_grant(VaultProvider::Github);
  if (grant) {
    (void)co_await write_git_held(std::get<dispatch::GithubGrant>(*grant));
    // A failed write has been logged by write_git_held and gives no clone note; the notes come
    // only from a missing grant.
    co_return std::nullopt;
  }
  if (grant.error().kind == GrantFailureKind::NotConnected) co_await remove_git_credentials();
  co_return std::move(grant.error().text);
}

rt::Awaitable<void> Credentials::remove_git_credentials() {
  auto guard = co_await write_lock_.lock();
  co_await credentials::remove_git_credentials(options_.git);
  LOG_INFO(log_target, "credentials: removed git credentials (GitHub not connected)");
}

std::optional<VaultProvider> Credentials::login_provider(doc::HarnessKind kind) const {
  if (kind == doc::HarnessKind::ClaudeCode && !options_.anthropic_key_in_env) return VaultProvider::Claude;
  if (kind == doc::HarnessKind::Codex && !options_.openai_key_in_env) return VaultProvider::Codex;
  return std::nullopt;
}

std::optional<std::string> Credentials::installed(VaultProvider provider) const {
  std::lock_guard lock(mutex_);
  auto it = installed_.find(provider);
  if (it == installed_.end()) return std::nullopt;
  return it->second;
}

rt::Awaitable<void> Credentials::install_held(VaultProvider provider, const Grant& login) {
  Result<void> written;
  const char* agent = provider == VaultProvider::Claude ? "claude-code" : "codex";
  if (provider == VaultProvider::Claude)
    written = co_await write_claude_login(options_.logins, std::get<dispatch::ClaudeVaultLogin>(login), options_.clock,
                                          options_.executor);
  else
    written = co_await write_codex_login(options_.logins, std::get<dispatch::CodexVaultLogin>(login));
  // On failure installed_ keeps its former digest, so the next fingerprint still sees a difference
  // and tries the write again.
  if (!written) {
    LOG_WARN(log_target, "credentials: failed to write an agent login", {"agent", agent},
             {"error", written.error().chain_text()});
    co_return;
  }
  std::lock_guard lock(mutex_);
  installed_.insert_or_assign(provider, login_digest(login));
}

// Holds write_lock_ over both agents, the fetches included. An agent without a grant, or with a
// failed fetch, is skipped and the loop goes on to the next.
rt::Awaitable<void> Credentials::write_agent_logins() {
  auto guard = co_await write_lock_.lock();
  for (auto kind : {doc::HarnessKind::ClaudeCode, doc::HarnessKind::Codex}) {
    auto provider = login_provider(kind);
    if (!provider) continue;
    auto login = co_await fetch_vault_grant(*provider);
    if (login) co_await install_held(*provider, *login);
  }
}

rt::Awaitable<std::optional<std::string>> Credentials::fingerprint(doc::HarnessKind kind) {
  auto provider = login_provider(kind);
  if (!provider) co_return std::nullopt;
  // An unreachable vault leaves the login installed as it is.
  auto login = co_await fetch_vault_grant(*provider);
  // Nothing installed yet differs from any digest, so the first grant is written. The test is
  // repeated under write_lock_ because another task may have installed the same login during the
  // wait; the first test spares the usual unchanged case the lock.
  if (login && installed(*provider) != login_digest(*login)) {
    auto guard = co_await write_lock_.lock();
    if (installed(*provider) != login_digest(*login)) co_await install_held(*provider, *login);
  }
  // Reports what is really installed, not what was granted: after a failed write this is the
  // earlier digest, or none.
  co_return installed(*provider);
}

rt::Awaitable<void> Credentials::look_up_github_user() {
  auto grant = co_await fetch_vault_grant(VaultProvider::Github);
  if (!grant) co_return;
  const auto& github = std::get<dispatch::GithubGrant>(*grant);
  auto url = without_trailing_slashes(options_.github_api_base) + "/user";
  auto read = co_await source_control::github_get_json(*options_.http, std::move(url), github.token);
  std::string why;
  if (std::holds_alternative<source_control::GithubUnauthorized>(read)) {
    // Without the drop, the rejected token would be served from the cache until its entry lapsed.
    drop_grant(VaultProvider::Github);
    why = "GitHub rejected this device's token";
  } else if (const auto* failed = std::get_if<source_control::GithubReadFailed>(&read)) {
    why = failed->text;
  } else if (auto identity = git_identity_of(std::get<json::Value>(read))) {
    // The lock is taken only now, so the request to GitHub doesn't hold up other writers.
    auto guard = co_await write_lock_.lock();
    auto set = co_await set_git_identity(options_.git, std::move(identity->first), std::move(identity->second));
    if (set) co_return;
    why = set.error().message();
  } else {
    why = "GitHub named no user";
  }
  LOG_WARN(log_target, "credentials: GitHub user lookup failed", {"error", why});
}

rt::Awaitable<std::expected<source_control::GithubGrant, GrantFailure>> Credentials::fetch_github_grant() {
  auto grant = co_await fetch_vault_grant(VaultProvider::Github);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  auto& github = std::get<dispatch::GithubGrant>(*grant);
  co_return source_control::GithubGrant{
      .access_token = std::move(github.token), .username = std::move(github.username), .host = std::move(github.host)};
}

// No lifetime is needed, since writing the store doesn't use it. The result is dropped because
// write_git_held has already logged a failure.
rt::Awaitable<void> Credentials::write_git_credentials(const source_control::GithubGrant& grant) {
  // Built apart: GCC 12 mishandles temporaries inside a co_await expression.
  const dispatch::GithubGrant github{
      .token = grant.access_token, .username = grant.username, .host = grant.host, .expires_in = std::nullopt};
  (void)co_await write_git_held(github);
}

// The object must already be owned by a std::shared_ptr: otherwise weak_from_this is empty and the
// task does nothing. Without an executor started_ stays false.
void Credentials::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || !options_.executor) return;
    started_ = true;
  }
  (void)tasks_.spawn(options_.executor, run(weak_from_this()));
}

// Locks the weak reference anew for each step, so the object is kept alive during a step but may
// go away between the two. The identity lookup runs whether or not the sync succeeded.
rt::Awaitable<void> Credentials::run(std::weak_ptr<Credentials> weak) {
  if (auto self = weak.lock())
    if (auto why = co_await self->sync_credentials())
      LOG_INFO(log_target, "credentials: no GitHub access", {"reason", *why});
  if (auto self = weak.lock()) co_await self->look_up_github_user();
}

void Credentials::shutdown() {
  tasks_.abort_all();
  // The client is shared with whoever took it from http(), so their requests are affected as well.
  if (options_.http) options_.http->shutdown();
}

}  // namespace tessarin::engine::credentials
