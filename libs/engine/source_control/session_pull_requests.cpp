/*
 * Links chats to the pull requests their commands create and keeps the stored summaries of linked
 * pull requests current. observe_command links the URLs a command printed, or starts a task that
 * asks gh about the folder the command ran in. A watcher runs refresh_pass at each tick and
 * registry change: it groups links by URL, reads those that is_due selects, saves changed
 * summaries and notes chats whose pull request has just merged. settle then archives those chats
 * once nothing holds them back. The poll times and candidates live in this object, not in the
 * registry, so they start empty with each new one.
 */
#include "engine/source_control/session_pull_requests.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "base/text/unicode.hpp"
#include "doc/registry/preferences.hpp"
#include "doc/registry/sidebar.hpp"
#include "doc/registry/tables.hpp"
#include "engine/source_control/gh_requests.hpp"
#include "engine/source_control/pull_request_read.hpp"
#include "engine/workspace/deadline.hpp"
#include "engine/workspace/registry_mutations.hpp"
#include "engine/workspace/row_writers.hpp"
#include "proto/pull_requests.hpp"
#include "proto/status_words.hpp"

namespace tessarin::engine::source_control {

namespace {

using registry::PreferenceSource;
using registry::PullRequestState;
using registry::SessionPullRequest;

using namespace std::chrono_literals;

std::optional<Timestamp> time_of(const std::optional<registry::RegistryTime>& time) {
  if (!time) return std::nullopt;
  return time->at;
}

// The most reads one pass runs at the same time.
constexpr std::size_t reads_at_once = 4;
constexpr auto watch_interval = 60s;

bool is_cd(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "cd" || words[0] == "pushd" || words[0] == "popd");
}

// Such options name a repository or branch that need not be the folder's, so a lookup by folder
// could find a different pull request. The prefix tests cover both "-R owner/name", by its first
// word, and "-Rowner/name".
bool names_another_repository(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "--repo" || w == "--head" || w.starts_with("--repo=") || w.starts_with("--head=") ||
           w.starts_with("-R") || w.starts_with("-H");
  });
}

// Searches the raw words of the whole command, so the assignment counts wherever it stands, also
// after `export` or an opening quote.
bool sets_gh_repo(std::string_view command) {
  for (auto word : text::split_white_space(command)) {
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    if (word.starts_with("GH_REPO=")) return true;
  }
  return false;
}

// The group of links of each URL, in the order the links came.
using Groups = std::vector<std::pair<std::string, std::vector<SessionPullRequest>>>;

// One group per URL means one gh read, however many chats link the same pull request. Dismissed
// links and links of chats outside `hosted` are left out.
Groups group_links(const std::vector<SessionPullRequest>& links, const std::unordered_set<std::string>& hosted) {
  Groups groups;
  for (const auto& link : links) {
    if (link.source == PreferenceSource::Dismissed || !hosted.contains(link.chat_id)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == link.url; });
    if (it == groups.end()) groups.emplace_back(link.url, std::vector<SessionPullRequest>{link});
    else it->second.push_back(link);
  }
  return groups;
}

struct Read {
  std::string url;
  std::expected<PullRequestRead, SourceControlError> outcome;
};

// Holds the runner by shared pointer, so it lives as long as the read. The result carries the URL
// as the link spells it, not the canonical form, because refresh_pass finds the group and the poll
// record by that spelling.
rt::Awaitable<Read> read_one(std::shared_ptr<CommandRunner> runner, std::string url) {
  auto canonical = canonical_change_request_url(url);
  if (!canonical) co_return Read{std::move(url), std::unexpected(canonical.error())};
  auto read = co_await gh_pr_view(*runner, std::move(*canonical), std::nullopt);
  co_return Read{std::move(url), std::move(read)};
}

proto::SessionStatus session_status(registry::SessionStatus status) {
  switch (status) {
    case registry::SessionStatus::Working: return proto::SessionStatus::Working;
    case registry::SessionStatus::AwaitingInput: return proto::SessionStatus::AwaitingInput;
    case registry::SessionStatus::Errored: return proto::SessionStatus::Errored;
    default: break;
  }
  return proto::SessionStatus::Idle;
}

}  // namespace

