#include "engine/automations/trigger_host.hpp"

#include "base/bytes/sha256.hpp"
#include "base/log/log.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/select.hpp"
#include "base/text/unicode.hpp"
#include "engine/automations/proc_runner.hpp"
#include "engine/automations/trigger_state.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using std::chrono::seconds;

std::optional<seconds> git_interval(const api::GitTrigger& trigger) {
  if (!trigger.fetch_interval_minutes || *trigger.fetch_interval_minutes == 0) return std::nullopt;
  return seconds{std::int64_t{*trigger.fetch_interval_minutes} * 60};
}

seconds pr_interval(const api::PrTrigger& trigger) {
  if (!trigger.interval_minutes) return seconds{180};
  return std::max(seconds{60}, seconds{std::int64_t{*trigger.interval_minutes} * 60});
}

// The shorter interval; an interval always wins over none.
std::optional<seconds> shorter(std::optional<seconds> a, std::optional<seconds> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

template <class Map, class Wanted>
void drop_unwanted(Map& running, const Wanted& wanted, auto signature_of) {
  for (auto it = running.begin(); it != running.end();) {
    const auto w = wanted.find(it->first);
    if (w == wanted.end() || signature_of(w->second) != it->second.signature) it = running.erase(it);
    else ++it;
  }
}

struct ViewChanged {
  rt::WatchReceiver<api::AutomationList>* receiver;
  bool ready_now() const { return receiver->ready_now(); }
  rt::Awaitable<void> wait_ready() const { return receiver->wait_ready(); }
};


}  // namespace

std::optional<std::string> linear_identity(const AutomationStore& store) {
  const auto entry = store.integration_secrets("linear");
  if (!entry) return std::nullopt;
  const auto user = entry->find("user");
  const std::string label = user == entry->end() ? "" : user->second;
  return label + ":" + (entry->contains("LINEAR_API_KEY") ? "true" : "false");
}

rt::Awaitable<WantedWatchers> wanted_watchers(AutomationHost& host, RepoLookup repo_of) {
  WantedWatchers wanted;
  for (const api::Automation& automation : host.store().active_automations()) {
    const std::optional<ProjectInfo> project = host.ops().project(automation.project_id);
    if (!project) continue;
    for (const api::Trigger& trigger : automation.triggers) {
      if (const auto* git = std::get_if<api::GitTrigger>(&trigger)) {
        const std::optional<seconds> interval = git_interval(*git);
        const auto [it, added] = wanted.git.try_emplace(project->path, interval);
        if (!added) it->second = shorter(it->second, interval);
      } else if (const auto* pr = std::get_if<api::PrTrigger>(&trigger)) {
        if (!repo_of) continue;
        const std::optional<std::string> repo = co_await repo_of(*project);
        if (!repo) continue;
        const seconds interval = pr_interval(*pr);
        const auto [it, added] = wanted.pr.try_emplace(*repo, interval);
        if (!added) it->second = std::min(it->second, interval);
      } else if (std::holds_alternative<api::LinearTrigger>(trigger)) {
        wanted.linear = linear_identity(host.store());
      }
    }
  }
  co_return wanted;
}

std::string git_signature(std::optional<seconds> interval) {
  return interval ? "fetch " + std::to_string(interval->count()) : "no fetch";
}
std::string pr_signature(seconds interval) { return "poll " + std::to_string(interval.count()); }
std::string linear_signature(std::string_view identity) { return bytes::sha256_hex(identity); }

TriggerWatchers::TriggerWatchers(std::filesystem::path state_folder, WatcherStarters starters)
    : state_folder_(std::move(state_folder)), starters_(std::move(starters)) {}

TriggerWatchers::~TriggerWatchers() {
  std::lock_guard lock(mutex_);
  git_.clear();
  pr_.clear();
  linear_.reset();
}

