// The workspace host: the engine's one holder of the account registry
// replica. `Registry` is the same object under the name its row writers,
// the Mutate executor and the session view use.
//
// It keeps the replica behind one plain mutex (held only for short sections,
// never across a wait), a revision watch that every writer bumps after it
// released the replica, the slot of the registry room client (nudged after
// every write), and the views the rest of the engine reads: the chats,
// devices, sessions and spaces lists, the mesh settings and the sidebar
// preferences, each a watch channel that changes only when its value does.
//
// A change that must outlive a crash before its caller hears of it is made
// inside a `RecordedChanges` scope and handed to `keep`, which waits for the
// first flush that starts after it: one record of the store's change log
// (a whole snapshot in a store that keeps none, or a snapshot save that
// comes first). Concurrent changes share that flush, and when it fails each
// of them is taken back from the replica. Until then the published lists
// show the rows it changed as they were (view_cache.hpp). A stored change
// is answered by the views pass its flush runs, once the lists that show it
// are handed to the watchers' streams (views.hpp): one pass per flush, with
// no wait; the streams space what they send to each watcher.
//
// Lock order: the save lock before the replica; the replica before the
// revision, the client slot and any view watch; the client slot alone
// otherwise. Shared by std::shared_ptr; every
// method is safe from any thread. Tasks the host starts hold it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/sidebar_preferences.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/preferences.hpp"
#include "doc/registry/row_write_log.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/views.hpp"
#include "engine/workspace/record_list.hpp"
#include "engine/workspace/snapshot_store.hpp"

namespace tessarin::engine::workspace {

// A published list: shared, so that every reader copies only the pointer.
template <class T>
using ListView = std::shared_ptr<const std::vector<T>>;

// The chat list shares its records between publications (record_list.hpp).
using ChatList = std::shared_ptr<const RecordList<registry::Chat>>;
using DeviceList = ListView<registry::Device>;
using SessionList = ListView<registry::Session>;
using SpaceList = ListView<registry::Space>;

// The running registry room client as the host reaches it. The client
// registers itself in the host's slot while it runs.
class RegistryClientHandle {
public:
  virtual ~RegistryClientHandle() = default;
  // Asks the client to push what is queued; never waits (one pending nudge
  // is enough, more are dropped).
  virtual void nudge() = 0;
  // The client has applied a full state from the room since it started.
  virtual bool synced() const = 0;
  // This device's presence beat, dropped when the client's queue is full.
  virtual void queue_presence_beat(std::int64_t now_ms) = 0;
  // The devices heard in the room less than 30 s ago, each with the time
  // its presence carried (ms since the epoch).
  virtual std::map<std::string, std::int64_t> recent_presence() const { return {}; }
  // The client's link to the room is up now; a client that cannot tell
  // counts as not connected, so its silence never reads as a device gone.
  virtual bool connected() const { return false; }
};

// Whether another device can be reached, as the device-room links ask
// before dialling it: offline refuses the dial, the others let it go.
enum class DevicePresence : std::uint8_t { online = 0, offline = 1, unknown = 2 };

// The sync service's edge, when the engine syncs its registry.
struct EdgeSettings {
  std::string base_url;
};

class LegacyDocuments;

// Where one organisation's registry is kept on this computer: its snapshot
// store and the workspace documents of earlier engines beside it.
struct RegistryCopy {
  std::shared_ptr<SnapshotStore> snapshots;
  std::shared_ptr<LegacyDocuments> legacy;
};

struct WorkspaceHostOptions {
  std::string device_id;
  std::string device_name;
  std::string platform;
  // Names the account's registry room: the active profile ("local" for the
  // local profile).
  std::string registry_scope;
  // The organisation whose registry the load restores.
  std::string org_id;
  // Another organisation's own copy, opened when the sign-in moves there
  // (open_org_registry, load.hpp); none: the replica never leaves `org_id`'s
  // copy (the development scope, tests).
  std::function<Result<RegistryCopy>(const std::string& org)> open_copy{};
  std::optional<EdgeSettings> edge;
  // The replica is not synchronised: queued writes are folded into the rows.
  bool local_only = false;
  // What this device's row tells about the engine.
  std::string engine_version;
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;
  // The workspace documents of earlier engines; none: there are none
  // (tests). The load takes it; the host keeps none.
  std::shared_ptr<LegacyDocuments> legacy{};
  // Where the host's tasks run; without one none is started (tests).
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  // This device's live sessions, as the session runtime publishes them
  // into this channel; none: an empty list.
  std::optional<rt::WatchReceiver<SessionList>> live_sessions{};
};

struct ViewCaches;

class WorkspaceHost final : public dispatch::RegistryView, public std::enable_shared_from_this<WorkspaceHost> {
public:
  // Built by load_workspace_host (load.hpp) with the replica it restored.
  WorkspaceHost(WorkspaceHostOptions options, std::shared_ptr<SnapshotStore> snapshots, registry::RegistryDoc doc);
  ~WorkspaceHost() override;
  WorkspaceHost(const WorkspaceHost&) = delete;
  WorkspaceHost& operator=(const WorkspaceHost&) = delete;

