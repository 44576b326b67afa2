// DocHost: the chat document host. It keeps the chats the engine works on
// open in memory, one document per chat id: a chat is loaded from the docs
// store the first time anyone asks for it (adopted into the chat2 room
// generation when the registry moved it there), saved, and closed again by
// the least-recently-used eviction (at most 12 open documents and an
// estimated 80 MiB). Each open chat has a change loop that reacts to every
// change of its document; one second after the first change of a burst it
// saves the document and runs an eviction pass.
//
// Durability: every change is saved. A chat2 document's snapshot writer
// saves it about a second after each burst (at once for urgent changes),
// and its local changes go to the durable outbox as they are committed,
// whether or not a sync service is configured: without one, each snapshot
// save drops the rows it covers, and a load puts what a crash left there
// back into the document and saves it. `durable` is the acknowledgement
// point: a call that changed a chat answers only once it has returned. A
// document that cannot be saved is never closed: the eviction keeps it open
// and tries again later.
//
// Concurrency: shared by reference count; any thread may call. The calls
// that touch the docs store or read a whole document block their thread
// (they say so) and belong on the blocking pool; `open` is their task form.
// Lock order: the registry's lock (taken and released at once), then
// `load_lock` (one load or one eviction pass at a time), then the map's
// mutex (lookups, removals and inserts only; the busy rule reads the
// document and the commands ledger under it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/session_port.hpp"
#include "engine/dochost/transfer_progress.hpp"
#include "engine/graph/late_link.hpp"
#include "rpc/client.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::http {
class Client;
}

namespace tessarin::engine::dochost {

// The sync service the chats sync through; absent when none is configured.
struct EdgeSettings {
  std::string base_url;
};

// A chat's row of the registry, as the host reads it.
struct ChatRowView {
  std::optional<std::uint32_t> room_gen;  // absent: the older generation (1)
  std::optional<std::string> device_id;   // the device that hosts the chat
};

// The host's way into the account's registry replica (the workspace host).
// Implementations lock the replica for each call and return at once.
class ChatRegistry {
public:
  virtual ~ChatRegistry() = default;
  // The chat's row; none when there is no row; an error when it cannot be read.
  virtual Result<std::optional<ChatRowView>> chat_row(std::string_view chat_id) const = 0;
  // Queues roomGen 2 on the chat's live row (false when there is none),
  // wakes the registry's readers and nudges its client. Never fails.
  virtual bool flip_chat_to_chat2(std::string_view chat_id) = 0;
  // Clears the archived flag of the chat's live row when it is set (the
  // user sent into the chat); false when nothing changed. Logs its own
  // failure; never fails.
  virtual bool unarchive_chat(std::string_view) { return false; }
  // The engine version the device's row of the registry names; none when
  // there is no row, no version or the replica cannot be read.
  virtual std::optional<std::string> device_version(std::string_view) const { return std::nullopt; }
};

// The links to the user's other devices through their device rooms, as the
// relay of commands and attachments uses them.
class RelayPeers {
public:
  virtual ~RelayPeers() = default;
  // A client linked to the device (a cached one while it is open).
  virtual rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> dial(std::string device_id) = 0;
  // Drops the cached link to the device (a call over it looked broken).
  virtual void forget(std::string_view device_id) = 0;
};

struct DocHostOptions {
  std::string device_id;
  std::shared_ptr<sync::DocsStore> docs;
  std::optional<EdgeSettings> edge;
  // None until the workspace host exists: every chat then counts as chat2
  // and as hosted here, as in standalone mode.
  std::shared_ptr<ChatRegistry> registry;
  // Not 0: work without the registry (every chat chat2 and hosted here).
  std::uint32_t standalone = 0;
  // Where the chats' tasks run; without one no task starts (snapshots are
  // then written as the changes are counted, at eviction and at shutdown).
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  // The session runtime's port (the chat command handler and what the
  // queue's delivery asks); until it is served the drains do nothing and
  // no queued message is sent.
  std::shared_ptr<const SessionPort> sessions{};
  // The resolver of pending upload references; none: no command or queued
  // message waits for upload bytes.
  std::shared_ptr<PendingUploads> uploads{};
  // The device-room links the relay to a hosting device dials; until bound
  // the relay reports "peer links not wired".
  std::shared_ptr<const graph::LateLink<RelayPeers>> relay_peers{};
  // The client of the sync service's health probe; none: no probe starts.
  std::shared_ptr<http::Client> health_http{};
};

class DocHost : public std::enable_shared_from_this<DocHost> {
public:
  static std::shared_ptr<DocHost> create(DocHostOptions options);
  ~DocHost();
  DocHost(const DocHost&) = delete;
  DocHost& operator=(const DocHost&) = delete;

