// ChatRooms: keeps the open chats' documents in step with their rooms on
// the sync service. One admission task decides every 100 ms which chats
// sync now (at most 28 at a time, at most 4 more per cycle, one running
// chat preempted when the cap or the socket budget is exhausted); each
// admitted chat gets a join loop that connects its room client, installs it
// in the chat's open record and starts the checkpoint watchers; an idle or
// preempted chat is torn down with a bounded wait. A sign-out leaves every
// room (the chats stay in the store) until the user signs in again.
//
// Checkpoints go up through `spawn_checkpoint_post`: the document's
// snapshot and frontier, after which the outbox batches it covers leave
// the outbox. Acknowledged batches leave it through the shared retirer.
//
// Concurrency: shared by reference count; its tasks run on the host's
// executor and are counted by its own tracker, ended by `shutdown`. The
// room table sits behind one mutex held for lookups and swaps only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/chat_rooms/admission_order.hpp"
#include "engine/chat_rooms/outbox_retirer.hpp"
#include "engine/chat_rooms/tool_sidecars.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "rpc/device_room/access_token.hpp"
#include "sync/budget/budget.hpp"
#include "sync/chat/session.hpp"

namespace tessarin::engine::chat_rooms {

struct ChatRoomsOptions {
  std::string base_url{};  // the sync service
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens{};
  http::Client* http = nullptr;
  sync::Budget* budget = nullptr;  // none: the process's
  const rt::Clock* clock = nullptr;  // the host's when null
  sync::ChatSessionTimes times{};
  // The registry, for the flip of a seeded chat to roomGen 2; none: chats
  // of the older generation are not seeded.
  std::shared_ptr<dochost::ChatRegistry> registry{};
  // The organisation the sign-in has now; when it changes, every room is
  // left and joined again with the new credentials. None: never changes.
  std::function<std::string()> current_org{};
  // The profile folder whose store holds an organisation's chats; none:
  // the store never moves. While the store is not the sign-in
  // organisation's (a switch is moving it) no admission cycle runs.
  std::function<std::filesystem::path(std::string_view org)> store_folder_of{};
  // How long a teardown waits for a room client to end before aborting it.
  rt::Duration teardown_wait = std::chrono::seconds(5);
  rt::Duration cycle_period = std::chrono::milliseconds(100);
  // A join that has not answered by then is dropped and tried again.
  rt::Duration join_wait = std::chrono::seconds(60);
  // When a diff sidecar post that failed is tried again (the repair pass).
  rt::Duration diff_retry = std::chrono::seconds(120);
  // The run journals' folder; empty: no transcript salvage.
  std::filesystem::path journals_dir{};
  rt::Duration salvage_first_delay = std::chrono::seconds(5);
  rt::Duration salvage_retry = std::chrono::seconds(30);
  rt::Duration salvage_converge_wait = std::chrono::seconds(90);
  // The registry's chat rows, for the cutover watch and the migration
  // sweep; none: neither runs.
  std::shared_ptr<workspace::WorkspaceHost> workspace{};
  rt::Duration sweep_period = std::chrono::seconds(30);
  // When tool payloads whose sidecars could not be stored are tried again.
  rt::Duration payload_retry = std::chrono::seconds(30);
};

// The JSON body of a diff sidecar post for one chat.
std::string diff_sidecar_body(const diffs::PublishedDiff& diff, std::string_view chat_id, std::string_view device_id,
                              std::int64_t published_at_ms);

// A chat's checkpoint is due at settle when its room holds this many rows,
// or this many bytes of rows, beyond its last checkpoint.
inline constexpr std::uint64_t checkpoint_row_threshold = 201;
inline constexpr std::uint64_t checkpoint_bytes_threshold = 524'289;

// What the admission keeps per chat beyond the open record (admission.cpp).
struct ChatStamps;

// Stops the agent sessions of the chats; completes once each has ended or
// would not end.
using StopSessions = std::function<rt::Awaitable<void>(std::vector<std::string> chat_ids)>;
// Takes up the runs a killed engine left cut in the chats of the
// organisation the store has moved to. Blocking.
using ResumeRuns = std::function<void()>;

class ChatRooms : public std::enable_shared_from_this<ChatRooms> {
public:
  static std::shared_ptr<ChatRooms> create(std::shared_ptr<dochost::DocHost> host, ChatRoomsOptions options);
  ~ChatRooms();
  ChatRooms(const ChatRooms&) = delete;
  ChatRooms& operator=(const ChatRooms&) = delete;