  const WorkspaceHostOptions& options() const noexcept { return options_; }
  const std::string& device_id() const noexcept { return options_.device_id; }
  const rt::Clock& clock() const noexcept { return options_.clock; }
  std::int64_t now_ms() const { return options_.clock.get().wall_ms(); }
  registry::RegistryTime now() const { return registry::registry_time(now_ms()); }

  // ---- The replica ----
  // Runs `read(const RegistryDoc&)` under the replica's lock.
  template <class F>
  auto read(F&& read) const {
    std::lock_guard lock(doc_mutex_);
    return std::forward<F>(read)(static_cast<const registry::RegistryDoc&>(doc_));
  }
  // Runs `write(RegistryDoc&)` under the replica's lock, then announces the
  // change (revision bump and client nudge) after releasing it, whatever
  // `write` did: the one shape of every registry writer.
  template <class F>
  auto write(F&& write) {
    struct Announce {
      WorkspaceHost* host;
      ~Announce() { host->notify_watchers(); }
    } announce{this};
    std::lock_guard lock(doc_mutex_);
    Recording recording(doc_);
    return std::forward<F>(write)(doc_);
  }
  // Runs `f(RegistryDoc&)` under the replica's lock without announcing.
  template <class F>
  auto with_doc(F&& f) {
    std::lock_guard lock(doc_mutex_);
    Recording recording(doc_);
    return std::forward<F>(f)(doc_);
  }

  // ---- Changes kept before they are answered ----
  // While one lives, the registry writes this thread makes go into `record`
  // (scopes do not nest; the caller must not wait while one lives).
  class RecordedChanges {
  public:
    explicit RecordedChanges(registry::WriteRecord& record);
    ~RecordedChanges();
    RecordedChanges(const RecordedChanges&) = delete;
    RecordedChanges& operator=(const RecordedChanges&) = delete;

  private:
    registry::WriteRecord* outer_;
  };
  // Completes once the first flush that starts after this call has stored
  // the recorded change and its views pass has shown it; when that flush
  // fails the change is taken back first and its error is the result, and
  // so are the changes made while it ran or that read the replica while it
  // held what was taken back (they may rest on it). A record of no write is
  // answered at once while no recorded write is unsettled, else with the
  // next flush, as a change; while stored changes wait for their views
  // pass (their flush's, which follows at once), with that pass.
  rt::Awaitable<Result<void>> keep(registry::WriteRecord record);
  // Stores every change waiting in `keep` as one change-log record (or, in
  // a store without a log, saves the snapshot) and settles them by its
  // outcome. Blocking; runs under the save lock.
  Result<void> flush_kept_changes();
  // Makes `keep` ask this signal for flushes (the host's flusher task waits
  // on it); without one, `keep` flushes on the blocking pool itself.
  std::shared_ptr<rt::Notify> flush_requests() const noexcept { return flush_requests_; }
  void set_flusher_running(bool on) noexcept { flusher_running_.store(on, std::memory_order_release); }

  // ---- Change signals ----
  // Bumps the revision (waking its watchers), then nudges the room client.
  void notify_watchers();
  rt::WatchReceiver<std::uint64_t> subscribe_revision() const { return revision_.subscribe(); }
  std::uint64_t revision() const { return revision_.revision(); }

  // ---- The room client slot ----
  void attach_client(std::shared_ptr<RegistryClientHandle> client);
  void detach_client();
  void nudge_client();
  // A client is attached and it has applied a full state from the room.
  bool client_synced() const;
  // Puts the beat on the attached client's queue; false without a client.
  bool queue_presence_beat(std::int64_t now_ms);

