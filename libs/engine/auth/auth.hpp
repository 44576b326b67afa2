// The product sign-in state, as far as this engine has it: the sign-in
// configuration, the session stored in `session.json`, the runner identity
// when there is one, and a change watch for the parts of the engine that
// follow sign-in and sign-out.
//
// This engine makes no calls to the product's cloud, so its state reports
// "signed out" and it never refreshes tokens; the stored session still
// decides the workspace scope and the profile. `Auth` is shared through
// std::shared_ptr; every member is safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/watch.hpp"
#include "engine/lifetime/runner_identity.hpp"
#include "engine/lifetime/settings.hpp"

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
};
TESSARIN_JSON_RECORD(AuthUser, "AuthUser", (id, "id", required), (email, "email", required),
                     (name, "name", optional));

// `session.json`.
struct StoredSession {
  std::string refresh_token;
  AuthUser user;
  std::optional<std::string> org_id;
};
TESSARIN_JSON_RECORD(StoredSession, "StoredSession", (refresh_token, "refreshToken", required),
                     (user, "user", required), (org_id, "orgId", optional));

// What the change watch carries: whether a user is signed in.
struct SignInChange {
  bool signed_in = false;
};

class Auth {
public:
  Auth(AuthConfig config, std::optional<StoredSession> stored, bool from_file,
       std::optional<RunnerIdentity> runner);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const AuthConfig& config() const noexcept { return config_; }
  // Present only when configured and not blank.
  const std::optional<std::string>& client_id() const noexcept { return client_id_; }
  const std::optional<StoredSession>& stored_session() const noexcept { return stored_; }
  bool session_from_file() const noexcept { return from_file_; }
  const std::optional<RunnerIdentity>& runner() const noexcept { return runner_; }

  // Whether a user is signed in now; always false in this engine.
  bool signed_in() const noexcept { return false; }
  rt::WatchReceiver<SignInChange> subscribe() const { return changes_.subscribe(); }

  // Held by a running token refresh; the shutdown waits for it.
  rt::AsyncMutex& refresh_lock() noexcept { return refresh_lock_; }
  void set_shut_down() noexcept { shut_down_.store(true); }
  bool is_shut_down() const noexcept { return shut_down_.load(); }

private:
  AuthConfig config_;
  std::optional<std::string> client_id_;
  std::optional<StoredSession> stored_;
  bool from_file_;
  std::optional<RunnerIdentity> runner_;
  rt::WatchSender<SignInChange> changes_{SignInChange{}};
  rt::AsyncMutex refresh_lock_;
  std::atomic<bool> shut_down_{false};
};

// Builds the sign-in state; reads `session.json` only with a client
// identifier. Never fails: a missing or broken file is no stored session.
std::shared_ptr<Auth> load_session(AuthConfig config);
// The state bound to a Cloud runner's identity.
std::shared_ptr<Auth> for_runner(RunnerIdentity identity, const std::filesystem::path& data_dir);

}  // namespace tessarin::engine::auth