  // Starts the admission task.
  void start();
  // Ends every task, closes every room. Acknowledged batches are removed
  // before it returns.
  rt::Awaitable<void> shutdown();

  // Asks for a checkpoint upload of the chat; dropped when one runs, when
  // no room client is attached, while its cursor is not confirmed by a
  // caught-up session, or while shutting down. Never waits; whether the
  // upload started.
  bool spawn_checkpoint_post(const std::shared_ptr<dochost::OpenChat>& chat, std::string reason);
  // A changed checkout diff for the chats that work in it (the checkout
  // diffs' sidecar hook): one post per chat, retried until it lands or a
  // newer diff replaces it. Never waits.
  void publish_diff(const diffs::PublishedDiff& diff, const std::vector<std::string>& chats);

  // Copies the chat's older transcript into its room document while that
  // has no messages of its own (at most once: a document with messages is
  // left alone).
  rt::Awaitable<Result<void>> salvage_transcript(std::string chat_id);

  // Stores the tool payloads a finished reply of this device kept in full
  // (`message_id`; none: every finished reply of the chat) as sidecars,
  // and replaces each by its references once the service has it. What
  // cannot be stored stays in the reply and is tried again. Never waits.
  void move_tool_payloads(const std::shared_ptr<dochost::OpenChat>& chat, std::optional<std::string> message_id);

  // Puts the chat's tail document ("PUT {base}/chat2/{chat}/tail"); best
  // effort, nothing is logged or retried.
  void spawn_tail_put(const std::shared_ptr<dochost::OpenChat>& chat);

  // The switch to another organisation, once its registry copy is open:
  // every room is left (their clients ended), the agent sessions of the
  // open chats stop (`stop`, when given), then the host saves and closes
  // every open chat into the store of the organisation left and moves the
  // store to the new organisation's folder; then the runs cut in the new
  // organisation's chats are taken up (`resume`, when given). Fails when
  // the rooms do not end in time or the store cannot move.
  rt::Awaitable<Result<void>> move_store_to(std::string org, StopSessions stop = {}, ResumeRuns resume = {});

  // ---- state, for the engine's status and the tests ----
  // Whether the store holds the sign-in organisation's chats.
  bool store_is_current_org() const;
  std::size_t admitted_count() const;
  std::size_t tearing_down_count() const;
  std::uint64_t checkpoints_posted() const noexcept { return checkpoints_posted_.load(); }
  std::uint64_t seeds_done() const noexcept { return seeds_done_.load(); }
  // Tool payloads replaced by their sidecars' references.
  std::uint64_t payloads_moved() const noexcept { return payloads_moved_.load(); }
  OutboxRetirer& retirer() noexcept { return *retirer_; }
  SidecarClient sidecars() const { return SidecarClient{opts_.base_url, opts_.tokens, opts_.http}; }
  const ChatRoomsOptions& options() const noexcept { return opts_; }

private:
  ChatRooms(std::shared_ptr<dochost::DocHost> host, ChatRoomsOptions options);

  struct Room {
    rt::CancellationToken token;
    std::optional<sync::JoinedRoom> joined;  // set once the room admitted the client
  };
  struct AdmissionState;
  // The payload moves asked for one chat while its mover runs.
  struct PayloadMoves {
    bool running = false;
    bool all = false;
    std::set<std::string, std::less<>> messages;
  };