  // ---- Device presence (device_presence.cpp) ----
  // What the engine knows of `device_id` being reachable now: its registry
  // row (queued writes included), the room's presence, the relay's last
  // confirmation, and after a minute of silence its recorded last-seen
  // time. Takes the locks it reads under one at a time; no I/O.
  DevicePresence device_presence(std::string_view device_id) const;
  // The device-room relay found the device's host connected at `at_ms`.
  void record_relay_alive(std::string device_id, std::int64_t at_ms);

  // ---- The relay's presence checks (relay_presence.cpp) ----
  // The other devices of the registry not known alive within the last 45 s.
  std::vector<std::string> quiet_devices(std::int64_t now_ms) const;
  // The relay found the device's host connected: it counts as seen at `at_ms`.
  void relay_verified(const std::string& device_id, std::int64_t at_ms);

  // ---- Snapshot ----
  // Writes the replica's snapshot, dropping the change-log records it
  // covers. Saves and flushes run one at a time under the save lock, so a
  // later copy is never overwritten by an earlier one and a record is never
  // dropped before a snapshot holds it; the text is written under the
  // replica's lock, and the changes waiting in `keep` that it holds are
  // settled by its outcome (taken back on a failure).
  Result<void> save_registry_snapshot();
  // The same, for the snapshot worker, unless a recorded write that has not
  // reached `keep` yet stands in the replica (a snapshot holding it would
  // keep on the disk a write that its keep may still refuse), or some
  // recorded write is unsettled while the change log refuses its records
  // (the writes waiting in keep are answered by their record then, never
  // by this save). False when it did not save; the worker tries again later.
  Result<bool> save_snapshot_unless_writing();

  // ---- The organisation's copy ----
  // The organisation whose registry the replica is now.
  std::string copy_org() const;
  // Puts `doc`, restored from `snapshots`, in the replica's place as `org`'s
  // copy: under the save lock and the replica's, the current replica is
  // saved whole into its own store (the changes waiting in `keep` with it),
  // so no write falls between the save and the swap. A failed save, or a
  // room client still attached, keeps the current replica and is the result. The views are not refreshed
  // here. Blocking.
  Result<void> replace_copy(std::string org, std::shared_ptr<SnapshotStore> snapshots, registry::RegistryDoc doc);

  // ---- Views (views.cpp publishes them) ----
  // How many views passes have run.
  std::uint64_t view_passes() const noexcept { return view_passes_.load(std::memory_order_acquire); }
  rt::WatchReceiver<ChatList> watch_chats() const { return chats_.subscribe(); }
  // The chat list as published now, the point of its change journal it
  // stands at, and the ids of the chats that came, went or changed in it
  // after `since`: a reader keeping its own state of every chat visits only
  // those. None when no point is given or the journal no longer reaches
  // back to it; the reader then reads the whole list.
  struct ChatChanges {
    ChatList list;
    registry::RowWriteCursor at;
    std::optional<std::vector<std::string>> changed;
  };
  ChatChanges chat_changes(std::optional<registry::RowWriteCursor> since) const;
  rt::WatchReceiver<DeviceList> watch_devices() const { return devices_.subscribe(); }
  rt::WatchReceiver<SessionList> watch_registry_sessions() const { return sessions_.subscribe(); }
  rt::WatchReceiver<SpaceList> watch_spaces() const { return spaces_.subscribe(); }
  rt::WatchReceiver<registry::MeshSettings> watch_mesh() const { return mesh_.subscribe(); }
  rt::WatchReceiver<api::SidebarPreferences> watch_prefs() const { return prefs_.subscribe(); }
  registry::MeshSettings mesh() const { return mesh_.get(); }
  api::SidebarPreferences prefs() const { return prefs_.get(); }

  // This device's live sessions (the session runtime's table): the second
  // source of the session view.
  rt::WatchReceiver<SessionList> live_sessions() const;

  // ---- dispatch::RegistryView ----
  std::optional<dispatch::ChatRowHost> chat_row(std::string_view chat_id) const override;
  std::vector<dispatch::DeviceSummary> devices() const override;
  proto::MeshSettings mesh_settings() const override;
  std::vector<dispatch::OwnSpace> own_spaces() const override;

private:
  friend bool refresh_views(WorkspaceHost& host, bool force_devices);
  friend void raise_last_seen(WorkspaceHost& host, std::vector<registry::Device>& devices);
  friend bool publish_prefs_view(WorkspaceHost& host, const registry::RegistryDoc& doc, bool ready);
  friend Result<std::shared_ptr<WorkspaceHost>> load_workspace_host(std::shared_ptr<SnapshotStore> snapshots,
                                                                    WorkspaceHostOptions options);

