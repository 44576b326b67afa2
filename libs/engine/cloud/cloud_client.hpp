// The client of the product's Cloud edge for one signed-in organisation:
// the account's Cloud machine and sessions, usage, billing, the vault of
// agent credentials, the GitHub connection, repositories and branches, and
// the machines of Cloud chats. The routes are laid down in README.md.
//
// A plain value holding shared handles; copy it freely. Every operation is
// a coroutine that may be awaited from any task, any number at once. Its
// errors carry a text the window can show as it is: the edge's own "error"
// text when it gives one, else what failed. No request follows a redirect
// (the bearer stays with the edge), and the HTTP client refuses plain http
// to anything but a loopback host. Each request holds a permit of the sync
// admission budget's HTTP pool while it runs, and a 2xx answer announces
// the network reachable (ending every link's back-off wait).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cloud/cloud_params.hpp"
#include "api/cloud/cloud_replies.hpp"
#include "api/replies/lists.hpp"
#include "api/repos/repo_replies.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::http {
class Client;
}
namespace tessarin::sync {
class Budget;
}

namespace tessarin::engine::cloud {

// The account's access token, fetched for each request.
using TokenSource = std::function<rt::Awaitable<Result<std::string>>()>;

struct CloudClientConfig {
  std::string org_id;
  // The edge's base address, without a trailing "/".
  std::string base_url;
  std::shared_ptr<http::Client> http;
  TokenSource token;
  std::chrono::milliseconds timeout{30'000};
  // The admission budget every request first passes (a permit of its HTTP
  // pool); none: the process's.
  sync::Budget* budget = nullptr;
};

// What the edge is asked to start a Cloud session with.
struct StartSessionRequest {
  std::string chat_id;
  std::string space_id;
  std::string repo;
  std::optional<std::string> parent_chat_id;
  std::optional<json::Value> config;
  std::optional<std::string> branch;
};
TESSARIN_JSON_RECORD(StartSessionRequest, "StartSessionRequest", (chat_id, "chatId", required),
                     (space_id, "spaceId", required), (repo, "repo", required),
                     (parent_chat_id, "parentChatId", optional), (config, "config", optional),
                     (branch, "branch", optional));

// Where the edge started it: the machine's device id and the chat's folder.
struct StartedSession {
  std::string device_id;
  std::string cwd;
};
TESSARIN_JSON_RECORD(StartedSession, "StartedSession", (device_id, "deviceId", required), (cwd, "cwd", required));

class CloudClient {
public:
  explicit CloudClient(CloudClientConfig config);

  const std::string& org_id() const noexcept { return config_.org_id; }
  const std::string& base_url() const noexcept { return config_.base_url; }

  rt::Awaitable<Result<api::CloudStatus>> status() const;
  rt::Awaitable<Result<api::CloudStatus>> enable() const;
  rt::Awaitable<Result<api::CloudStatus>> remove() const;
  rt::Awaitable<Result<api::CloudSessions>> sessions() const;
  rt::Awaitable<Result<api::CloudSession>> sleep_session(std::string_view chat_id) const;
  rt::Awaitable<Result<api::CloudSession>> wake_session(std::string_view chat_id) const;
  rt::Awaitable<Result<api::CloudSession>> delete_session(std::string_view chat_id) const;
  rt::Awaitable<Result<api::CloudUsage>> usage(const api::UsageParams& period) const;

  rt::Awaitable<Result<api::BillingStatus>> billing() const;
  rt::Awaitable<Result<api::BillingLink>> checkout(const api::CheckoutParams& order) const;
  rt::Awaitable<Result<api::BillingLink>> portal() const;

  rt::Awaitable<Result<api::VaultStatus>> vault() const;
  // The key travels in the body only; it is never logged.
  rt::Awaitable<Result<api::VaultStatus>> put_api_key(api::CredentialProvider provider, std::string key,
                                                      std::vector<std::string> devices) const;
  rt::Awaitable<Result<api::VaultStatus>> authorize(api::CredentialProvider provider,
                                                    std::vector<std::string> devices) const;
  rt::Awaitable<Result<api::VaultStatus>> disconnect(api::CredentialProvider provider) const;
  rt::Awaitable<Result<api::VaultStatus>> revoke_device(std::string_view device_id) const;
  // Stores a finished agent login (Codex: {"authJson": …}; Claude:
  // {"credentials", "profile"}) as a Cloud account of `provider`.
  rt::Awaitable<Result<api::VaultStatus>> store_login(api::CredentialProvider provider, json::Value login,
                                                      std::vector<std::string> devices) const;

  rt::Awaitable<Result<api::GithubDeviceFlow>> github_connect_start(std::vector<std::string> devices) const;
  rt::Awaitable<Result<api::GithubConnectProgress>> github_connect_poll(std::string_view flow_id) const;
  rt::Awaitable<Result<std::vector<api::GithubRepo>>> list_github_repos(std::optional<std::string> query) const;
  // `repo` is "owner/name".
  rt::Awaitable<Result<std::vector<api::BranchEntry>>> list_branches(std::string_view repo) const;

  rt::Awaitable<Result<StartedSession>> start_session(const StartSessionRequest& request) const;
  rt::Awaitable<Result<void>> delete_chat_machine(std::string_view chat_id) const;

  // The agents the Cloud runs, as the harness list's JSON.
  rt::Awaitable<Result<json::Value>> harnesses() const;
  // One of the agent-account methods on the Cloud account: the reply as the
  // edge gave it.
  rt::Awaitable<Result<json::Value>> agent_account_call(std::string_view method, json::Value params) const;

  // One request to `path` (below the organisation, already encoded): the
  // 2xx body's JSON value (null for an empty body) or the display error.
  rt::Awaitable<Result<json::Value>> call(std::string method, std::string path,
                                          std::optional<json::Value> body = std::nullopt) const;

private:
  // The 2xx answer's body as it came, or the display error.
  rt::Awaitable<Result<std::string>> send(std::string method, std::string path, std::optional<json::Value> body) const;
  template <class T>
  rt::Awaitable<Result<T>> call_as(std::string method, std::string path,
                                   std::optional<json::Value> body = std::nullopt) const;

  CloudClientConfig config_;
};

// The texts of the client's own failures.
inline constexpr std::string_view unreachable_prefix = "Couldn't reach Tessarin Cloud: ";
inline constexpr std::string_view redirect_refused = "Tessarin Cloud answered with a redirect, which isn't followed";

// "/v1/orgs/{org}" with the id encoded.
std::string org_path(std::string_view org_id);

}  // namespace tessarin::engine::cloud
