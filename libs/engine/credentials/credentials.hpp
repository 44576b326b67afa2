// The engine's credentials service, on an engine that manages credentials
// from the vault (a Cloud runner): the vault's grants cached by provider,
// git's access to GitHub written from the GitHub grant (or removed when
// GitHub is not connected), the agents' logins written into their own
// files, the GitHub user as git's identity, and the grant source of the
// engine's own GitHub repository listing. It is the session runtime's
// credential source: before an agent starts, its login is brought in line
// with the grant, and the fingerprint (a digest of the login installed from
// the vault) changes when the grant does.
//
// A grant is kept until shortly before its token lapses (the vault's
// `expiresIn` less 60 s), else for `grant_cache_lifetime`, on the injected
// clock; a GitHub 401 drops the GitHub grant so that the next fetch asks the
// vault again. Refusals are never cached. One vault request at a time: the
// callers that missed while it ran take its answer, a refusal too. Writes of git's
// configuration and the agents' files are serialised too.
//
// Shared as std::shared_ptr; every member may be called from any task. Its
// one task (`start`) holds only a weak reference and ends at `shutdown`.
// No token is logged or returned in a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/http/client.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/agent_accounts/live_locations.hpp"
#include "engine/credentials/git_credentials.hpp"
#include "engine/dispatch/vault_grant.hpp"
#include "engine/sessions/links.hpp"
#include "engine/source_control/github_repos.hpp"

namespace tessarin::engine::credentials {

enum class VaultProvider : std::uint8_t { Github, Claude, Codex };

using Grant = std::variant<dispatch::GithubGrant, dispatch::ClaudeVaultLogin, dispatch::CodexVaultLogin>;
using source_control::GrantFailure;
using source_control::GrantFailureKind;

inline constexpr std::chrono::seconds grant_cache_lifetime{300};
inline constexpr std::chrono::seconds grant_expiry_margin{60};
inline constexpr std::string_view default_github_api_base = "https://api.github.com";

struct CredentialsOptions {
  std::shared_ptr<dispatch::VaultAccess> vault;
  // The GitHub reads (the user, the installation's repositories).
  std::shared_ptr<http::Client> http;
  std::reference_wrapper<const rt::Clock> clock;
  // git's global configuration and credential store.
  GitHome git;
  // The agents' own credential files.
  agent_accounts::LiveLocations logins;
  // Keys in the engine's environment: that agent's login is not written.
  bool anthropic_key_in_env = false;
  bool openai_key_in_env = false;
  std::string github_api_base = std::string(default_github_api_base);
  // Runs the task and Claude Code's lock keep-alive.
  rt::Executor executor;
};

class Credentials final : public source_control::GithubGrantSource,
                          public sessions::CredentialSource,
                          public std::enable_shared_from_this<Credentials> {
public:
  explicit Credentials(CredentialsOptions options);
  ~Credentials() override;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The provider's grant: from the cache while it is fresh, else from the
  // vault. Not connected (the vault grants this device none) or the vault
  // unreachable, each with its text.
  rt::Awaitable<std::expected<Grant, GrantFailure>> fetch_vault_grant(VaultProvider provider);
  void drop_grant(VaultProvider provider);

  // git's access to GitHub from the grant, and the agents' logins; none
  // when GitHub access is set up, else why not.
  rt::Awaitable<std::optional<std::string>> sync_credentials();
  // Before a clone: a grant is written, a device without GitHub loses the
  // credentials written earlier; answers the clone note.
  rt::Awaitable<std::optional<std::string>> refresh_clone_credentials();
  rt::Awaitable<void> remove_git_credentials();
  // The agents' logins that the grant holds, each into its own files.
  rt::Awaitable<void> write_agent_logins();
  // Claude Code's or Codex's login as the grant holds it, written first when
  // it differs from the one installed; none for other agents, for one whose
  // key is in the environment and while nothing was installed.
  rt::Awaitable<std::optional<std::string>> fingerprint(doc::HarnessKind kind) override;
  // git's identity from the signed-in GitHub user; a failure is logged.
  rt::Awaitable<void> look_up_github_user();

  // The grant source of the engine's own GitHub repository listing.
  rt::Awaitable<std::expected<source_control::GithubGrant, GrantFailure>> fetch_github_grant() override;
  rt::Awaitable<void> write_git_credentials(const source_control::GithubGrant& grant) override;
  void drop_github_grant() override { drop_grant(VaultProvider::Github); }
  std::string github_api_base() const override { return options_.github_api_base; }

  const std::shared_ptr<http::Client>& http() const noexcept { return options_.http; }

  // Starts the task once: the agents' logins and git's access, then the
  // GitHub user.
  void start();
  // Ends the task and the GitHub reads in flight.
  void shutdown();

private:
  struct Cached {
    Grant grant;
    rt::Instant until{};
  };
  using VaultAnswer = std::expected<dispatch::VaultGrant, GrantFailure>;
  static std::expected<Grant, GrantFailure> granted(const VaultAnswer& answer, VaultProvider provider);
  std::optional<Grant> cached(VaultProvider provider) const;
  rt::Awaitable<std::expected<Grant, GrantFailure>> fetch_held(VaultProvider provider);
  rt::Awaitable<std::optional<std::string>> write_git_held(const dispatch::GithubGrant& grant);
  // The agent provider of a kind, when its login comes from the vault here.
  std::optional<VaultProvider> login_provider(doc::HarnessKind kind) const;
  std::optional<std::string> installed(VaultProvider provider) const;
  // Writes the login (the caller holds write_lock_) and notes its digest.
  rt::Awaitable<void> install_held(VaultProvider provider, const Grant& login);
  static rt::Awaitable<void> run(std::weak_ptr<Credentials> weak);

  CredentialsOptions options_;
  mutable std::mutex mutex_;
  std::map<VaultProvider, Cached> cache_;  // under mutex_
  // The vault's latest answer and how many came, for the callers that
  // waited for that request.
  std::optional<VaultAnswer> last_answer_;  // under mutex_
  std::uint64_t answers_ = 0;               // under mutex_
  // The digest of each agent login written from the vault.
  std::map<VaultProvider, std::string> installed_;  // under mutex_
  bool started_ = false;                   // under mutex_
  rt::AsyncMutex fetch_lock_;              // one vault request at a time
  rt::AsyncMutex write_lock_;              // git's configuration, the agents' files
  rt::TaskTracker tasks_;
};

// "github", "claude", "codex": for log fields.
std::string_view provider_name(VaultProvider provider) noexcept;

}  // namespace tessarin::engine::credentials