  // ---- open, adopt and release ----

  // The chat's open document, loaded when needed, with the open
  // bookkeeping. Blocking. On a thread with a store deadline
  // (`sync::LockWait::Until`) the load, and the wait for another chat's
  // load, fail once it has passed.
  Result<std::shared_ptr<OpenChat>> open_chat(std::string_view chat_id);
  // The same from a task (the load runs on the blocking pool), for a call
  // that waits for the store only until `until`, when given.
  rt::Awaitable<Result<std::shared_ptr<OpenChat>>> open(std::string chat_id,
                                                        std::optional<rt::Instant> until = std::nullopt);
  // Lookup or load, without the open bookkeeping. Blocking.
  Result<std::shared_ptr<OpenChat>> load_chat(std::string_view chat_id);
  void mark_opened(OpenChat& chat);
  // `FocusChat`: the chat becomes the most recently focused one. Blocking.
  Result<void> focus_chat(std::string_view chat_id);
  // Whether this device hosts the chat (no row, or an unreadable one: yes).
  bool hosts_chat(std::string_view chat_id) const;

  // ---- saving and eviction (blocking) ----

  // Stores the document's current state; false when the save failed
  // (logged), true when it is saved or there was nothing to save.
  bool persist_snapshot(OpenChat& chat);
  // The save of a chat's settle step, one second after the first change of
  // a burst, whatever the chat's generation and sync: what changed is
  // written now; a chat2 document whose write failed is left to its
  // snapshot writer, which retries every second while the chat is open.
  void save_settled(OpenChat& chat);
  // One pass: closes the least recently used idle documents until at most
  // 12 are open and their estimate is at most 80 MiB.
  void evict_lru();
  // Completes once every change committed to the chat before the call is
  // durable (a crash of the engine then loses none of them): the outbox
  // batches queued so far are stored, or, for a chat without an outbox
  // path or one of whose batches failed, a snapshot is saved. Fails with
  // the store's error when neither held.
  rt::Awaitable<Result<void>> durable(std::shared_ptr<OpenChat> chat);
  // The same for work already on the blocking pool: blocks until it holds.
  Result<void> make_durable(OpenChat& chat);
  // Drops the chat's open document and deletes everything stored for it.
  void forget_chat(std::string_view chat_id);
  // The engine leaves the store its chats are in (a workspace switch):
  // with no chat loading meanwhile, every open document is saved to that
  // store and closed (`OpenChat::closed`: its outbox publishing, snapshot
  // writer, change loop and work note end; a holder's later change fails
  // `durable`), then `move` runs, and the next open of any chat reads the
  // store as `move` left it. When a document cannot be saved, every chat
  // stays open as it was and `move` does not run. Blocking.
  Result<void> move_store(const std::function<Result<void>()>& move);

  // ---- work waiting in a chat (waiting_work.cpp) ----

  // Notes in the store that the chat, hosted here, holds work for this
  // device: a queued message whose head no person holds, or a command still
  // pending. make_durable calls it, so the note is stored before the change
  // that gave the chat its work is acknowledged; the next start opens the
  // chat even when no window does. A store failure is logged. Blocking.
  void note_waiting_work(OpenChat& chat);
  // Takes the note back once the chat holds no such work. Blocking.
  void clear_waiting_work(OpenChat& chat);
  // Whether the chat still holds such work: a read of the document only,
  // so that a pass with work still waiting needs no trip to the store.
  static bool holds_waiting_work(const OpenChat& chat);

