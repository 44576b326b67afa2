// DiffSync: the checkout diff service. It follows every git checkout that a
// chat hosted on this device works in (from the workspace host's chat rows),
// keeps each chat row's `checkoutId` current, and owns one watch per checkout
// whose publisher captures the checkout after 500 ms of quiet and publishes
// its diff and git status to the local watch streams. It keeps each chat's
// latest turn snapshot, serves the diff, file-text and discard requests, and
// forgets checkouts that nobody used for 120 s. An archived chat is followed
// only while a window watches its messages (and for 30 s after the last one
// left); otherwise its checkout is let go at the next pass.
//
// Shared as std::shared_ptr<DiffSync>; its tasks hold weak references and
// end on shutdown(). The maps are behind short locks never held across a
// wait; passes run one at a time; discards hold their checkout's folder
// against the workspace files' saves and then the one git lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/diffs/diff_forms.hpp"
#include "base/runtime/async_rw_lock.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/nudge.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/diffs/turn_snapshot.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::files {
class WorkspaceFiles;
}

namespace tessarin::engine::diffs {

// A checkout's latest published diff.
struct PublishedDiff {
  std::string checkout_id;
  std::string cwd;  // the checkout's top-level folder
  CheckoutDiff diff;
  proto::UtcTime updated_at;
  // The place the diff was captured from: the top level, git folder and
  // common folder its gits were pinned to. A bounded watcher sees the diff
  // only while the door finds that same place within its bounds.
  api::DiskPlace captured_from = {};
};
using DiffTable = std::shared_ptr<const std::vector<PublishedDiff>>;      // by checkout id
using StatusTable = std::shared_ptr<const std::vector<api::GitStatusView>>;  // by checkout id

// A chat's checkout folder and the snapshot taken when its last turn began.
struct TurnBaseline {
  std::filesystem::path root;
  TurnSnapshot snapshot;
};

// Hears about changes of a checkout: `on_change` is called (from any
// thread, never blocking) when something of the work tree at `root`, or of
// its git folder `git_dir` that a diff shows, may have changed. The
// returned handle keeps the watch; dropping it ends it.
using TreeWatchFactory = std::function<std::shared_ptr<void>(
    const std::filesystem::path& root, const std::filesystem::path& git_dir, std::function<void()> on_change)>;

// The live session status of a chat, for the discard's activity check:
// true when an agent is working or waiting for input in it.
using ChatActivity = std::function<bool(std::string_view chat_id)>;

// Where a changed diff goes beyond this device's streams (the sync
// service's diff sidecar, one post per chat of the checkout). Called on the
// publisher's task; it must not block.
using DiffSidecar = std::function<void(const PublishedDiff& diff, const std::vector<std::string>& chat_ids)>;

struct DiffSyncOptions {
  std::string device_id;
  std::filesystem::path data_dir;
  std::shared_ptr<const repos::RepoContext> repos;
  std::shared_ptr<workspace::WorkspaceHost> workspace;
  ChatActivity active;
  // How checkouts are watched live; none: a refresh every `poll_interval`.
  TreeWatchFactory tree_watch;
  rt::Duration poll_interval = std::chrono::seconds(3);
  // How often every checkout is offered a capture whatever was heard (the
  // repair tick); the engine takes TESSARIN_TEST_DIFF_REPAIR_MS (tests only).
  rt::Duration repair_period = std::chrono::seconds(120);
  // None until the sync service's rooms exist.
  DiffSidecar sidecar;
  rt::Executor executor;             // none: no tasks (tests of the requests)
  std::reference_wrapper<const rt::Clock> clock;
  // The environment git starts from: the engine's, as the service was
  // handed it.
  env::Environment env;
  // The workspace files, whose folder lock a discard holds (so that no
  // save lands between its check and its restore) and which are told of
  // each checkout followed; none in tests of the diffs alone.
  std::shared_ptr<files::WorkspaceFiles> files;
};

class DiffSync : public std::enable_shared_from_this<DiffSync> {
public:
  static constexpr rt::Duration idle_expiry = std::chrono::seconds(120);
  static constexpr rt::Duration debounce = std::chrono::milliseconds(500);
  static constexpr rt::Duration longest_burst = std::chrono::seconds(2);
  // How long an archived chat stays followed after its last watcher left.
  static constexpr rt::Duration interest_grace = std::chrono::seconds(30);