// Prefers the URLs found in the output; failing that, follows the command's folder changes up to
// its first create and offers that folder for a lookup. Wherever the folder or repository is
// uncertain it returns without one, since a wrong link is worse than none.
CreatedPullRequests detect_created_pull_requests(std::string_view command, std::optional<std::string_view> output,
                                                 const std::filesystem::path& cwd, bool printed_only) {
  CreatedPullRequests found;
  const auto commands = proto::gh::simple_commands(command);
  const auto creates = std::count_if(commands.begin(), commands.end(), proto::gh::is_create);
  if (creates == 0) return found;
  if (output) {
    for (auto& ref : proto::gh::find_created_pull_requests(command, *output)) found.printed_urls.push_back(ref.url);
    if (!found.printed_urls.empty()) return found;
  }
  // GH_REPO points gh at a repository of its own choice, so the folder says nothing about where
  // the pull request went.
  if (printed_only || sets_gh_repo(command)) return found;
  // With cwd /w, "cd app && gh pr create" gives /w/app.
  std::filesystem::path folder = cwd;
  for (const auto& words : commands) {
    if (proto::gh::is_create(words)) {
      // A `cd` inside parentheses ends with its subshell, as in "(cd app); gh pr create", so the
      // tracked folder may not be where the create ran.
      if (folder != cwd && command.find('(') != std::string_view::npos) return found;
      if (names_another_repository(words)) return found;
      // With two or more creates, one lookup could not tell which pull request it found, so none
      // is offered.
      if (creates == 1) found.lookup_folder = folder;
      return found;
    }
    if (!is_cd(words)) continue;
    // After `popd`, a `cd` without a target or with options, or a word the shell would expand, the
    // folder is unknown.
    if (words[0] == "popd" || words.size() != 2 || !proto::gh::is_literal_word(words[1])) return found;
    std::filesystem::path target(words[1]);
    folder = target.is_absolute() ? target : folder / target;
  }
  return found;
}

void link_created(workspace::WorkspaceHost& registry, const std::string& chat_id, const std::string& url) {
  auto linked = workspace::link_pull_request(registry, chat_id, url, PreferenceSource::Created);
  if (!linked)
    LOG_WARN(session_pull_requests_log_target, "pull request link failed", {"chat", chat_id},
             {"error", linked.error().message()});
}

// Decides whether a URL is read in this pass, from the stored summary and the last poll. An open
// pull request waits 60 seconds if updated within the last 30 minutes, otherwise 300; a closed one
// waits 900; a merged one is not read again.
bool is_due(const KnownPullRequests& known, rt::Instant now, Timestamp wall_now, const std::string& url,
            const std::vector<SessionPullRequest>& group) {
  // The summary counts only when every link has one, so a chat that links a known pull request
  // later still gets its own. The check for an empty group guards front(), as all_of is true for
  // an empty range.
  std::optional<registry::ChangeRequestSummary> summary;
  if (!group.empty() && std::all_of(group.begin(), group.end(), [](const auto& l) { return l.summary.has_value(); }))
    summary = group.front().summary;
  auto it = known.find(url);
  // Not polled yet: read at once, unless it is already stored as merged, which is final.
  if (it == known.end()) return !(summary && summary->state == PullRequestState::Merged);
  const auto& polled = it->second;
  std::chrono::seconds wait;
  // Tested before the summary, so a URL that keeps failing is not read in every pass just because
  // its summary is missing.
  if (polled.failed) {
    wait = 300s;
  } else {
    const bool recent = !polled.updated_at || wall_now - *polled.updated_at < 1800s;
    wait = recent ? 60s : 300s;
    // A link still lacks its summary, so the next pass reads again whatever the last poll time.
    if (!summary) wait = 0s;
    else if (summary->state == PullRequestState::Closed) wait = 900s;
    else if (summary->state == PullRequestState::Merged) return false;
  }
  // A poll time later than `now` counts as 0 seconds elapsed, not as a negative time.
  const auto elapsed =
      now < polled.fetched_at ? 0s : std::chrono::duration_cast<std::chrono::seconds>(now - polled.fetched_at);
  // The 5 seconds allow for the time a read takes. One finished 2 seconds after a tick is 58
  // seconds old at the next, and 58 + 5 >= 60 makes it due; otherwise it would slip to the tick
  // after.
  return elapsed + 5s >= wait;
}

