// The product sign-in state: the sign-in configuration, the session kept in
// `session.json`, the live access token, the sign-ins in progress, the
// runner identity when there is one, and a change watch for the parts of the
// engine that follow sign-in, sign-out and token refresh.
//
// Three set-ups: account sign-in (a client identifier; signed out, signed in
// without an organisation, or signed in), a fixed token (no client
// identifier: the edge token, never a session), and a Cloud runner's
// identity. The sign-in methods and the refresh need the runtime: bind() (or
// start_refresh(), which binds) gives them an executor and an HTTP client.
//
// `Auth` is shared through std::shared_ptr (it hands weak references to its
// own tasks); every member is safe to use from any thread. No lock of the
// state is held across a wait, except the refresh lock, which a running
// refresh holds so that concurrent callers share one refresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/accounts/sign_in_params.hpp"
#include "api/watch_items/status_items.hpp"
#include "base/json/record.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "engine/dispatch/vault_grant.hpp"
#include "engine/auth/pending_sign_ins.hpp"
#include "engine/lifetime/runner_identity.hpp"
#include "engine/lifetime/settings.hpp"
#include "rpc/error.hpp"

namespace tessarin::http {
class Client;
}

namespace tessarin::engine::runner {
class RunnerEdge;
}

namespace tessarin::engine::auth {

struct AuthConfig {
  std::string edge_url;
  std::filesystem::path data_dir;
  std::string api_base;
  std::string edge_token;
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;

  // For an engine without account sign-in: the built-in provider base,
  // the edge token "tok-anon", no client identifier, no callback port.
  static AuthConfig development(std::string edge_url, std::filesystem::path dir);
  // The configuration the background run builds from the settings.
  static AuthConfig from_settings(const EngineSettings& settings, const Environment& env);
};

struct AuthUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};
TESSARIN_JSON_RECORD(AuthUser, "AuthUser", (id, "id", required), (email, "email", required),
                     (name, "name", optional));

// `session.json`.
struct StoredSession {
  std::string refresh_token;
  AuthUser user;
  std::optional<std::string> org_id;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};
TESSARIN_JSON_RECORD(StoredSession, "StoredSession", (refresh_token, "refreshToken", required),
                     (user, "user", required), (org_id, "orgId", optional));

// What the change watch carries: whether a user is signed in. It is sent
// again on every sign-in, sign-out, organisation switch and token refresh.
struct SignInChange {
  bool signed_in = false;
};

using TokenResult = std::expected<std::string, rpc::AccessTokenError>;

