// The pull requests of chats: links made when an agent's shell command
// created one with `gh pr create` (from the URL it printed, else by asking
// gh for the pull request of the folder the command ran in), and the
// watcher that keeps each link's summary current.
//
// `SessionPullRequests` is one service: `observe_command` is called from
// the session runtime, never waits and starts at most one lookup task; the
// watcher is one task; both run on the service's tracker and end at
// `shutdown`. The watcher reads and writes only links of chats this device
// hosts. Registry writes hold the replica's lock only to queue rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "doc/registry/pull_requests.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::source_control {

inline constexpr std::string_view session_pull_requests_log_target = "tessarin_engine::session_pull_requests";

// What a shell command tells of the pull requests it created.
struct CreatedPullRequests {
  std::vector<std::string> printed_urls;               // link these
  std::optional<std::filesystem::path> lookup_folder;  // else ask gh about this folder's branch
  friend bool operator==(const CreatedPullRequests&, const CreatedPullRequests&) = default;
};

// The detection: the URLs that a `gh pr create` printed; without any, the
// folder to look the pull request up in, when the script says plainly where
// it ran (one `gh pr create`, reached by literal `cd`/`pushd`, no --repo or
// --head, no GH_REPO). `printed_only` stops after the URLs.
CreatedPullRequests detect_created_pull_requests(std::string_view command, std::optional<std::string_view> output,
                                                 const std::filesystem::path& cwd, bool printed_only);

// Links with source "created"; a failure is logged, not returned.
void link_created(workspace::WorkspaceHost& registry, const std::string& chat_id, const std::string& url);

// What the watcher remembers of one pull-request URL between passes.
struct PolledPullRequest {
  rt::Instant fetched_at{};
  std::optional<Timestamp> updated_at;  // of the last successful read
  bool failed = false;
};
using KnownPullRequests = std::unordered_map<std::string, PolledPullRequest>;

// Whether `url` (its links `group`) is read in a pass at `now` (monotonic)
// and `wall_now` (UTC).
bool is_due(const KnownPullRequests& known, rt::Instant now, Timestamp wall_now, const std::string& url,
            const std::vector<registry::SessionPullRequest>& group);

struct SessionPullRequestsOptions {
  std::shared_ptr<workspace::WorkspaceHost> registry;
  std::shared_ptr<CommandRunner> runner;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  std::string device_id;
};

class SessionPullRequests {
public:
  explicit SessionPullRequests(SessionPullRequestsOptions options);
  ~SessionPullRequests();
  SessionPullRequests(const SessionPullRequests&) = delete;
  SessionPullRequests& operator=(const SessionPullRequests&) = delete;

  // A shell command an agent ran in chat `chat_id` from `cwd`.
  void observe_command(const std::string& chat_id, const std::filesystem::path& cwd, std::string_view command,
                       std::optional<std::string_view> output, bool printed_only);

  // Starts the watcher: a pass at once, then on every registry change and
  // every 60 seconds.
  void start_watcher();
  // One pass of the watcher (the task runs these).
  rt::Awaitable<void> refresh_pass();
  // Chats waiting for their other pull requests or their work to settle.
  const std::unordered_set<std::string>& settle_candidates() const noexcept { return settle_candidates_; }

  rt::Awaitable<void> shutdown();

private:
  rt::Awaitable<void> find_created_pull_request(std::string chat_id, std::filesystem::path folder);
  rt::Awaitable<void> run_watcher();
  void settle(const std::unordered_set<std::string>& hosted);

  SessionPullRequestsOptions options_;
  const rt::Clock& clock_;
  // The watcher's own state: touched only by its passes.
  KnownPullRequests known_;
  std::unordered_set<std::string> settle_candidates_;
  bool first_pass_done_ = false;
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::source_control