SessionPullRequests::SessionPullRequests(SessionPullRequestsOptions options)
    : options_(std::move(options)), clock_(options_.clock) {}

SessionPullRequests::~SessionPullRequests() { tasks_.abort_all(); }

// Printed URLs are linked before this returns, while the folder lookup runs as a task. Without an
// executor that lookup is skipped.
void SessionPullRequests::observe_command(const std::string& chat_id, const std::filesystem::path& cwd,
                                          std::string_view command, std::optional<std::string_view> output,
                                          bool printed_only) {
  auto found = detect_created_pull_requests(command, output, cwd, printed_only);
  for (const auto& url : found.printed_urls) link_created(*options_.registry, chat_id, url);
  if (found.lookup_folder && options_.executor)
    (void)tasks_.spawn(options_.executor, find_created_pull_request(chat_id, std::move(*found.lookup_folder)));
}

// Takes its arguments by value, since the task outlives the call that started it. Without a
// selector gh answers for the branch checked out in `folder`, and a branch without a pull request
// ends in the debug log.
rt::Awaitable<void> SessionPullRequests::find_created_pull_request(std::string chat_id, std::filesystem::path folder) {
  auto read = co_await gh_pr_view(*options_.runner, std::nullopt, std::move(folder));
  if (!read) {
    TESSARIN_LOG(log::Level::debug, session_pull_requests_log_target, "created pull request not found",
                 {"chat", chat_id}, {"error", read.error().message()});
    co_return;
  }
  link_created(*options_.registry, chat_id, read->summary.url);
}

void SessionPullRequests::start_watcher() {
  if (options_.executor) (void)tasks_.spawn(options_.executor, run_watcher());
}

rt::Awaitable<void> SessionPullRequests::run_watcher() {
  // Subscribed before the first pass, so a change made while that pass runs is not missed.
  auto changes = options_.registry->subscribe_revision();
  // The first tick is due at once: a start runs two passes.
  workspace::Ticker ticker(clock_, watch_interval);
  co_await refresh_pass();
  rt::Select select;
  for (;;) {
    // Gives the position of the ready source: 0 is the ticker, 1 the registry's changes.
    const auto which = co_await select.ready(ticker, changes);
    if (which == 0) {
      ticker.take();
    } else if (!co_await changes.next()) {
      co_return;  // the registry is gone
    }
    co_await refresh_pass();
  }
}