  static std::shared_ptr<DiffSync> start(DiffSyncOptions options);
  ~DiffSync();
  DiffSync(const DiffSync&) = delete;
  DiffSync& operator=(const DiffSync&) = delete;

  // Ends every task and releases the watches.
  rt::Awaitable<void> shutdown();

  const std::string& device_id() const noexcept { return options_.device_id; }
  const rt::Clock& clock() const noexcept { return *clock_; }
  SnapshotPlace snapshot_place() const;

  // ---- Published state ----
  rt::WatchReceiver<DiffTable> watch_diffs() const { return diffs_.subscribe(); }
  rt::WatchReceiver<StatusTable> watch_statuses() const { return statuses_.subscribe(); }
  // Asks for a pass over the chat rows now.
  void request_pass() { recheck_->notify_one(); }
  // Nudges the publisher of every followed checkout (after a fetch moved
  // remote refs); never waits.
  void notify_all_watchers();
  // Keeps `checkout` followed (captured and published, though no chat runs
  // in it) while the handle lives: the git-status stream of a space's
  // checkout holds one.
  std::shared_ptr<void> follow(git::GitCheckout checkout);
  // Counts a window watching the chat's messages while the handle lives:
  // an archived chat stays followed while it has a watcher and for
  // `interest_grace` after the last one left.
  std::shared_ptr<void> add_viewer(std::string_view chat_id);
  // Captures and publishes the checkout now (tests, after a discard).
  rt::Awaitable<void> publish_now(std::string checkout_id);

  // ---- Turn snapshots ----
  // The session runtime's turn hook: snapshots the chat's folder in a task
  // of its own; the turn does not wait.
  void on_turn_start(std::string_view chat_id, std::string_view cwd);
  rt::Awaitable<void> snapshot_turn(std::string chat_id, std::string cwd);
  std::optional<TurnBaseline> find_turn_snapshot(std::string_view chat_id) const;

  // ---- Requests ----
  // `found`: what the bound check read of `cwd`, worked in when it holds
  // it (else the checkout is read here, the same way).
  rt::Awaitable<Result<api::CheckoutDiffReply>> get_checkout_diff(api::GetCheckoutDiffParams params,
                                                                  api::DoorFindings found = {});
  rt::Awaitable<Result<api::FileDiffTextReply>> get_file_diff_text(api::GetCheckoutFileDiffTextRequest params,
                                                                   api::DoorFindings found = {});
  rt::Awaitable<Result<api::DiscardReply>> discard_working_tree(api::DiscardWorkingTreeParams params);