void TriggerWatchers::apply(const WantedWatchers& wanted) {
  std::lock_guard lock(mutex_);
  if (!starters_.git) git_.clear();
  else {
    drop_unwanted(git_, wanted.git, git_signature);
    for (const auto& [folder, interval] : wanted.git) {
      if (git_.contains(folder)) continue;
      auto task = starters_.git(folder, state_file_path(state_folder_, "git", folder), interval);
      git_.emplace(folder, Entry(git_signature(interval), std::move(task)));
    }
  }
  if (!starters_.pr) pr_.clear();
  else {
    drop_unwanted(pr_, wanted.pr, pr_signature);
    for (const auto& [repo, interval] : wanted.pr) {
      if (pr_.contains(repo)) continue;
      auto task = starters_.pr(repo, state_file_path(state_folder_, "pr", repo), interval);
      pr_.emplace(repo, Entry(pr_signature(interval), std::move(task)));
    }
  }
  if (!wanted.linear || !starters_.linear) {
    linear_.reset();
  } else if (const std::string signature = automations::linear_signature(*wanted.linear);
             !linear_ || linear_->signature != signature) {
    // The file name is the same for every account: a new account keeps the baseline.
    linear_.reset();
    linear_.emplace(signature, starters_.linear(state_file_path(state_folder_, "linear", "issues")));
  }
}

std::map<std::string, std::string> TriggerWatchers::git_signatures() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : git_) out.emplace(key, entry.signature);
  return out;
}

std::map<std::string, std::string> TriggerWatchers::pr_signatures() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : pr_) out.emplace(key, entry.signature);
  return out;
}

std::optional<std::string> TriggerWatchers::linear_signature() const {
  std::lock_guard lock(mutex_);
  if (!linear_) return std::nullopt;
  return linear_->signature;
}

bool is_repo_name(std::string_view text) {
  const std::size_t slash = text.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < text.size() &&
         text.find('/', slash + 1) == std::string_view::npos;
}

GithubRepoCache::GithubRepoCache(Clock clock, Ask ask, seconds retry)
    : clock_(std::move(clock)), ask_(std::move(ask)), retry_(retry) {}

rt::Awaitable<std::optional<std::string>> GithubRepoCache::repo_of(ProjectInfo project) {
  if (project.github_repo && is_repo_name(*project.github_repo)) co_return project.github_repo;
  const Timestamp now = clock_();
  {
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(project.id);
    // A found repository stays; a missing one is asked again after a while.
    if (it != cache_.end() && (it->second.repo || now - it->second.at < retry_)) co_return it->second.repo;
  }
  std::optional<std::string> repo = co_await ask_(project.path);
  {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(project.id, Cached{.repo = repo, .at = now});
  }
  co_return repo;
}

// Built outside the coroutine: GCC 12 mishandles braced lists of texts in one.
ProcRequest gh_repo_request(std::filesystem::path folder, const rt::Clock& clock, const env::Environment& env) {
  return ProcRequest{.program = "gh",
                     .args = {"repo", "view", "--json", "nameWithOwner", "--jq", ".nameWithOwner"},
                     .folder = std::move(folder),
                     .env = {{"GH_PROMPT_DISABLED", "1"}},
                     .label = "gh",
                     .limit = seconds{20},
                     .clock = clock,
                     .base_env = env};
}

rt::Awaitable<std::optional<std::string>> gh_repo_of(std::filesystem::path folder, const rt::Clock& clock,
                                                     env::Environment env) {
  ProcRequest request = gh_repo_request(std::move(folder), clock, env);
  auto out = co_await proc_output(std::move(request));
  if (!out) co_return std::nullopt;
  const std::string name(text::trim(*out));
  if (!is_repo_name(name)) co_return std::nullopt;
  co_return name;
}

rt::Awaitable<void> run_trigger_host(std::shared_ptr<AutomationHost> host, std::shared_ptr<TriggerWatchers> watchers,
                                     RepoLookup repo_of, rt::Duration period) {
  rt::WatchReceiver<api::AutomationList> view = host->watch();
  const rt::Clock& clock = host->timers();
  rt::Select select;
  const rt::Notify never;
  for (;;) {
    (void)view.get();  // marks this view seen
    const WantedWatchers wanted = co_await wanted_watchers(*host, repo_of);
    watchers->apply(wanted);
    const ViewChanged changed{&view};
    const rt::DeadlineSource tick{clock, clock.now() + period, never};
    (void)co_await select.ready(changed, tick);
    if (view.is_closed()) co_return;
  }
}

}  // namespace tessarin::engine::automations