// Works on a copy of the links, since the registry may change while gh runs. run_watcher awaits
// each pass before it starts the next, so its passes do not overlap on `known_` and the
// candidates.
rt::Awaitable<void> SessionPullRequests::refresh_pass() {
  auto& registry = *options_.registry;
  auto [links, hosted] = registry.read([&](const registry::RegistryDoc& doc) {
    auto live = registry::preference_rows_for_live_chats(doc.table_rows("preferences"), doc);
    // Only the linked chats are read: a pass runs at every registry change,
    // and decoding every chat each time made a change cost the chat count.
    std::unordered_set<std::string> mine;
    for (const auto& link : live) {
      if (mine.contains(link.chat_id)) continue;
      auto chat = registry::chat_row(doc, link.chat_id);
      // Chats of other devices and archived chats are left out, so their links are neither read
      // nor saved here.
      if (chat && chat->device_id == options_.device_id && !chat->archived) mine.insert(chat->id);
    }
    return std::pair(std::move(live), std::move(mine));
  });
  // A pass without links ends here and does not count as the first pass.
  if (links.empty()) co_return;
  auto groups = group_links(links, hosted);
  // Forgets URLs that no hosted chat links any more; one linked again later starts as never
  // polled.
  std::erase_if(known_, [&](const auto& entry) {
    return std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return g.first == entry.first; });
  });

  const auto now = clock_.now();
  const auto wall_now = Timestamp(std::chrono::milliseconds(clock_.wall_ms()));
  std::vector<std::string> due;
  for (const auto& [url, group] : groups)
    if (is_due(known_, now, wall_now, url, group)) due.push_back(url);

  std::vector<Read> reads;
  // Ten due URLs run as 4, 4 and 2; a batch is joined in full before the next starts.
  for (std::size_t start = 0; start < due.size(); start += reads_at_once) {
    std::vector<rt::JoinHandle<Read>> running;
    for (std::size_t i = start; i < std::min(due.size(), start + reads_at_once); ++i)
      running.push_back(rt::spawn(options_.executor, read_one(options_.runner, due[i])));
    for (auto& handle : running) {
      auto read = co_await handle.join();
      // A task that ended without a result leaves `known_` as it was, so its URL is judged by its
      // earlier poll next time.
      if (read) reads.push_back(std::move(*read));
    }
  }

  for (auto& read : reads) {
    // Looked up before the record is written below: an entry here means that an earlier pass
    // already polled this URL.
    const auto it = known_.find(read.url);
    // Kept when the read fails, so one failure does not lose the time of the last update.
    std::optional<Timestamp> updated_at = it != known_.end() ? it->second.updated_at : std::nullopt;
    if (!read.outcome) {
      TESSARIN_LOG(log::Level::debug, session_pull_requests_log_target, "pull request read failed", {"url", read.url},
                   {"error", read.outcome.error().message()});
    } else {
      const auto& summary = read.outcome->summary;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == read.url; });
      // Only a merge that happened while the link was followed counts: the URL was polled before,
      // or this is the first pass and the merge came before the start. The stored summary must
      // also show another state, so linking a long merged pull request does not queue its chat.
      if (summary.state == PullRequestState::Merged && (it != known_.end() || !first_pass_done_))
        for (const auto& link : group->second)
          if (link.summary && link.summary->state != PullRequestState::Merged) settle_candidates_.insert(link.chat_id);
      for (const auto& link : group->second) {
        // Writes only what differs: each save is a registry change, and those start further
        // passes.
        if (link.summary == summary) continue;
        auto saved = workspace::save_pull_request_summary(registry, link.chat_id, link.url, summary);
        if (!saved)
          LOG_WARN(session_pull_requests_log_target, "pull request save failed", {"chat", link.chat_id},
                   {"error", saved.error().message()});
      }
      updated_at = read.outcome->updated_at ? std::optional<Timestamp>(read.outcome->updated_at->at) : std::nullopt;
    }
    // Takes the time again, not `now` from before the reads, so the wait counts from when the
    // batches ended.
    known_[read.url] = PolledPullRequest{clock_.now(), updated_at, !read.outcome.has_value()};
  }
  first_pass_done_ = true;
  // Runs even when nothing was read, because candidates kept by an earlier pass may be ready by
  // now.
  settle(hosted);
}

