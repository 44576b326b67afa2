// The checkout change-request hub: one engine-wide cache of the pull
// request of each (checkout, branch, upstream, repository) that every
// `WatchCheckoutChangeRequest` stream shares. An entry is refreshed at most
// once per freshness window (120 s with a pull request, 45 s without),
// backs off from 20 s doubling to 900 s while GitHub fails, and keeps
// serving its last success meanwhile; a watch emits only when its answer
// changes (the time of the answer alone never does).
//
// The hub is shared by its streams; each stream is polled by its call's
// task only. The entry map sits behind a plain lock held only to find,
// insert or remove; each entry has its own async lock, held across its
// refresh, so watches of one entry wait for one refresh instead of starting
// their own. `shutdown` ends every stream at its next check or wait.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/change_requests/checkout_change_request.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/checkout_change_request.hpp"
#include "engine/source_control/checkout_inspection.hpp"
#include "engine/source_control/pinned_runner.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::source_control {

inline constexpr std::string_view change_requests_log_target = "tessarin_engine::change_requests";

// What the hub asks: the inspection of a checkout and the pull request of an
// inspected branch, with git pinned to the watched checkout when it has a
// pin. Calls may run concurrently.
class ChangeRequestProvider {
public:
  virtual ~ChangeRequestProvider() = default;
  virtual rt::Awaitable<std::expected<CheckoutInspection, SourceControlError>> inspect_checkout(
      std::filesystem::path folder, std::optional<GitPin> pin) = 0;
  virtual rt::Awaitable<CheckoutChangeRequest> find_change_request(CheckoutInspection inspection,
                                                                   std::optional<GitPin> pin) = 0;
};

// The provider over a command runner: git and gh as child processes.
std::shared_ptr<ChangeRequestProvider> github_change_requests(std::shared_ptr<CommandRunner> runner);

struct ChangeRequestTimings {
  rt::Duration found_ttl = std::chrono::seconds(120);
  rt::Duration none_ttl = std::chrono::seconds(45);
  rt::Duration backoff_base = std::chrono::seconds(20);
  rt::Duration backoff_max = std::chrono::seconds(900);
  rt::Duration poll_interval = std::chrono::seconds(15);
};

// The retry delay after `failures` failed refreshes in a row (at least 1):
// base × 2^(failures − 1), at most `max`.
rt::Duration refresh_backoff(std::uint32_t failures, rt::Duration base, rt::Duration max);

// `inspection` as it reads for `branch` instead of its current branch: no
// upstream, the remote of the current branch, candidates owner:branch and
// branch.
CheckoutInspection inspection_for_branch(CheckoutInspection inspection, const std::string& branch);

struct ChangeRequestHubOptions {
  std::string device_id;
  std::shared_ptr<ChangeRequestProvider> source;
  std::reference_wrapper<const rt::Clock> clock;
  ChangeRequestTimings timings = {};
};

struct CheckoutWatchTarget {
  std::string checkout_id;  // as repos::git_root gives it
  std::string cwd;          // the request's folder, inspected at every pass
  std::optional<std::string> branch;
  // The checkout as it was judged: every pass reads it, pinned.
  std::optional<GitPin> pin = std::nullopt;
};

class ChangeRequestHub {
public:
  explicit ChangeRequestHub(ChangeRequestHubOptions options);
  ~ChangeRequestHub();
  ChangeRequestHub(const ChangeRequestHub&) = delete;
  ChangeRequestHub& operator=(const ChangeRequestHub&) = delete;

  // A stream of CheckoutChangeRequestItem values; it ends after `shutdown`.
  rpc::ReplyStreamPtr watch(CheckoutWatchTarget target);

  // Entries currently held (tests).
  std::size_t entry_count() const;

  void shutdown();

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::engine::source_control
