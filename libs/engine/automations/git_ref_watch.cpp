/*
 * Watches the branches, remote branches and tags of one repository by comparing snapshots of ref
 * names and object ids. A file-change nudge, the regular poll and the optional background fetch
 * all lead to the same step, which reads a new snapshot through git. Differences from the previous
 * snapshot go out as one batch, and only then is the new one saved and made the baseline. Because
 * of that order, a stop in between makes the same moves turn up again at the next start instead of
 * losing them.
 */
#include "engine/automations/git_ref_watch.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/nudge.hpp"
#include "base/runtime/select.hpp"
#include "base/text/unicode.hpp"
#include "engine/automations/trigger_state.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/git/git_fetch.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view log_target = "tessarin_engine::automations::triggers";


rt::Awaitable<Result<git::GitOutput>> run(const std::filesystem::path& folder, std::vector<std::string> args,
                                          rt::Duration limit, const rt::Clock& clock, const env::Environment& env) {
  git::GitOptions options = git::query_options(clock, env);
  options.time_limit = limit;
  auto out = co_await git::run_git(folder, std::move(args), std::move(options));
  co_return out;
}

std::string failure_text(const Result<git::GitOutput>& out) {
  if (!out) return out.error().message();
  const std::string err = git::git_text(out->err);
  return err.empty() ? git::git_exit_status_text(out->raw_status) : err;
}

// The common git folder (the shared one of a linked worktree).
rt::Awaitable<std::optional<std::filesystem::path>> common_git_folder(const std::filesystem::path& folder,
                                                                      const rt::Clock& clock,
                                                                      const env::Environment& env) {
  auto args = git::git_args("rev-parse", "--path-format=absolute", "--git-common-dir");
  auto out = co_await run(folder, std::move(args), std::chrono::seconds{10}, clock, env);
  if (!out || !out->success()) co_return std::nullopt;
  std::filesystem::path common = git::git_text(out->out);
  std::error_code ec;
  // The error_code overload reports an unreadable path as "not a directory" instead of throwing
  // out of the coroutine.
  if (common.empty() || !std::filesystem::is_directory(common, ec)) co_return std::nullopt;
  co_return common;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, space);
  // A remote's HEAD only points at another of its branches, so keeping it would report one move
  // twice. The test is on the name alone and covers any ref that ends this way.
  if (name.ends_with("/HEAD")) return std::nullopt;
  return std::pair{std::string(name), std::string(text::trim(line.substr(space + 1)))};
}

RefSnapshot parse_ref_listing(std::string_view output) {
  RefSnapshot out;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto pair = parse_ref_line(line)) out.insert_or_assign(std::move(pair->first), std::move(pair->second));
    // Must come before the next line: npos + 1 wraps to 0, so a last line without a newline would
    // never be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return out;
}

std::vector<GitRefEvent> ref_changes(const RefSnapshot& before, const RefSnapshot& after) {
  std::vector<GitRefEvent> out;
  for (const auto& [ref, sha] : after) {
    const auto old = before.find(ref);
    // Only refs in `after` are visited, which is why a deleted ref gives no event. One deleted in
    // an earlier snapshot and made again later counts as new.
    if (old != before.end() && old->second == sha) continue;
    GitRefEvent event{.ref = ref, .sha = sha};
    const std::string_view name = ref;
    if (name.starts_with("refs/heads/")) {
      event.name = name.substr(11);
      event.ref_kind = RefKind::Branch;
    } else if (name.starts_with("refs/remotes/")) {
      // The offsets are the lengths of the prefixes, so the remote's name stays in:
      // refs/remotes/origin/main becomes origin/main.
      event.name = name.substr(13);
      event.ref_kind = RefKind::RemoteBranch;
    } else if (name.starts_with("refs/tags/") && old == before.end()) {
      event.name = name.substr(10);
      event.kind = api::GitEvent::TagCreated;
      event.ref_kind = RefKind::Tag;
    } else {
      continue;
    }
    out.push_back(std::move(event));
  }
  return out;
}

std::string snapshot_json(const RefSnapshot& snapshot) {
  json::Object o;
  for (const auto& [ref, sha] : snapshot) o.set(ref, json::Value(sha));
  return json::write(json::Value(std::move(o)));
}

std::optional<RefSnapshot> snapshot_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  RefSnapshot out;
  for (const json::Member& m : value->as_object().entries) {
    // One bad entry rejects the whole text. With a partial snapshot, the refs left out would look
    // new and be sent as events.
    if (!m.value.is_string()) return std::nullopt;
    out.insert_or_assign(m.key, std::string(m.value.as_string()));
  }
  return out;
}

rt::Awaitable<Result<RefSnapshot>> read_ref_snapshot(std::filesystem::path folder, const rt::Clock& clock,
                                                     const env::Environment& env) {
  auto args = git::git_args("for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/remotes",
                            "refs/tags");
  auto out = co_await run(folder, std::move(args), std::chrono::seconds{30}, clock, env);
  if (!out || !out->success()) co_return fail(failure_text(out));
  co_return parse_ref_listing(out->out);
}