// Goes through the candidates and archives those that are ready. A chat that is no longer eligible
// is dropped for good; one that is only not ready yet stays for a later pass.
void SessionPullRequests::settle(const std::unordered_set<std::string>& hosted) {
  std::erase_if(settle_candidates_, [&](const std::string& chat) { return !hosted.contains(chat); });
  // Spares the snapshot below, which decodes every chat and session row, in the usual pass without
  // candidates.
  if (settle_candidates_.empty()) return;
  auto& registry = *options_.registry;
  const auto now_ms = clock_.wall_ms();
  struct Snapshot {
    std::vector<SessionPullRequest> links;
    std::vector<std::string> pinned;
    std::vector<registry::SidebarSnooze> snoozes;
    registry::SettlePreferences settle;
    std::vector<registry::Chat> chats;
    std::vector<registry::Session> sessions;
  };
  // Read afresh, since the links refresh_pass holds predate the summaries it has just saved.
  auto snapshot = registry.read([](const registry::RegistryDoc& doc) {
    Snapshot s;
    s.links = registry::preference_rows_for_live_chats(doc.table_rows("preferences"), doc);
    if (auto sidebar = registry::read_sidebar(doc)) s.pinned = sidebar->pinned;
    s.snoozes = registry::chat_snoozes(doc);
    s.settle = registry::settle_prefs(doc);
    s.chats = registry::chat_rows(doc);
    s.sessions = registry::sessions_table_rows(doc);
    return s;
  });
  std::vector<std::string> settled;
  for (auto it = settle_candidates_.begin(); it != settle_candidates_.end();) {
    const std::string& chat_id = *it;
    // Erasing moves `it` on, so each branch either drops or advances, never both. `chat_id` refers
    // into the erased element and must not be used after a drop.
    auto drop = [&] { it = settle_candidates_.erase(it); };
    auto chat = std::find_if(snapshot.chats.begin(), snapshot.chats.end(), [&](const auto& c) { return c.id == chat_id; });
    if (chat == snapshot.chats.end()) { drop(); continue; }
    const bool pinned = std::find(snapshot.pinned.begin(), snapshot.pinned.end(), chat_id) != snapshot.pinned.end();
    const bool snoozed = std::any_of(snapshot.snoozes.begin(), snapshot.snoozes.end(),
                                     [&](const auto& s) { return s.session_id == chat_id && s.until_ms > now_ms; });
    if (pinned || snoozed) { drop(); continue; }
    // The general preference, replaced by the chat's own where it has one.
    bool on_merge = snapshot.settle.on_merge;
    for (const auto& s : snapshot.settle.sessions)
      if (s.session_id == chat_id) on_merge = s.on_merge;
    if (!on_merge) { drop(); continue; }
    // A link without a summary counts as open, since its state is unknown; a closed one counts as
    // neither. Merged plus closed therefore goes on, merged plus open waits, and closed alone is
    // dropped.
    bool any_merged = false, any_open = false;
    for (const auto& link : snapshot.links) {
      if (link.chat_id != chat_id || link.source == PreferenceSource::Dismissed) continue;
      if (!link.summary || link.summary->state == PullRequestState::Open) any_open = true;
      else if (link.summary->state == PullRequestState::Merged) any_merged = true;
    }
    if (!any_merged) { drop(); continue; }
    if (any_open) { ++it; continue; }
    proto::activity::ChatState state{.id = chat->id,
                                     .parent_chat_id = chat->parent_chat_id,
                                     .last_message_at = time_of(chat->last_message_at),
                                     .last_seen_at = time_of(chat->last_seen_at)};
    // If several session rows name the chat, the last one is used; with none, the activity is
    // judged from the chat alone.
    std::optional<proto::activity::SessionState> session;
    for (const auto& row : snapshot.sessions)
      if (row.chat_id == chat_id)
        session = proto::activity::SessionState{.status = session_status(row.status),
                                                .updated_at = row.updated_at.at,
                                                .terminal_activity = std::nullopt,
                                                .last_turn_outcome = std::nullopt};
    auto attention = proto::activity::activity_state(state, session ? &*session : nullptr,
                                                     Timestamp(std::chrono::milliseconds(now_ms)));
    // Below 3 the chat stays a candidate and is judged again in the next pass.
    if (static_cast<int>(attention) < 3) { ++it; continue; }
    auto archived = workspace::set_chat_archived(registry, chat_id, true);
    if (!archived)
      LOG_WARN(session_pull_requests_log_target, "settling a merged session failed", {"chat", chat_id},
               {"error", archived.error().chain_text()});
    // Dropped whether or not archiving worked, so a failure is logged once and not repeated at
    // every pass.
    drop();
  }
}

rt::Awaitable<void> SessionPullRequests::shutdown() {
  tasks_.abort_all();
  // The tasks use this object's members, so it must outlive them; after this wait none is running.
  co_await tasks_.wait();
}

}  // namespace tessarin::engine::source_control
