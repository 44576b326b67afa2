// The trigger host: which watchers the active automations want (one git
// watcher per repository folder, one pull-request poller per GitHub
// repository, at most one Linear poller), the table of running watchers,
// and the loop that brings the table in line whenever the automations view
// changes and once a minute.
//
// A watcher entry carries the signature of what it was started with, so a
// changed fetch or poll interval (or Linear account) restarts it; removing
// or replacing an entry aborts its task. The table has a plain lock, never
// held across a wait; reconciles run one at a time in the host's loop, so
// the newest definitions always win.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/task.hpp"
#include "engine/automations/automation_host.hpp"

namespace tessarin::engine::automations {

struct WantedWatchers {
  std::map<std::string, std::optional<std::chrono::seconds>> git;  // folder -> fetch interval
  std::map<std::string, std::chrono::seconds> pr;                  // owner/name -> poll interval
  std::optional<std::string> linear;                               // the Linear identity
  friend bool operator==(const WantedWatchers&, const WantedWatchers&) = default;
};

// The GitHub repository of a project (owner/name), none when it has none.
using RepoLookup = std::function<rt::Awaitable<std::optional<std::string>>(ProjectInfo)>;

// What the active automations want. Projects missing on this device are
// passed over; `repo_of` is asked only for projects with pull-request
// triggers (and not at all when it is empty).
rt::Awaitable<WantedWatchers> wanted_watchers(AutomationHost& host, RepoLookup repo_of);

// The Linear identity from the "linear" integration: its user, ":", and
// whether it holds an API key; none when Linear is not connected.
std::optional<std::string> linear_identity(const AutomationStore& store);

// How each kind of watcher is started; an empty starter leaves that kind
// unwatched.
struct WatcherStarters {
  std::function<rt::JoinHandle<void>(std::filesystem::path folder, std::filesystem::path state,
                                     std::optional<std::chrono::seconds> fetch_interval)>
      git;
  std::function<rt::JoinHandle<void>(std::string repo, std::filesystem::path state, std::chrono::seconds interval)>
      pr;
  std::function<rt::JoinHandle<void>(std::filesystem::path state)> linear;
};

class TriggerWatchers {
public:
  TriggerWatchers(std::filesystem::path state_folder, WatcherStarters starters);
  ~TriggerWatchers();  // aborts every watcher
  TriggerWatchers(const TriggerWatchers&) = delete;
  TriggerWatchers& operator=(const TriggerWatchers&) = delete;

  // Stops the watchers no longer wanted or wanted differently, starts the
  // missing ones.
  void apply(const WantedWatchers& wanted);

  // Key to signature of the running watchers (tests, diagnostics).
  std::map<std::string, std::string> git_signatures() const;
  std::map<std::string, std::string> pr_signatures() const;
  std::optional<std::string> linear_signature() const;
  const std::filesystem::path& state_folder() const noexcept { return state_folder_; }

private:
  struct Entry {
    std::string signature;
    rt::JoinHandle<void> task;
    Entry(std::string s, rt::JoinHandle<void> t) : signature(std::move(s)), task(std::move(t)) {}
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        task.abort();
        signature = std::move(other.signature);
        task = std::move(other.task);
      }
      return *this;
    }
    ~Entry() { task.abort(); }
  };

  std::filesystem::path state_folder_;
  WatcherStarters starters_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> git_;
  std::map<std::string, Entry> pr_;
  std::optional<Entry> linear_;
};

// The signatures: equal configurations give equal texts.
std::string git_signature(std::optional<std::chrono::seconds> interval);
std::string pr_signature(std::chrono::seconds interval);
std::string linear_signature(std::string_view identity);

// The GitHub repository of projects through `gh repo view`, cached per
// project. A project without one is asked again after `retry` (gh may be
// signed in later); a project record that names its repository wins.
class GithubRepoCache {
public:
  using Ask = std::function<rt::Awaitable<std::optional<std::string>>(std::filesystem::path folder)>;
  GithubRepoCache(Clock clock, Ask ask, std::chrono::seconds retry = std::chrono::minutes{5});

  rt::Awaitable<std::optional<std::string>> repo_of(ProjectInfo project);

private:
  struct Cached {
    std::optional<std::string> repo;
    Timestamp at;
  };
  Clock clock_;
  Ask ask_;
  std::chrono::seconds retry_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

// "owner/name" with one "/" and a non-empty part on each side.
bool is_repo_name(std::string_view text);

// `gh repo view --json nameWithOwner --jq .nameWithOwner` in the folder
// (20 s); none when it fails or prints no repository name.
rt::Awaitable<std::optional<std::string>> gh_repo_of(std::filesystem::path folder, const rt::Clock& clock,
                                                     env::Environment env);

// The host's loop: a reconcile at once, then at every change of the
// automations view and once a minute. Ends when aborted.
rt::Awaitable<void> run_trigger_host(std::shared_ptr<AutomationHost> host, std::shared_ptr<TriggerWatchers> watchers,
                                     RepoLookup repo_of, rt::Duration period = std::chrono::seconds{60});

}  // namespace tessarin::engine::automations