rt::Awaitable<void> watch_git_refs(GitWatchOptions options) {
  const rt::Clock& clock = options.clock;
  const std::string repo_text = options.folder.string();
  const std::optional<std::filesystem::path> common = co_await common_git_folder(options.folder, clock, options.env);
  if (!common) {
    LOG_WARN(log_target, "automations: not a git repository; git trigger idle", {"repo", repo_text});
    co_return;
  }

  // The ref files wake the watcher; HEAD, the index and objects do not.
  rt::Nudge nudge = rt::nudge_channel();
  std::shared_ptr<files::FsWatchBridge> bridge =
      options.bridge ? options.bridge : files::FsWatchBridge::global();
  // Holds its own copies of the bridge, path and sender, as the callback goes on nudging long
  // after this function has returned.
  auto subscribe = [bridge, common = *common, sender = nudge.sender] {
    return std::make_shared<files::WatchGuard>(files::watch_git_refs(*bridge, common, [sender] { sender.nudge(); }));
  };
  auto registered = co_await rt::run_blocking(std::move(subscribe));
  // Kept in the coroutine's frame so that the watch lasts as long as the loop.
  std::shared_ptr<files::WatchGuard> guard = registered ? std::move(*registered) : nullptr;
  if (!guard) {
    LOG_WARN(log_target, "automations: watching git refs failed", {"repo", repo_text},
             {"error", registered.error().message()});
  }
  // Without the watch the minute's poll still finds every move.

  auto load = [path = options.state_file] { return read_state_file(path); };
  auto stored = co_await rt::run_blocking(std::move(load));
  std::optional<RefSnapshot> previous;
  if (stored && *stored) previous = snapshot_from_json(**stored);

  // Due at once, so the first pass takes a snapshot without waiting for a change, and moves made
  // since the stored one are found right away.
  rt::Instant next_poll = clock.now();
  std::optional<rt::Instant> next_fetch;
  if (options.fetch_interval) next_fetch = clock.now();
  rt::Select select;
  const rt::Notify never;
  for (;;) {
    const rt::DeadlineSource poll{clock, next_poll, never};
    // Without a fetch interval the deadline is empty and this source never becomes ready, so index
    // 2 is reached only when `next_fetch` has a value.
    const rt::DeadlineSource fetch{clock, next_fetch, never};
    const std::size_t which = co_await select.ready(nudge.receiver, poll, fetch);
    if (which == 0) {
      (void)nudge.receiver.try_take();
      // A commit writes several ref files; one snapshot after they settle.
      co_await rt::sleep(clock, options.settle);
      // Nudges that arrived while settling are covered by the snapshot about to be read; left in
      // place, they would cause another settle and read for nothing.
      while (nudge.receiver.try_take()) {
      }
    } else if (which == 1) {
      // Counts on from the planned time and not from now, so the time git takes does not shift the
      // rhythm.
      next_poll += options.poll;
    } else {
      *next_fetch += *options.fetch_interval;
      git::GitOptions fetch_options = git::query_options(clock, options.env);
      fetch_options.time_limit = std::chrono::seconds{300};  // all remotes together
      auto fetched = co_await git::fetch_every_remote(options.folder, git::git_args("--prune", "--quiet"),
                                                      std::move(fetch_options));
      // A failed fetch still goes on to the snapshot, since some remotes may have been updated
      // before the failure.
      if (!fetched || !fetched->success())
        LOG_DEBUG(log_target, "automations: background fetch failed", {"repo", repo_text},
                  {"error", failure_text(fetched)});
    }

    auto snapshot = co_await read_ref_snapshot(options.folder, clock, options.env);
    if (!snapshot) {
      LOG_DEBUG(log_target, "automations: reading refs failed", {"repo", repo_text},
                {"error", snapshot.error().message()});
      // `previous` stays as it was, so the next successful read still finds the moves this one
      // could not see.
      continue;
    }
    if (previous) {
      std::vector<GitRefEvent> changes = ref_changes(*previous, *snapshot);
      if (!changes.empty()) {
        TriggerBatch found = batch::Git{.repo = repo_text, .events = std::move(changes)};
        auto sent = co_await options.sender.send(std::move(found));
        // Returns before the save, so moves that nobody received are found again from the state
        // file at the next start.
        if (!sent) co_return;
      }
      // Compares whole snapshots and not `changes`: a deleted ref or a moved tag gives no event,
      // yet the new state must still be saved.
      if (*previous == *snapshot) continue;
    }
    auto save = [path = options.state_file, text = snapshot_json(*snapshot)] { (void)write_state_file(path, text); };
    (void)co_await rt::run_blocking(std::move(save));
    // Moves on even if the write failed, so this run does not send the same moves twice; only a
    // restart would compare with the older file.
    previous = std::move(*snapshot);
  }
}

}  // namespace tessarin::engine::automations