  WorkspaceHostOptions options_;
  std::shared_ptr<SnapshotStore> snapshots_;  // under save_mutex_ (and doc_mutex_ to replace)

  // Points the replica's write record at this thread's scope, if any, while
  // the replica's lock is held.
  struct Recording {
    explicit Recording(registry::RegistryDoc& doc);
    ~Recording();
    registry::RegistryDoc& doc;
  };
  static registry::WriteRecord*& thread_record() noexcept;

  // A change waiting for a save to cover it, by its call's store deadline
  // (`sync::call_store_deadline` as it came to keep).
  struct KeptChange {
    registry::WriteRecord record;
    rt::OneshotSender<Result<void>> done;
    rt::Instant until{};
  };
  // The earliest deadline among `changes`; none when there are none.
  static std::optional<rt::Instant> first_deadline(const std::vector<KeptChange>& changes);

  // The save of save_registry_snapshot, under the save lock.
  // With `unless_writing`, nothing is saved (false) while a recorded write
  // outside the changes waiting in `keep` stands in the replica.
  Result<bool> save_locked(bool unless_writing);
  // The changes handed over are settled by `outcome`: kept, or taken back.
  void settle_kept(std::vector<KeptChange> changes, const Result<void>& outcome);
  // Refuses the changes still waiting for a flush once one of them is past
  // its deadline (none has been taken by a flush yet).
  void refuse_overdue();

  // One save or flush at a time. Timed: a flush waits for a save beside it
  // only until the deadline of the changes it would store.
  std::timed_mutex save_mutex_;
  // The length of the last snapshot text, for the room the next one reserves.
  // Under save_mutex_.
  std::size_t last_snapshot_size_ = 0;
  // The change log refused the last record stored into it: until one is
  // stored again, the snapshot worker's save covers no write waiting in
  // keep. Under save_mutex_.
  bool log_refusing_ = false;
  mutable std::mutex doc_mutex_;
  registry::RegistryDoc doc_;  // under doc_mutex_
  std::string copy_org_;       // under doc_mutex_
  std::vector<KeptChange> awaiting_save_;  // under doc_mutex_
  // Stored changes whose answers wait for the views pass that shows them,
  // in the order they were stored. Under doc_mutex_.
  std::vector<KeptChange> awaiting_views_;
  // The error of the last refused flush, for the calls that read what it
  // took back. Under doc_mutex_.
  Result<void> refusal_;
  std::shared_ptr<rt::Notify> flush_requests_ = std::make_shared<rt::Notify>();
  std::atomic<bool> flusher_running_{false};
  std::atomic<std::uint64_t> view_passes_{0};

  std::unique_ptr<ViewCaches> view_caches_;  // under doc_mutex_
  // Every chat id the published chat list changed at, as it was published
  // (table "chats"). Under doc_mutex_.
  registry::RowWriteLog chat_journal_;
  // The newest time each device was known alive (room presence); only
  // moves forward. Under doc_mutex_.
  std::map<std::string, std::int64_t> device_last_seen_;

  rt::WatchSender<std::uint64_t> revision_{0};

  mutable std::mutex client_mutex_;
  std::shared_ptr<RegistryClientHandle> client_;  // under client_mutex_
  // When a room client was last attached (ms since the epoch); 0 before any.
  std::atomic<std::int64_t> client_since_ms_{0};

  // Device id to when the device-room relay last found its host connected.
  mutable std::mutex relay_alive_mutex_;
  std::map<std::string, std::int64_t, std::less<>> relay_alive_;  // under relay_alive_mutex_

  rt::WatchSender<ChatList> chats_;
  rt::WatchSender<DeviceList> devices_;
  rt::WatchSender<SessionList> sessions_;
  rt::WatchSender<SpaceList> spaces_;
  rt::WatchSender<registry::MeshSettings> mesh_;
  rt::WatchSender<api::SidebarPreferences> prefs_;

  rt::WatchSender<SessionList> no_live_sessions_;
};

using Registry = WorkspaceHost;

// Saves the snapshot; a failure is only logged ("registry snapshot save
// failed").
void save_registry_snapshot(WorkspaceHost& host);

// The chat of `id` in a published list (which is in id order); null when
// it holds none.
const registry::Chat* find_chat(const RecordList<registry::Chat>& list, std::string_view id);

// An empty list view.
template <class T>
ListView<T> empty_list() {
  return std::make_shared<const std::vector<T>>();
}

}  // namespace tessarin::engine::workspace