  // ---- views and reads ----

  ViewSubscription<TranscriptView> subscribe_transcript(OpenChat& chat);  // blocking
  ViewSubscription<std::vector<doc::QueuedMessageEntry>> subscribe_queue(OpenChat& chat);
  void publish_queue(OpenChat& chat);  // blocking
  // Opens the chat and builds the opening tail of its transcript. Blocking.
  Result<json::Value> read_opening_tail(std::string_view chat_id);
  Result<std::string> build_tail_document(OpenChat& chat);  // blocking

  // ---- state ----

  const std::string& device_id() const noexcept { return opts_.device_id; }
  const std::optional<EdgeSettings>& edge() const noexcept { return opts_.edge; }
  const std::shared_ptr<sync::DocsStore>& docs() const noexcept { return opts_.docs; }
  const rt::Clock& clock() const noexcept { return opts_.clock; }
  const rt::Executor& executor() const noexcept { return opts_.executor; }
  const rt::CancellationToken& shutdown_token() const noexcept { return shutdown_; }
  rt::TaskTracker& tasks() noexcept { return tasks_; }
  // The open documents' handles, taken under the map's mutex.
  std::vector<std::shared_ptr<OpenChat>> open_chats() const;
  std::size_t open_count() const;
  // The sum of the open documents' memory estimates.
  std::uint64_t estimated_bytes() const;
  std::uint64_t document_loads() const noexcept { return document_loads_.load(std::memory_order_relaxed); }
  // Set when the engine stops its sync: opened chats no longer want it.
  void set_sync_stopped() noexcept { sync_stopped_.store(true, std::memory_order_release); }
  bool sync_stopped() const noexcept { return sync_stopped_.load(std::memory_order_acquire); }

  // `ProbeSync`'s look at the sync service: "GET {edge}/health" in the
  // background, a 2xx announcing the network reachable. Returns at once;
  // nothing starts without a sync service or a probe client.
  void start_health_probe();

  // The engine's shutdown of the host: ends every task it started, saves
  // every open document and closes them all.
  rt::Awaitable<void> shutdown();

  // ---- commands ----

  // The command handler the session port is served with; none until then.
  std::shared_ptr<ChatSessions> sessions() const;
  const std::shared_ptr<PendingUploads>& uploads() const noexcept { return opts_.uploads; }
  // A full drain holds this guard while it runs; none while drains are
  // refused.
  class DrainGuard {
  public:
    explicit DrainGuard(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}
    DrainGuard(DrainGuard&& other) noexcept = default;
    DrainGuard& operator=(DrainGuard&& other) noexcept {
      if (this != &other) {
        if (count_) count_->fetch_sub(1);
        count_ = std::move(other.count_);
      }
      return *this;
    }
    ~DrainGuard() {
      if (count_) count_->fetch_sub(1);
    }

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
  };
  std::optional<DrainGuard> begin_drain();
  void set_drains_refused(bool refused) noexcept { drains_refused_.store(refused); }
  // Whether the store the host is in is the signed-in workspace's (always,
  // without a check set). A drain takes no command while it is not: the
  // session has moved to another workspace and the store is about to
  // follow, and a turn of a chat left must not start against the new
  // workspace's registry. The command waits in its chat for the engine to
  // be back in the chat's workspace.
  void set_store_check(std::function<bool()> check);
  bool store_is_current() const;
  std::uint64_t drains_running() const noexcept { return drains_->load(); }
  // The commands being carried out now in this process: a claim fails when
  // another drain (or a relay) already holds the id.
  bool claim_command(std::string_view command_id);
  void release_command(std::string_view command_id);
  bool command_in_flight(std::string_view command_id) const;
  // The chats whose attachment wait task runs: `add` is false when the
  // chat already has one.
  bool add_attachment_waiter(std::string_view chat_id);
  void remove_attachment_waiter(std::string_view chat_id);
  // Not 0: every chat counts as hosted here, without the registry.
  std::uint32_t standalone() const noexcept { return opts_.standalone; }