  rt::Awaitable<void> run_admission();
  // Follows the sign-in (sign_in_watch.cpp): signed out, every room is left
  // and none is joined; another organisation, every room is left and
  // joined again by the admission.
  rt::Awaitable<void> run_sign_in_watch();
  void leave_every_room(std::string_view message);
  rt::Awaitable<void> run_salvage();
  rt::Awaitable<void> run_cutover_watch();
  rt::Awaitable<void> run_migration_sweep();
  rt::Awaitable<void> run_cycle(AdmissionState& state);
  // run_cycle's stages, in the order it runs them (admission.cpp).
  struct Cycle;
  struct Capacity;
  rt::Awaitable<void> sweep_account(Cycle& cycle);
  rt::Awaitable<bool> store_retained_batches(Cycle& cycle);
  rt::Awaitable<std::vector<std::string>> next_durable_page(AdmissionState& state, Cycle& cycle, bool retained_left);
  void close_orphaned_rooms(const Cycle& cycle);
  std::vector<std::string> candidate_ids(AdmissionState& state, const Cycle& cycle,
                                         const std::vector<std::string>& page);
  rt::Awaitable<void> gather_candidates(AdmissionState& state, Cycle& cycle, const std::vector<std::string>& ids);
  // Whether the open chat syncs from here: a chat2 chat joins its room, an
  // older-generation chat is seeded from the device that hosts it; one that
  // is not synced from here stops asking, and the wake job (`wake_version`)
  // of one another device hosts in the older generation is finished, that
  // device serving it. An error when the registry or the store fails.
  // Blocking.
  Result<bool> syncs_here(const dochost::DocHost& host, sync::DocsStore& store, dochost::OpenChat& chat,
                          std::optional<std::int64_t> wake_version);
  static Result<OlderChatPlace> older_place(const dochost::DocHost& host, std::string_view chat_id);
  static Result<void> finish_foreign_wake(sync::DocsStore& store, std::string_view chat_id,
                                          std::optional<std::int64_t> wake_version);
  rt::Awaitable<void> serve_running(AdmissionState& state, Cycle& cycle);
  rt::Awaitable<void> serve_running_chat(AdmissionState& state, Cycle& cycle, std::shared_ptr<dochost::OpenChat> chat);
  rt::Awaitable<bool> follow_wake_job(Cycle& cycle, std::shared_ptr<dochost::OpenChat> chat, ChatStamps& stamps,
                                      bool caught_up);
  Capacity count_capacity(AdmissionState& state, const Cycle& cycle);
  rt::Awaitable<void> preempt_one(AdmissionState& state, Cycle& cycle, Capacity capacity);
  rt::Awaitable<void> admit_candidates(AdmissionState& state, Cycle& cycle, Capacity capacity);
  // `durable_open`: the admission opened the chat for durable work, which
  // makes its requests heavy ones for the budget.
  rt::Awaitable<void> run_join_loop(std::weak_ptr<dochost::OpenChat> entry, rt::CancellationToken token,
                                    bool durable_open);
  // The cursor an upload names as covered, and the client's reset count
  // when it was read: an upload whose room reset meanwhile is dropped.
  struct CoveredCursor {
    std::uint64_t seq = 0;
    std::uint64_t resets = 0;
  };
  rt::Awaitable<void> post_checkpoint(std::weak_ptr<dochost::OpenChat> entry, CoveredCursor covered,
                                      std::string reason);
  rt::Awaitable<void> teardown(std::shared_ptr<dochost::OpenChat> chat);
  rt::Awaitable<void> post_diffs(std::shared_ptr<const diffs::PublishedDiff> diff, std::vector<std::string> chats);
  // Stops the chat's room (its record, when it still has one, loses the
  // client and the admission); the wait for the client is bounded.
  rt::Awaitable<void> close_room(std::string chat_id, std::shared_ptr<dochost::OpenChat> chat);
  rt::Awaitable<void> watch_durable_rejections(std::weak_ptr<dochost::OpenChat> entry, rt::CancellationToken token);
  rt::Awaitable<void> watch_bootstrap_checkpoint(std::weak_ptr<dochost::OpenChat> entry, rt::CancellationToken token);
  rt::Awaitable<void> watch_room_events(std::weak_ptr<dochost::OpenChat> entry,
                                        rt::BroadcastReceiver<sync::ChatClientEvent> events,
                                        rt::CancellationToken token);
  // Starts the quiet watcher of an older-generation chat (once per chat);
  // false when it runs already.
  bool arm_seed(const std::shared_ptr<dochost::OpenChat>& chat);
  rt::Awaitable<void> await_quiet_then_seed(std::weak_ptr<dochost::OpenChat> entry);
  rt::Awaitable<Result<void>> seed_room(std::shared_ptr<dochost::OpenChat> chat);
  rt::Awaitable<void> run_payload_moves(std::weak_ptr<dochost::OpenChat> entry, std::string chat_id);
  // The chat's first catch-up since it was opened is done: a reply of
  // this device that only the room still held (the engine stopped before
  // its snapshot) is back, its payloads still kept, so they are looked
  // for once more.
  void move_tool_payloads_after_catch_up(const std::shared_ptr<dochost::OpenChat>& chat);
  // Whether every payload asked for was stored (or needs nothing).
  rt::Awaitable<bool> move_payloads_of(std::shared_ptr<dochost::OpenChat> chat, PayloadMoves asked);
  std::shared_ptr<sync::SyncCursor> cursor_for(const std::shared_ptr<dochost::OpenChat>& chat, std::uint64_t stored,
                                               bool stored_verified);
  void start_admitted(const std::shared_ptr<dochost::OpenChat>& chat, bool durable_open);
  bool is_tearing_down(std::string_view chat_id) const;
  // Whether the chat may join its room under the sign-in's session now:
  // the registry is the sign-in organisation's copy and holds the chat.
  bool of_current_organisation(std::string_view chat_id) const;
  const rt::Clock& clock() const { return *opts_.clock; }
  sync::Budget& budget() const { return opts_.budget ? *opts_.budget : sync::Budget::instance(); }