// How the sign-in reaches its services and how long it waits for them.
struct SignInOptions {
  // Must outlive the state.
  std::reference_wrapper<const rt::Clock> clock;
  // The clock of the HTTP requests' limits; `clock` when absent.
  const rt::Clock* request_clock = nullptr;
  // The limit on each whole request to the provider or the edge.
  std::chrono::milliseconds request_timeout{15'000};
  // How long the loopback callback listener waits for the browser.
  std::chrono::seconds callback_lifetime{900};
  // How long one browser connection may take to send its request head.
  std::chrono::milliseconds callback_read_limit{10'000};
};

struct ServiceEndpoints;

class Auth : public std::enable_shared_from_this<Auth> {
public:
  Auth(AuthConfig config, std::optional<StoredSession> stored, bool from_file,
       std::optional<RunnerIdentity> runner, const rt::Clock& clock);
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const AuthConfig& config() const noexcept { return config_; }
  // Present only when configured and not blank.
  const std::optional<std::string>& client_id() const noexcept { return client_id_; }
  bool session_from_file() const noexcept { return from_file_; }
  const std::optional<RunnerIdentity>& runner() const noexcept { return runner_; }
  // True when the state runs on a fixed token (or a runner's) instead of
  // account sign-in.
  bool uses_fixed_token() const noexcept { return !client_id_ || runner_.has_value(); }

  // Gives the sign-in its runtime; the first call wins.
  void bind(rt::Executor executor, SignInOptions options);
  // Whether SignIn and its kin can work: account sign-in, bound.
  bool can_sign_in() const;

  // A copy of the current session (none when signed out).
  std::optional<StoredSession> current_session() const;
  api::SignInState status() const;
  // Whether a user is signed in now (with or without an organisation).
  bool signed_in() const;
  rt::WatchReceiver<SignInChange> subscribe() const { return changes_.subscribe(); }
  // A counter that moves on every change of the credentials (sign-in,
  // refresh, organisation switch, sign-out), for the token sources.
  rt::WatchReceiver<std::uint64_t> subscribe_credentials() const { return credentials_.subscribe(); }

  // The access token: the fixed one; else the cached one while it is fresh;
  // else one refresh shared by every caller that asks meanwhile. Errors:
  // signed out, or unavailable with the failure's text.
  rt::Awaitable<TokenResult> access_token();

  // A Cloud runner's vault grant, asked of the edge with the runner's
  // token; an error on any other engine or before the state is bound.
  rt::Awaitable<Result<dispatch::VaultGrant>> vault_grant();

  // ProbeSync's retry: forget the refresh failures and wake the refresh
  // loop; the new attempt count goes to the refresh watch.
  void reset_refresh();
  rt::WatchReceiver<std::uint64_t> subscribe_refresh() const { return refresh_attempts_.subscribe(); }
  // Consecutive failed refreshes since the last success or reset.
  std::uint32_t refresh_failures() const;

  // Binds the state and starts its refresh task, which keeps the access
  // token fresh until it is aborted (the engine's shutdown).
  static rt::JoinHandle<void> start_refresh(std::shared_ptr<Auth> auth, rt::Executor executor, SignInOptions options);

  // The sign-in methods. start_sign_in answers the authorize page: with
  // `headless` false its redirect is this device's loopback callback, with
  // true a page of the edge that shows the code to paste.
  rt::Awaitable<Result<std::string>> start_sign_in(bool headless);
  rt::Awaitable<Result<api::SignInState>> complete_pasted_code(std::string pasted);
  rt::Awaitable<Result<std::vector<api::OrgSummary>>> list_orgs();
  rt::Awaitable<Result<api::OrgSummary>> create_org(std::string name);
  rt::Awaitable<Result<api::SignInState>> select_org(std::string organization_id);
  // What a switch waits for before it answers: each follower completes
  // once what it keeps for one organisation at a time is the new one's
  // (the registry's copy), or with the reason it cannot be; its error
  // becomes the switch's ("could not switch workspaces: " and the reason).
  using SwitchFollower = std::function<rt::Awaitable<Result<void>>(std::string organization_id)>;
  void follow_switches(SwitchFollower follower);
  // Forgets the session, removes `session.json`, ends a waiting callback
  // listener and every sign-in in progress.
  rt::Awaitable<Result<void>> sign_out();

  PendingSignIns& pending() noexcept { return pending_; }
  // The port the callback listener is bound to while one waits.
  std::optional<std::uint16_t> callback_port() const;

  // Held by a running token refresh; the shutdown waits for it.
  rt::AsyncMutex& refresh_lock() noexcept { return refresh_lock_; }
  void set_shut_down() noexcept { shut_down_.store(true); }
  bool is_shut_down() const noexcept { return shut_down_.load(); }

private:
  struct Tokens {
    std::string access;
    rt::Instant refresh_due{};  // refresh from here on
    rt::Instant expires_at{};   // no longer handed out after this
  };
  // The waiting callback listener.
  struct Callback {
    rt::CancellationToken stop;
    rt::JoinHandle<void> task;
  };
  // A grant as the state installs it: the new session and its access token.
  struct GrantView {
    StoredSession session;
    std::string access_token;
    std::chrono::seconds expires_in{300};
  };

  ServiceEndpoints endpoints() const;
  // The runner's edge client, made once the state is bound; none before,
  // and on an engine that is no runner.
  std::shared_ptr<engine::runner::RunnerEdge> runner_edge();
  void announce(bool signed_in);
  const rt::Clock& clock() const noexcept { return *clock_; }
  std::optional<TokenResult> cached_locked(rt::Instant now) const;
  std::optional<rt::Instant> next_refresh_at() const;
  rt::Awaitable<TokenResult> refresh_held();
  // Installs a session from a grant when `still_current` holds under the
  // state lock, writes `session.json` and announces the change; false when
  // the session changed meanwhile.
  rt::Awaitable<Result<bool>> install(GrantView grant, std::function<bool()> still_current);
  rt::Awaitable<Result<api::SignInState>> finish_code(FoundSignIn found, std::string code);
  // Whether a session in `org` would take a signed-in engine out of the
  // organisation its session is in. Under mutex_.
  bool lands_elsewhere(const std::optional<std::string>& org) const;
  rt::Awaitable<void> stop_listener();
  // The same with listener_lock_ held.
  rt::Awaitable<void> stop_listener_held();
  rt::Awaitable<std::pair<int, std::string>> on_callback(std::string target);
  // A wake or a reachable link: the refresh backing off is due at once.
  void cut_backoff();
  static rt::Awaitable<void> refresh_loop(std::weak_ptr<Auth> weak);

  AuthConfig config_;
  std::optional<std::string> client_id_;
  bool from_file_;
  std::optional<RunnerIdentity> runner_;
  std::optional<std::string> fixed_token_;
  const rt::Clock* clock_;

  mutable std::mutex mutex_;
  std::optional<StoredSession> session_;  // under mutex_
  Tokens tokens_;                         // under mutex_
  std::uint64_t epoch_ = 0;               // under mutex_: bumped when the session is replaced or dropped
  std::uint32_t failures_ = 0;            // under mutex_
  std::string last_failure_;              // under mutex_
  rt::Instant retry_at_{};                // under mutex_

  // Held from a change of the session to the end of its write (or removal)
  // of `session.json`, so the file follows the changes in their order.
  rt::AsyncMutex file_lock_;

  rt::WatchSender<SignInChange> changes_{SignInChange{}};
  rt::WatchSender<std::uint64_t> refresh_attempts_{0};
  rt::WatchSender<std::uint64_t> credentials_{0};
  rt::Notify wake_;
  rt::AsyncMutex refresh_lock_;
  std::atomic<bool> shut_down_{false};
  PendingSignIns pending_;

  mutable std::mutex bind_mutex_;
  std::optional<rt::Executor> executor_;  // under bind_mutex_, set once
  std::shared_ptr<http::Client> http_;    // under bind_mutex_, set once
  // A runner's tokens from the edge, proven with its key; made on the
  // first request once bound.
  std::shared_ptr<engine::runner::RunnerEdge> runner_edge_;  // under bind_mutex_
  SignInOptions options_;                 // under bind_mutex_, set once
  std::vector<SwitchFollower> switch_followers_;  // under bind_mutex_

  rt::AsyncMutex listener_lock_;      // one start or stop of the listener at a time
  std::unique_ptr<Callback> listener_;  // under listener_lock_ (port under bind_mutex_)
  std::optional<std::uint16_t> listener_port_;  // under bind_mutex_
};

// Builds the sign-in state; reads `session.json` only with a client
// identifier. Never fails: a missing or broken file is no stored session.
std::shared_ptr<Auth> load_session(AuthConfig config, const rt::Clock& clock);
// The fixed-token state of an engine opened without a sign-in state: the
// development edge token of the environment's settings (when not blank,
// else "tok-anon").
std::shared_ptr<Auth> development_state(const Environment& env, const rt::Clock& clock);
// The state bound to a Cloud runner's identity.
std::shared_ptr<Auth> for_runner(RunnerIdentity identity, const std::filesystem::path& data_dir,
                                 const rt::Clock& clock);

// The texts the sign-in answers with.
inline constexpr std::string_view bad_code_text =
    "invalid or expired sign-in code — start sign-in again and paste the full code";
inline constexpr std::string_view switch_refused_text =
    "could not switch to that workspace — you may no longer be a member";
inline constexpr std::string_view other_workspace_text =
    "signed in to another workspace — sign out first, then sign in again";
inline constexpr std::string_view session_changed_text = "session changed during refresh; retry";
inline constexpr std::string_view not_available_text = "product sign-in is not available in this engine";

}  // namespace tessarin::engine::auth