  // ---- relay to the hosting device ----

  // The device that hosts the chat when it is another one; none without
  // the registry, without a readable row, or when this device hosts it.
  std::optional<std::string> remote_host_of(std::string_view chat_id) const;
  // Records a "remote-wake" job for a chat another device hosts (with a
  // sync service only); a store failure is logged. Blocking.
  void schedule_remote_wake(std::string_view chat_id);
  // Whether the chat is open with a room client that is connected and has
  // nothing left to push: sync then carries its commands.
  bool chat_room_settled(std::string_view chat_id) const;
  const ChatRegistry* registry() const noexcept { return opts_.registry.get(); }
  // None until the device-room links are bound.
  std::shared_ptr<RelayPeers> relay_peers() const;
  TransferList& transfers() noexcept { return transfers_; }
  // The outcome of a command carried out through `RelayCommand` before its
  // entry reached this device's document: the drain writes it when the
  // entry arrives, instead of taking it for one a crash cut.
  void remember_relayed_outcome(std::string_view command_id, CommandOutcome outcome);
  std::optional<CommandOutcome> take_relayed_outcome(std::string_view command_id);

  // ---- the queue's delivery ----

  // An archived chat comes back when the user sends into it (not in
  // standalone mode). Blocking (the registry's lock); never fails.
  void unarchive_on_send(std::string_view chat_id);
  // The session port's probe; none until the port is served.
  std::shared_ptr<const SessionProbe> session_probe() const;
  // Converts the entry's edit lease into a review gate once it expires
  // (unless it was renewed, finished or removed by then).
  void schedule_lease_expiry(const std::shared_ptr<OpenChat>& chat, std::string entry_id, std::string lease_id,
                             std::int64_t expires_at_ms);

private:
  explicit DocHost(DocHostOptions options);

  struct Loaded;
  std::uint32_t registry_generation(std::string_view chat_id) const;
  // The busy rule; the map's mutex is held.
  bool is_busy_locked(const std::shared_ptr<OpenChat>& chat) const;
  bool has_unprocessed_command(const OpenChat& chat) const;
  Result<std::shared_ptr<OpenChat>> load_locked(std::string_view chat_id, std::uint32_t registry_gen);
  Result<Loaded> load_document(std::string_view chat_id, std::uint32_t registry_gen);
  // Before an adoption: the changes an unseeded outbox holds go into the
  // older document's stored snapshot, which drops them from the outbox.
  Result<void> fold_local_journal(std::string_view chat_id, sync::StoredSnapshot& stored);
  Result<void> initialise_outbox(const OpenChat& chat);
  // persist_snapshot without the closed chat's rule.
  bool save_now(OpenChat& chat);
  // A closed chat whose every change was saved as it closed.
  static bool unchanged_since_close(const OpenChat& chat);
  void start_change_loop(const std::shared_ptr<OpenChat>& chat);
  std::int64_t now_ms() const { return opts_.clock.get().wall_ms(); }

  DocHostOptions opts_;
  rt::CancellationToken shutdown_;
  rt::TaskTracker tasks_;
  std::atomic<std::uint64_t> document_loads_{0};
  std::atomic<std::uint64_t> focus_counter_{0};
  std::atomic<bool> sync_stopped_{false};
  // Timed: a call waits for another chat's load only until its deadline.
  std::timed_mutex load_lock_;
  mutable std::mutex map_mu_;
  std::map<std::string, std::shared_ptr<OpenChat>, std::less<>> open_chats_;  // under map_mu_
  mutable std::mutex work_mu_;
  std::set<std::string, std::less<>> in_flight_commands_;  // under work_mu_
  std::set<std::string, std::less<>> attachment_waiters_;  // under work_mu_
  std::map<std::string, CommandOutcome, std::less<>> relayed_outcomes_;  // under work_mu_
  TransferList transfers_;
  std::atomic<bool> drains_refused_{false};
  std::function<bool()> store_check_;
  std::shared_ptr<std::atomic<std::uint64_t>> drains_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tessarin::engine::dochost