  // ---- For the service's tasks ----
  // One followed checkout: its publisher's nudge, the chats in it, and
  // whether it is in use.
  struct Watch {
    Watch(git::GitCheckout id, rt::NudgeSender tx) : identity(std::move(id)), nudge(std::move(tx)) {}
    const git::GitCheckout identity;
    const rt::NudgeSender nudge;
    std::mutex mu;
    // The live chats in it as of the last pass that followed it (kept as
    // they were once none is left). Under mu.
    std::set<std::string, std::less<>> chats;
    bool chats_current = false;  // under mu: `chats` are those of the last pass
    std::optional<rt::Instant> idle_since;     // under mu
    std::optional<std::string> last_checksum;  // under mu
    std::shared_ptr<void> live;                // under mu: the live watch's handles
    std::atomic<bool> dirty = false;
  };
  // Brings the followed checkouts up to `chats`. With `changed` (the ids of
  // the chats that came, went or changed since the last pass, `chats` in id
  // order) only those and the chats whose window interest came or went are
  // placed again; without it, or on a refresh of the identities, every chat.
  rt::Awaitable<void> sync_pass(workspace::ChatList chats, bool refresh_identities,
                                std::optional<std::vector<std::string>> changed = std::nullopt);

private:
  explicit DiffSync(DiffSyncOptions options);
  static rt::Awaitable<void> main_loop(std::weak_ptr<DiffSync> self, rt::WatchReceiver<workspace::ChatList> chats,
                                       std::shared_ptr<rt::Notify> recheck, std::shared_ptr<rt::Notify> tick);
  static rt::Awaitable<void> ticker(std::weak_ptr<DiffSync> self, std::shared_ptr<rt::Notify> tick);
  static rt::Awaitable<void> publisher_loop(std::weak_ptr<DiffSync> self, std::weak_ptr<Watch> watch,
                                            rt::NudgeReceiver nudges);
  rt::Awaitable<void> publish(Watch& watch);
  void put_diff(PublishedDiff published);
  void put_status(api::GitStatusView status);
  void prune_tables();
  std::shared_ptr<Watch> find_watch(const std::string& checkout_id) const;
  // The checkout's folder held against the workspace files' saves: none of
  // a file below it runs while it is held. None without them.
  rt::Awaitable<std::optional<rt::WriteGuard>> hold_checkout(std::filesystem::path root);
  void start_watch(const std::shared_ptr<Watch>& watch, rt::NudgeReceiver nudges);
  rt::Awaitable<Result<git::GitCheckout>> identity(const std::string& cwd, bool refresh);
  // The checkout of a chat row's cwd, read as the chat's folder ("~" and
  // scratch paths mapped as the session runtime maps them).
  rt::Awaitable<Result<git::GitCheckout>> chat_checkout(const std::string& cwd);
  // The checkout a call names by `cwd`: the door's place of it, else read.
  rt::Awaitable<Result<git::GitCheckout>> call_checkout(const std::string& cwd, const api::DoorFindings& found);
  void release_viewer(const std::string& chat_id);
  // The chats that joined and left each checkout in one pass.
  struct Moves {
    std::vector<std::string> joined;
    std::vector<std::string> left;
  };
  using Resolved = std::map<std::string, std::optional<git::GitCheckout>, std::less<>>;
  // Places one chat after its row (null: gone from the list) and the chats
  // a window watches, noting its move. Under the pass lock.
  rt::Awaitable<void> place_chat(std::string id, const registry::Chat* chat,
                                 const std::set<std::string, std::less<>>& watched, bool refresh, Resolved& resolved,
                                 std::map<std::string, Moves>& moves);
  bool archived_here(std::string_view chat_id) const;
  // Drops the interest that ran out; the chats still watched.
  std::set<std::string, std::less<>> watched_chats();

  DiffSyncOptions options_;
  // Never shown in a diff, whatever checkout holds it.
  const repos::DataFolder data_folder_;
  const rt::Clock* clock_;
  rt::TaskTracker tasks_;
  std::shared_ptr<rt::Notify> recheck_ = std::make_shared<rt::Notify>();
  std::shared_ptr<rt::Notify> tick_ = std::make_shared<rt::Notify>();
  rt::AsyncMutex pass_lock_;
  rt::AsyncMutex git_lock_;
  std::mutex tables_mu_;  // a table's read and its change, as one

  rt::WatchSender<DiffTable> diffs_;
  rt::WatchSender<StatusTable> statuses_;

  mutable std::mutex watches_mu_;
  std::map<std::string, std::shared_ptr<Watch>, std::less<>> watches_;
  mutable std::mutex memo_mu_;
  std::map<std::string, git::GitCheckout, std::less<>> identity_memo_;
  std::set<std::string, std::less<>> not_checkouts_;  // under memo_mu_; cleared by the repair tick's asks
  mutable std::mutex followers_mu_;
  std::map<std::string, std::pair<git::GitCheckout, std::size_t>, std::less<>> followers_;
  mutable std::mutex snapshots_mu_;
  std::map<std::string, TurnBaseline, std::less<>> turn_snapshots_;
  struct Interest {
    std::size_t watchers = 0;
    std::optional<rt::Instant> released_at;  // when the count last fell to zero
  };
  mutable std::mutex interest_mu_;
  std::map<std::string, Interest, std::less<>> interest_;
  // What the passes keep of every chat, so that a pass after a change
  // visits only the chats it changed (all under pass_lock_): each chat's
  // place, the live chats of each checkout, the chats watched at the last
  // pass.
  struct Member {
    bool live = false;     // of this device, with a folder, not left out
    bool skipped = false;  // archived, no window watching
    std::optional<std::string> checkout;
  };
  struct Group {
    git::GitCheckout identity;
    std::set<std::string, std::less<>> chats;
    bool chats_current = false;  // under mu: `chats` are those of the last pass
  };
  std::map<std::string, Member, std::less<>> members_;
  std::map<std::string, Group, std::less<>> groups_;
  std::set<std::string, std::less<>> last_watched_;
  std::atomic<bool> stopped_ = false;
};

}  // namespace tessarin::engine::diffs
