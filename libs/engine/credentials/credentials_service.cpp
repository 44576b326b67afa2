/*
 * Builds one Credentials from the engine's facts and environment and publishes it under several
 * handles of the service graph. Opening succeeds without providing anything when there is no
 * executor or no vault. The clone and sync callbacks hold weak references, while the GitHub
 * listing and the session source share ownership. The background task starts during open, and stop
 * ends it through shutdown.
 */
#include "engine/credentials/credentials_service.hpp"

#include "base/text/unicode.hpp"
#include "engine/credentials/credentials.hpp"
#include "engine/repos/clone_credentials.hpp"

namespace tessarin::engine::credentials {

namespace {

// A variable that is set but blank counts as unset, so an empty key doesn't keep the vault's login
// from being written.
bool any_set(const env::Environment& env, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (auto value = env.text(name); value && !text::trim(*value).empty()) return true;
  return false;
}

}  // namespace

graph::ServiceDecl credentials_service() {
  return {.name = "credentials",
          .needs = {graph::handle<dispatch::VaultAccess>()},
          .provides = {graph::handle<Credentials>(), graph::handle<repos::CloneCredentials>(),
                       graph::handle<source_control::GithubListing>(), graph::handle<dispatch::CredentialSync>(),
                       graph::handle<sessions::CredentialSource>()},
          .method_needs = {},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto vault = scope.need<dispatch::VaultAccess>();
            // Returning success rather than an error lets an engine without a vault open normally.
            if (!facts.executor || !vault) return {};
            const auto& env = facts.env;
            CredentialsOptions options{
                .vault = std::move(vault),
                .http = std::make_shared<http::Client>(
                    facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true}),
                .clock = facts.clock,
                .git = GitHome{.home = facts.home, .env = env, .clock = facts.clock},
                .logins = agent_accounts::live_locations(facts.data_dir, env),
                .anthropic_key_in_env = any_set(env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"}),
                .openai_key_in_env = any_set(env, {"OPENAI_API_KEY", "CODEX_API_KEY"}),
                .executor = facts.executor};
            // A missing or blank value keeps the default address from CredentialsOptions.
            if (auto api = env.text("TESSARIN_GITHUB_API_URL"); api && !text::trim(*api).empty())
              options.github_api_base = *api;
            auto credentials = std::make_shared<Credentials>(std::move(options));
            // The callbacks below lock this for each call. `held` is a local of the coroutine, so
            // the object outlives every await of a call under way, while a stored callback alone
            // doesn't keep it alive.
            std::weak_ptr<Credentials> weak = credentials;
            scope.provide(std::make_shared<repos::CloneCredentials>(
                repos::CloneCredentials{.refresh = [weak]() -> rt::Awaitable<std::optional<std::string>> {
                  auto held = weak.lock();
                  // Once the service is gone a clone gets no note, whereas the sync callback below
                  // returns a reason, because there an empty result means that GitHub access is
                  // set up.
                  if (!held) co_return std::nullopt;
                  co_return co_await held->refresh_clone_credentials();
                }}));
            scope.provide(std::make_shared<dispatch::CredentialSync>(
                dispatch::CredentialSync{.sync = [weak]() -> rt::Awaitable<std::optional<std::string>> {
                  auto held = weak.lock();
                  if (!held) co_return std::string("the credentials service has stopped");
                  co_return co_await held->sync_credentials();
                }}));
            scope.provide(std::make_shared<source_control::GithubListing>(
                source_control::GithubListing{.grants = credentials, .http = credentials->http()}));
            // Sessions ask it before an agent starts.
            scope.provide(std::shared_ptr<sessions::CredentialSource>(credentials));
            // Comes after make_shared, which weak_from_this inside start relies on, and before the
            // next line moves the pointer away.
            credentials->start();
            scope.provide(std::move(credentials));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            // Shutdown is explicit because other holders of the shared pointer may keep the
            // object, and with it the task, alive past this point. The check covers an engine
            // where open provided nothing.
            if (auto credentials = scope.need<Credentials>()) credentials->shutdown();
            co_return;
          },
          // Its arms are the repository and source control domains'.
          .methods = {}};
}

}  // namespace tessarin::engine::credentials