  std::shared_ptr<dochost::DocHost> host_;
  ChatRoomsOptions opts_;
  std::shared_ptr<OutboxRetirer> retirer_;
  rt::CancellationToken stop_;
  mutable std::mutex rooms_mu_;
  std::map<std::string, std::shared_ptr<Room>, std::less<>> rooms_;      // under rooms_mu_
  std::set<std::string, std::less<>> tearing_down_;                      // under rooms_mu_
  std::set<std::string, std::less<>> armed_;                             // under rooms_mu_
  std::set<std::string, std::less<>> seeding_;                           // under rooms_mu_
  std::atomic<std::uint64_t> seeds_done_{0};
  std::map<std::string, std::string, std::less<>> latest_diff_;  // chat -> newest diff checksum, under rooms_mu_
  std::map<std::string, std::string, std::less<>> posted_diff_;  // chat -> checksum it received, under rooms_mu_
  std::atomic<std::uint64_t> checkpoints_posted_{0};
  std::map<std::string, PayloadMoves, std::less<>> payload_moves_;  // under rooms_mu_
  // Chats whose replies were looked through for kept payloads since they
  // were opened, under rooms_mu_.
  std::set<std::string, std::less<>> payloads_scanned_;
  // The same after their first catch-up, under rooms_mu_.
  std::set<std::string, std::less<>> payloads_scanned_caught_up_;
  std::atomic<std::uint64_t> payloads_moved_{0};
  // Set while the sign-in answers "signed out": the admission joins nothing.
  std::atomic<bool> signed_out_{false};
  rt::JoinHandle<void> admission_;
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::chat_rooms
