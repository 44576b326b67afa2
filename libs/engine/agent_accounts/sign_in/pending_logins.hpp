// The agent sign-ins in progress, by login id: a pasted-code sign-in that
// waits for CompleteAgentLogin, or a background task that reports through
// its `LoginFlowState`. At most one task per agent program, one owner of
// port 1455, and none older than 900 seconds; cancelling one aborts its
// task and removes its private home.
//
// Thread-safe: the table's lock is held only to look up, insert or remove,
// never while cancelling (ids are collected first) and never together with
// the relay's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/sign_in/sign_in_relay.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

inline constexpr std::chrono::seconds sign_in_lifetime{900};
inline constexpr std::string_view expired_sign_in_text = "This sign-in attempt expired — start again.";

// Takes a finished login instead of the local slots (the Cloud's sign-ins):
// its value, then success or the failure text.
using LoginHandOver = std::function<rt::Awaitable<Result<void>>(json::Value finished_login)>;

struct FlowPending {};
struct FlowDone {};
struct FlowFailed {
  std::string text;
};
using FlowOutcome = std::variant<FlowPending, FlowDone, FlowFailed>;

// Written by the sign-in's task, read by polls; fields under `mutex`.
struct LoginFlowState {
  std::mutex mutex;
  std::optional<std::string> url;
  std::optional<std::string> message;
  std::optional<std::string> requester_device_id;
  FlowOutcome outcome = FlowPending{};

  void finish(FlowOutcome end) {
    std::lock_guard lock(mutex);
    outcome = std::move(end);
  }
};

struct PasteCodeLogin {
  rt::Instant started_at;
  std::string verifier;
  std::string state;
  std::shared_ptr<LoginHandOver> hand_over;
};

struct TaskLogin {
  std::optional<std::filesystem::path> home;
  rt::Instant started_at;
  std::shared_ptr<LoginFlowState> flow;
  rt::AbortHandle task;
  std::optional<std::uint16_t> callback_port;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
};

struct SignInChild;
using UrlFinder = std::function<std::optional<std::string>(std::string_view output)>;

struct CliLogin {
  std::filesystem::path home;
  std::optional<std::string> requester_device_id;
  rt::Instant started_at;
  std::shared_ptr<SignInChild> child;
  UrlFinder find_url;
  // A zero exit alone means success (nothing is read from the home).
  bool exit_decides = false;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  // The tasks that read the child's pipes and wait for its end.
  std::vector<rt::AbortHandle> watchers;
};

using PendingLogin = std::variant<PasteCodeLogin, TaskLogin, CliLogin>;

// The port of the URL's "redirect_uri" when that is http on localhost,
// 127.0.0.1 or [::1] with a port named (80 counts as none).
std::optional<std::uint16_t> callback_port_of_url(std::string_view url);

// A fresh version-4 UUID, lower-case and hyphenated.
std::string new_login_id();

class PendingLogins {
public:
  PendingLogins(const rt::Clock& clock, SignInRelay& relay) : clock_(&clock), relay_(&relay) {}

  const rt::Clock& clock() const { return *clock_; }

  void insert(const std::string& login_id, PendingLogin login);
  // A copy of the entry (handles shared), or none.
  std::optional<PendingLogin> find(const std::string& login_id) const;
  // Removes the relay's registration, then the entry.
  std::optional<PendingLogin> take(const std::string& login_id);
  void cancel(const std::string& login_id);
  void sweep_stale();
  void cancel_logins_of(proto::HarnessKind harness);
  void free_port_1455();
  void cancel_all();
  std::size_t size() const;
  // When the oldest entry turns stale, if there is one.
  std::optional<rt::Instant> next_expiry() const;

private:
  void cancel_where(const std::function<bool(const PendingLogin&)>& match);

  const rt::Clock* clock_;
  SignInRelay* relay_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingLogin> entries_;
};

}  // namespace tessarin::engine::agent_accounts
