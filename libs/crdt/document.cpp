/*
 * Keeps a replicated document whose edits take effect at once and are published later as one
 * change. An edit is checked, staged at the end of this peer's history and applied to the state
 * under mu_; a commit turns the staged ops into a change with its dependencies and queues a
 * notice, while a rollback drops them and rebuilds the state. Imports either load a blob straight
 * into an empty history or hold its changes until their own history is there. The lock mu_ guards
 * Core, the _locked methods expect it held, and deliver() must run after it is released, so
 * subscribers are called without it.
 */
#include "crdt/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "crdt/change_journal.hpp"
#include "crdt/compact_append.hpp"
#include "crdt/oplog.hpp"
#include "crdt/state/container_states.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

constexpr std::string_view log_target = "crdt";

// The exchange empties cancel_ before the call, so a second reset, or one made from within the
// cancellation, finds nothing left to run.
void Subscription::reset() {
  if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
}

// Subscribers and the queue of notices waiting for them. Shared with the
// Subscription handles, which may outlive the document.
struct Document::Registry {
  // One subscriber. Ending it waits for a call in progress on another
  // thread; no lock is held while the callback runs, so deliveries that nest
  // (a callback that edits another document) never wait on each other.
  template <class Callback>
  struct Slot {
    // The slot is shared by the registry's map, the Subscription handle and a delivery in
    // progress, so it stays alive until the last of them lets go.
    explicit Slot(Callback c) : callback(std::move(c)) {}
    std::mutex mu;
    std::condition_variable idle;
    bool active = true;
    std::vector<std::thread::id> running;  // threads inside the callback
    Callback callback;

    // Checking `active` and entering `running` happen under one lock, so end() either stops the
    // call before it starts or sees the thread and waits for it.
    template <class Arg>
    void call(const Arg& arg) {
      auto me = std::this_thread::get_id();
      {
        std::lock_guard lock(mu);
        if (!active) return;
        running.push_back(me);
      }
      callback(arg);
      {
        std::lock_guard lock(mu);
        // Removes one entry, not all those of this thread, so an outer call by the same thread
        // would still count as running.
        running.erase(std::find(running.begin(), running.end(), me));
      }
      idle.notify_all();
    }
    // Once this returns no new call starts, and no other thread is still inside the callback. With
    // threads A and B running, a call from A waits for B to leave and then returns, although A is
    // still listed.
    void end() {
      std::unique_lock lock(mu);
      active = false;
      auto me = std::this_thread::get_id();
      // A callback ending its own subscription does not wait for itself.
      idle.wait(lock, [&] { return std::all_of(running.begin(), running.end(), [&](auto id) { return id == me; }); });
    }
  };

  // Guards next_id and the two subscriber maps. It is released before callbacks run, so a callback
  // may subscribe or unsubscribe.
  std::mutex mu;
  // Ids grow and the maps are ordered by them, so subscribers of one kind are called in the order
  // they subscribed.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Slot<EventCallback>>> events;
  std::map<std::uint64_t, std::shared_ptr<Slot<LocalUpdateCallback>>> updates;

  // Notices in commit order; filled under the document's lock, drained
  // without it by whichever thread is delivering.
  struct Notice {
    // Unset when the notice carries nothing for event subscribers; likewise an empty `update`
    // means there is nothing for update subscribers.
    std::optional<DocEvent> event;
    std::vector<std::uint8_t> update;
  };
  // Guards `queue` and `delivering`. Writers take it while holding the document's lock, which is
  // what puts the notices in commit order.
  std::mutex queue_mu;
  std::deque<Notice> queue;
  bool delivering = false;
  std::condition_variable delivered;  // the queue emptied and nobody delivers

  bool wants_updates() {
    std::lock_guard lock(mu);
    return !updates.empty();
  }
  bool wants_events() {
    std::lock_guard lock(mu);
    return !events.empty();
  }
};

// Everything a document holds apart from its subscribers. Its methods take no lock of their own on
// this data; the caller holds mu_.
struct Document::Core {
  PeerId peer;
  Oplog oplog;
  // The containers' state is built from the history when an edit or a read
  // first needs it; until then imports only extend the history, so loading
  // a snapshot builds nothing that may never be asked for, and a document
  // that is loaded, merged and saved again never builds it.
  ContainerStates states_{oplog};
  // While false, apply() extends the history alone and the first states() call replays all of it;
  // once true, each applied op must reach states_ too.
  bool state_built = false;
  // The containers the state changed in lately, for the readers that keep
  // what they read.
  ChangeJournal journal;
  // What the previous local change had seen; a commit depends on what was
  // seen since.
  VersionVector seen;
  // The history's version_changes() when `seen` last held every other
  // peer's entry: while only this peer's commits moved it since, nothing
  // new was seen, and a commit need not compare the versions peer by peer.
  std::uint64_t seen_at = UINT64_MAX;

  // The open transaction; empty `ops` means there is none. `counter` and `lamport` belong to its
  // first atom, `atoms` counts those staged so far, and `touched` lists each container once.
  struct Txn {
    std::vector<Op> ops;
    Counter counter = 0;
    Lamport lamport = 0;
    Counter atoms = 0;
    std::vector<ContainerId> touched;
  } txn;

  explicit Core(PeerId p) : peer(p) {}

  // Reads go through here too, so the first read after loading a snapshot pays for the replay.
  ContainerStates& states() {
    if (!state_built) rebuild();
    return states_;
  }

  // The type is compared first, so a call on the wrong kind of container fails without building
  // the state.
  Result<void> check(const ContainerId& id, std::initializer_list<ContainerType> types) {
    if (std::find(types.begin(), types.end(), id.type) == types.end())
      return fail(fmt::format("{} is a {}, not a container this operation applies to", id.to_string(),
                              container_type_name(id.type)));
    if (!states().exists(id)) return fail(fmt::format("container {} does not exist", id.to_string()));
    return {};
  }

  // Gives the id the next pushed op will start at, and the same one again until something is
  // pushed. With this peer's version at 10 and 3 atoms staged it returns counter 13. An empty
  // transaction takes its starting counter and Lamport time from the history here.
  OpId next_id() {
    if (txn.ops.empty()) {
      txn.counter = oplog.version().get(peer);
      txn.lamport = oplog.next_lamport();
      txn.atoms = 0;
    }
    return OpId{peer, txn.counter + txn.atoms};
  }

  // True when a commit now would depend on what other peers did since
  // the previous local change.
  bool saw_more() const {
    // An unchanged number means the history has not moved since `seen` was known to cover the
    // other peers, which spares the loop below.
    if (seen_at == oplog.version_changes()) return false;
    for (auto [p, end] : oplog.version().entries())
      if (p != peer && end > seen.get(p)) return true;
    return false;
  }

  // Stages one edit that the caller has already checked, applies it to the state, and records it
  // for the commit.
  void push(const ContainerId& container, OpContent content) {
    // Must come before anything is staged: a first use replays the committed history, and the new
    // op is then applied on top of it.
    ContainerStates& st = states();
    bool first = txn.ops.empty();
    OpId id = next_id();
    Op op{container, id.counter, std::move(content)};
    // Lamport times advance with the counters inside a transaction: if it began at counter 10 and
    // time 40, an op at counter 13 gets time 43.
    Lamport lamport = txn.lamport + static_cast<Lamport>(id.counter - txn.counter);
    std::uint32_t me = oplog.peer_index(peer);
    // The edit is stored at the end of this peer's history at once, so the
    // state points at it; commit makes it a change, rollback drops it.
    if (first) oplog.begin_stage(me, oplog.continues_last(peer, txn.counter, txn.lamport) && !saw_more());
    // The state is given the stored form returned by the history, so staging has to come before
    // applying.
    st.apply(me, oplog.stage_op(op, true), lamport);
    note_op(container, op.content);
    // Moves next_id() past this op. It has to happen even when the op is merged below, since its
    // atoms were staged either way.
    txn.atoms += op.atoms();
    if (std::find(txn.touched.begin(), txn.touched.end(), container) == txn.touched.end())
      txn.touched.push_back(container);
    // Text typed in one transaction stays one op.
    if (!txn.ops.empty() && txn.ops.back().container == container) {
      // Two inserts merge when the new one follows the atom just before it. After "ab" at counters
      // 10 and 11, "c" at 12 with origin 11 makes one op "abc" of 3 chars; typed elsewhere, its
      // origin differs and it stays an op of its own.
      auto* prev = std::get_if<TextInsertOp>(&txn.ops.back().content);
      auto* next = std::get_if<TextInsertOp>(&op.content);
      if (prev && next && next->origin == OpId{peer, id.counter - 1}) {
        compact_append(prev->text, next->text);
        prev->chars += next->chars;
        return;
      }
    }
    txn.ops.push_back(std::move(op));
  }

  // Notes an op's container and the containers it creates, which come into
  // being with it (and cease to be when it is rolled back).
  void note_op(const ContainerId& container, const OpContent& content) {
    // The container is noted even when the op creates no child. Noting too much costs a reader a
    // second look; noting too little would leave it with stale data.
    journal.note(container);
    auto note_child = [&](const Value& v) {
      if (const auto* child = v.get_if<ContainerId>()) journal.note(*child);
    };
    // A set without a value is a deletion and names no child.
    if (const auto* set = std::get_if<MapSetOp>(&content); set && set->value) note_child(*set->value);
    else if (const auto* insert = std::get_if<ListInsertOp>(&content))
      for (const auto& v : insert->values) note_child(v);
  }

  // Applies a change known to be applicable, noting the containers it
  // changed when asked to.
  void apply(const Change& change, std::vector<ContainerId>* touched) {
    // Only neighbouring repeats are skipped: ops on A, A, B, A give A, B, A. import_locked() sorts
    // the list and removes the rest.
    for (const Op& op : change.ops) {
      note_op(op.container, op.content);
      if (touched && (touched->empty() || touched->back() != op.container)) touched->push_back(op.container);
    }
    // The history stores the ops first and passes their stored form on. Without a built state
    // nothing is applied, as the later rebuild reads them from the history.
    oplog.append(change, [&](std::uint32_t p, const StoredOp& op, Lamport lamport) {
      if (state_built) states_.apply(p, op, lamport);
    });
  }

  // The state of the committed history, applied in causal order (any such
  // order gives the same state).
  void rebuild() {
    // Cleared first, because replaying onto existing state would apply the same ops twice.
    states_.clear();
    oplog.for_each_op([&](std::uint32_t p, const StoredOp& op, Lamport lamport) { states_.apply(p, op, lamport); });
    state_built = true;
  }

  // Expects mu_ held and no open transaction; import_decoded() commits before calling it.
  Result<ImportStatus> import_locked(std::vector<Change> changes, std::string_view origin, Registry& registry);

  // A blob loaded into a document whose history is still empty (a snapshot
  // opening it) is read straight into stored form, without Change values.
  // Nothing when the blob needs the general path: it is then read again
  // from scratch, which also reports a bad blob the usual way.
  std::optional<ImportStatus> load_into_empty(std::span<const std::uint8_t> blob, Registry& registry);
};

std::optional<ImportStatus> Document::Core::load_into_empty(std::span<const std::uint8_t> blob, Registry& registry) {
  // Subscribers get the containers an import touched: the general path.
  if (oplog.peer_count() != 0 || oplog.has_pending() || registry.wants_events()) return std::nullopt;
  // Two ways to decline: the body could not be had, or there is none to load directly. Both leave
  // the document untouched and send the blob down the general path.
  auto body = codec::body_of(blob);
  if (!body || !*body) return std::nullopt;
  // Ops are not looked at one by one here, so the journal cannot name the containers and marks
  // them all. A load that then fails has merely noted too much.
  journal.note_all();
  // A failed load may have filled part of the history, so it is replaced by an empty one before
  // the general path starts over.
  if (!oplog.load((*body)->bytes)) {
    oplog = Oplog();
    seen_at = UINT64_MAX;  // the new history counts its version changes afresh
    return std::nullopt;
  }
  // A read of the still empty document may have built the state already; it has to be replayed to
  // show what was loaded.
  if (state_built) rebuild();
  ImportStatus status;
  // The history was empty, so each peer's span starts at 0: an end of 12 gives 12 applied atoms.
  for (auto [p, end] : oplog.version().entries()) status.applied.push_back(IdSpan{p, 0, end});
  return status;
}

namespace {
// Adds the half-open range from `start` to `end`, extending a span of the same peer that ends
// where it begins: 0 to 5 followed by 5 to 8 becomes one span of length 8. An empty or reversed
// range adds nothing, which callers rely on.
void add_span(std::vector<IdSpan>& spans, PeerId peer, Counter start, Counter end) {
  if (start >= end) return;
  for (auto& s : spans) {
    if (s.peer == peer && s.end() == start) {
      s.len = end - s.counter;
      return;
    }
  }
  spans.push_back(IdSpan{peer, start, end - start});
}
}  // namespace

// Runs in stages: check the compact appends, hold the changes that bring something new, apply
// whatever has become ready, then report what still waits.
Result<ImportStatus> Document::Core::import_locked(std::vector<Change> changes, std::string_view origin,
                                                   Registry& registry) {
  // A compact append whose previous atom is here is checked before anything
  // is held, so a bad one changes nothing; one that arrives before that atom
  // waits for it like any change.
  for (Change& change : changes) {
    Counter known = oplog.version().get(change.peer);
    // True for a change that starts at or before what is known and ends after it. With 10 atoms
    // known, 8 to 12 is resolved now, 12 to 14 waits, and 5 to 10 brings nothing new.
    if (change.unresolved && change.counter <= known && change.end() > known)
      if (auto ok = oplog.resolve(change); !ok) return fail(std::move(ok.error()));
  }
  ImportStatus status;
  // The ranges are copied out because the changes themselves are moved into the history below, and
  // they are needed again for the pending report.
  std::vector<std::pair<PeerId, std::pair<Counter, Counter>>> brought;
  for (Change& change : changes) {
    // Skips changes already here in full, so importing the same blob twice does nothing. One that
    // overlaps in part is still held.
    if (change.end() <= oplog.version().get(change.peer)) continue;
    brought.push_back({change.peer, {change.counter, change.end()}});
    oplog.hold(std::move(change));
  }
  bool announce = registry.wants_events();
  std::vector<ContainerId> touched;
  // Applying one change can make another ready, including one held since an earlier import, so
  // `applied` may name spans this blob did not bring.
  while (auto ready = oplog.take_ready()) {
    add_span(status.applied, ready->peer, ready->counter, ready->end());
    apply(*ready, announce ? &touched : nullptr);
  }
  for (auto [p, range] : brought) {
    Counter known = oplog.version().get(p);
    // Reports the part still missing: for a range of 5 to 9 with 7 known it is 7 to 9, and with 9
    // known the range is empty and add_span() drops it.
    add_span(status.pending, p, std::max(range.first, known), range.second);
  }
  if (!status.pending.empty())
    LOG_DEBUG(log_target, "import holds operations whose history is missing",
              {"ranges", static_cast<std::uint64_t>(status.pending.size())});
  // Stays empty when nobody wanted events or nothing could be applied; then no notice is queued.
  if (!touched.empty()) {
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::lock_guard qlock(registry.queue_mu);
    // The flag is false for an import and true for a local commit. The update is left empty, so
    // update subscribers are not called for imported changes.
    registry.queue.push_back(Registry::Notice{DocEvent{std::string(origin), false, std::move(touched)}, {}});
  }
  return status;
}

Document::Document(PeerId peer) : core_(std::make_unique<Core>(peer)), registry_(std::make_shared<Registry>()) {}

// Defined here because destroying the unique_ptr needs the complete Core.
Document::~Document() = default;

PeerId Document::peer_id() const {
  std::lock_guard lock(mu_);
  return core_->peer;
}

// Staged ops already carry ids of the old peer, so they are committed under it before the id
// changes.
void Document::set_peer_id(PeerId peer) {
  {
    std::lock_guard lock(mu_);
    commit_locked({});
    core_->peer = peer;
    // With nothing seen, the new peer's first change depends on the latest atom of each other peer
    // in the history, the old id included.
    core_->seen = VersionVector();
    core_->seen_at = UINT64_MAX;
  }
  deliver();
}

// ---- edits -----------------------------------------------------------------

namespace {
// Every reader refuses deeper plain values, so none is ever written: the
// document's own snapshot must always load.
Error too_deep(std::string_view what) {
  return Error(fmt::format("{} nests lists and maps more than {} deep", what, json::max_depth));
}
}  // namespace

// The value is examined before locking, since that needs nothing from the document and may walk a
// large value.
Result<void> Document::map_set(const ContainerId& map, std::string_view key, Value value) {
  if (value.nests_deeper_than(json::max_depth)) return fail(too_deep(fmt::format("the value of key \"{}\"", key)));
  if (value.holds_container()) return fail("a map value may not hold a container id; use map_set_container");
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(map, {ContainerType::map}); !ok) return ok;
  core_->push(map, MapSetOp{std::string(key), std::move(value)});
  return {};
}

Result<ContainerId> Document::map_set_container(const ContainerId& map, std::string_view key, ContainerType type) {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(map, {ContainerType::map}); !ok) return fail(std::move(ok.error()));
  // The child's id comes from the op that creates it, so it is computed before the push. The lock
  // held across both keeps another edit from taking that id.
  ContainerId child = ContainerId::child_of(core_->next_id(), type);
  core_->push(map, MapSetOp{std::string(key), Value(child)});
  return child;
}

Result<void> Document::map_delete(const ContainerId& map, std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(map, {ContainerType::map}); !ok) return ok;
  // Deleting a key that is not set succeeds without writing an op, so it adds nothing to the
  // history.
  if (!core_->states().get(map, key)) return {};  // nothing to delete
  core_->push(map, MapSetOp{std::string(key), std::nullopt});
  return {};
}

namespace {
// Written as a subtraction because pos + len could overflow. In a length of 10, position 4 with
// length 6 passes and with 7 fails; position 10 with length 0 passes, which is how inserts at the
// end are allowed.
Result<void> check_position(std::size_t pos, std::size_t len, std::size_t length) {
  if (pos > length || len > length - pos)
    return fail(fmt::format("position {} and length {} lie outside a container of length {}", pos, len, length));
  return {};
}
}  // namespace

Result<void> Document::list_insert(const ContainerId& list, std::size_t pos, Value value) {
  std::vector<Value> values;
  values.push_back(std::move(value));
  return list_insert_many(list, pos, std::move(values));
}

Result<void> Document::list_insert_many(const ContainerId& list, std::size_t pos, std::vector<Value> values) {
  for (const auto& v : values) {
    if (v.nests_deeper_than(json::max_depth)) return fail(too_deep("a list value"));
    if (v.holds_container()) return fail("a list value may not hold a container id; use list_insert_container");
  }
  // Returns before the container is looked up, so an empty insert succeeds even on one that does
  // not exist.
  if (values.empty()) return {};
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::list, ContainerType::movable_list}); !ok) return ok;
  // Null when the container has no sequence state, which the edits here treat as length 0.
  const SeqState* seq = core_->states().seq(list);
  std::size_t length = seq ? seq->length() : 0;
  if (auto ok = check_position(pos, 0, length); !ok) return ok;
  // The op records the id it follows instead of the position, as positions shift when other peers'
  // edits are merged.
  core_->push(list, ListInsertOp{seq ? seq->origin_at(core_->oplog, pos) : std::nullopt, std::move(values)});
  return {};
}

Result<ContainerId> Document::list_insert_container(const ContainerId& list, std::size_t pos, ContainerType type) {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::list, ContainerType::movable_list}); !ok)
    return fail(std::move(ok.error()));
  const SeqState* seq = core_->states().seq(list);
  std::size_t length = seq ? seq->length() : 0;
  if (auto ok = check_position(pos, 0, length); !ok) return fail(std::move(ok.error()));
  ContainerId child = ContainerId::child_of(core_->next_id(), type);
  core_->push(list, ListInsertOp{seq ? seq->origin_at(core_->oplog, pos) : std::nullopt, {Value(child)}});
  return child;
}

Result<void> Document::list_delete(const ContainerId& list, std::size_t pos, std::size_t len) {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::list, ContainerType::movable_list}); !ok) return ok;
  const SeqState* seq = core_->states().seq(list);
  if (auto ok = check_position(pos, len, seq ? seq->length() : 0); !ok) return ok;
  // Also guards the next line: with a null `seq` the length is 0, so only position 0 with length 0
  // passes the check, and that ends here.
  if (len == 0) return {};
  core_->push(list, DeleteOp{seq->ids_in(core_->oplog, pos, len)});
  return {};
}

Result<void> Document::list_move(const ContainerId& list, std::size_t from, std::size_t to) {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::movable_list}); !ok) return ok;
  const SeqState* seq = core_->states().seq(list);
  std::size_t length = seq ? seq->length() : 0;
  // A null `seq` has length 0 and fails here, so it can be used freely below.
  if (from >= length || to >= length)
    return fail(fmt::format("move from {} to {} lies outside a list of length {}", from, to, length));
  if (from == to) return {};
  // The origin is the slot the element should follow once it has left its
  // old place.
  std::optional<OpId> origin =
      to < from ? seq->origin_at(core_->oplog, to) : std::optional<OpId>(seq->slot_at(core_->oplog, to));
  // `to` is the index after the move. In a b c d, moving 0 to 2 follows the slot of c and gives b
  // c a d; moving 3 to 1 follows what an insert at 1 would follow and gives a d b c.
  core_->push(list, MoveOp{seq->element_at(core_->oplog, from), origin});
  return {};
}

Result<void> Document::list_set(const ContainerId& list, std::size_t pos, Value value) {
  if (value.nests_deeper_than(json::max_depth)) return fail(too_deep("a list value"));
  if (value.holds_container()) return fail("a list value may not hold a container id");
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::movable_list}); !ok) return ok;
  const SeqState* seq = core_->states().seq(list);
  std::size_t length = seq ? seq->length() : 0;
  // Rejects a null `seq` as well, because its length counts as 0.
  if (pos >= length) return fail(fmt::format("index {} is outside a list of length {}", pos, length));
  core_->push(list, SetOp{seq->element_at(core_->oplog, pos), std::move(value)});
  return {};
}

Result<void> Document::text_insert(const ContainerId& text, std::size_t pos, std::string_view s) {
  auto chars = utf8::count_valid(s);
  if (!chars) return fail("text to insert is not valid UTF-8");
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(text, {ContainerType::text}); !ok) return ok;
  const SeqState* seq = core_->states().seq(text);
  if (auto ok = check_position(pos, 0, seq ? seq->length() : 0); !ok) return ok;
  // Tested after the container and the position, so an empty insert still reports a wrong one.
  if (*chars == 0) return {};
  core_->push(text, TextInsertOp{seq ? seq->origin_at(core_->oplog, pos) : std::nullopt, std::string(s),
                                 static_cast<std::uint32_t>(*chars)});
  return {};
}

// Reads the end and inserts there under one lock, so no other edit can slip in between as it could
// with separate length() and text_insert() calls.
Result<void> Document::text_append(const ContainerId& text, std::string_view s) {
  auto chars = utf8::count_valid(s);
  if (!chars) return fail("text to insert is not valid UTF-8");
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(text, {ContainerType::text}); !ok) return ok;
  if (*chars == 0) return {};
  const SeqState* seq = core_->states().seq(text);
  core_->push(text, TextInsertOp{seq ? seq->origin_at(core_->oplog, seq->length()) : std::nullopt, std::string(s),
                                 static_cast<std::uint32_t>(*chars)});
  return {};
}

Result<void> Document::text_delete(const ContainerId& text, std::size_t pos, std::size_t len) {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(text, {ContainerType::text}); !ok) return ok;
  const SeqState* seq = core_->states().seq(text);
  if (auto ok = check_position(pos, len, seq ? seq->length() : 0); !ok) return ok;
  // As in list_delete(), a null `seq` can get no further than this line.
  if (len == 0) return {};
  core_->push(text, DeleteOp{seq->ids_in(core_->oplog, pos, len)});
  return {};
}

// ---- transactions ----------------------------------------------------------

void Document::commit_locked(std::string_view origin) {
  Core& c = *core_;
  if (c.txn.ops.empty()) return;
  auto change = staged_change();
  std::vector<std::uint8_t> update;
  // Encoding is skipped when nobody subscribes to updates; commit_kept() encodes in any case
  // because its keeper needs the bytes.
  if (registry_->wants_updates()) update = update_of(change);
  publish_staged(std::move(change), std::move(update), origin);
}

// Moves the ops out of the transaction, which then looks empty. The caller must go on to publish
// the change, or put the ops back before dropping it.
Change Document::staged_change() {
  Core& c = *core_;
  Change change{c.peer, c.txn.counter, c.txn.lamport, {}, std::move(c.txn.ops)};
  // Equal numbers mean nothing new from other peers, so the change gets no dependencies. Otherwise
  // each peer that advanced adds its last atom: seen up to 5 and now at 8 gives a dependency on
  // counter 7.
  if (c.seen_at != c.oplog.version_changes()) {
    for (auto [peer, end] : c.oplog.version().entries())
      if (peer != c.peer && end > c.seen.get(peer)) change.deps.push_back(OpId{peer, end - 1});
  }
  return change;
}

std::vector<std::uint8_t> Document::update_of(const Change& change) const {
  const Core& c = *core_;
  // True when the change continues this peer's previous atom without a gap in Lamport time: for
  // counter 12 at time 40, atom 11 must be at 39. The first test avoids asking for an atom before
  // 0.
  bool follows = change.counter > 0 && c.oplog.lamport_of(OpId{c.peer, change.counter - 1}) == change.lamport - 1;
  return codec::encode_update(change, follows);
}

void Document::publish_staged(Change change, std::vector<std::uint8_t> update, std::string_view origin) {
  Core& c = *core_;
  // Without dependencies `seen` already covers the other peers, and copying the whole version is
  // saved.
  if (!change.deps.empty()) c.seen = c.oplog.version();
  Registry::Notice notice;
  if (registry_->wants_updates()) notice.update = std::move(update);
  if (registry_->wants_events()) {
    // push() has kept the list free of repeats, so sorting is enough here.
    std::sort(c.txn.touched.begin(), c.txn.touched.end());
    notice.event = DocEvent{std::string(origin), true, std::move(c.txn.touched)};
  }
  c.oplog.commit_staged(change);
  // `seen` holds every other peer's entry now; the commit moved only ours.
  c.seen_at = c.oplog.version_changes();
  c.txn = Core::Txn{};
  if (notice.event || !notice.update.empty()) {
    std::lock_guard lock(registry_->queue_mu);
    registry_->queue.push_back(std::move(notice));
  }
}

// Delivery waits until the lock is released, so callbacks can read and edit the document.
void Document::commit(std::string_view origin) {
  {
    std::lock_guard lock(mu_);
    commit_locked(origin);
  }
  deliver();
}

// Publishes the transaction only if `keep` accepts its encoded update; otherwise the edits are
// rolled back and the keeper's error is returned. With nothing staged, `keep` is not called.
Result<void> Document::commit_kept(const UpdateKeeper& keep, std::string_view origin) {
  {
    std::lock_guard lock(mu_);
    Core& c = *core_;
    if (c.txn.ops.empty()) return {};
    auto change = staged_change();
    auto update = update_of(change);
    // Under the lock: nothing else commits, imports or exports meanwhile,
    // so the update stays exactly what the commit publishes.
    if (auto kept = keep(update); !kept) {
      // The ops go back because drop_staged_locked() takes an empty transaction as nothing to do,
      // and it needs them to note the containers that change back.
      c.txn.ops = std::move(change.ops);
      drop_staged_locked();
      return kept;
    }
    publish_staged(std::move(change), std::move(update), origin);
  }
  deliver();
  return {};
}

void Document::rollback() {
  std::lock_guard lock(mu_);
  drop_staged_locked();
}

void Document::drop_staged_locked() {
  // Spares a full replay of the history when there is nothing to undo.
  if (core_->txn.ops.empty()) return;
  // What the edits changed changes back.
  for (const Op& op : core_->txn.ops) core_->note_op(op.container, op.content);
  core_->txn = Core::Txn{};
  core_->oplog.drop_staged();
  // Edits are applied as they are made; the state is rebuilt from the
  // committed history so none of them survives.
  core_->rebuild();
}

// Not to be called from a subscriber's callback: `delivering` stays true until that callback has
// returned, so the wait could not end.
void Document::wait_delivered() {
  Registry& r = *registry_;
  std::unique_lock lock(r.queue_mu);
  r.delivered.wait(lock, [&] { return !r.delivering && r.queue.empty(); });
}

// One thread delivers at a time. Another that finds it busy returns at once and leaves its notice
// to that thread, so commit() may return before its subscribers were called. Edits made inside a
// callback are queued the same way and follow after the current notice.
void Document::deliver() {
  Registry& r = *registry_;
  {
    std::lock_guard lock(r.queue_mu);
    if (r.delivering || r.queue.empty()) return;
    r.delivering = true;
  }
  for (;;) {
    Registry::Notice notice;
    {
      std::lock_guard lock(r.queue_mu);
      // Finding the queue empty and giving up delivery happen under one lock. A notice queued
      // later therefore finds `delivering` false, and its own deliver() call takes it up.
      if (r.queue.empty()) {
        r.delivering = false;
        r.delivered.notify_all();
        return;
      }
      notice = std::move(r.queue.front());
      r.queue.pop_front();
    }
    // The slots are copied so that no lock is held during the callbacks. One that is ended
    // meanwhile stays alive through its copy, and call() skips it.
    std::vector<std::shared_ptr<Registry::Slot<LocalUpdateCallback>>> updates;
    std::vector<std::shared_ptr<Registry::Slot<EventCallback>>> events;
    {
      std::lock_guard lock(r.mu);
      if (!notice.update.empty())
        for (const auto& [id, slot] : r.updates) updates.push_back(slot);
      if (notice.event)
        for (const auto& [id, slot] : r.events) events.push_back(slot);
    }
    // A view into the notice, valid for callbacks only while they run; one that needs the bytes
    // later has to copy them.
    std::span<const std::uint8_t> update = notice.update;
    for (const auto& slot : updates) slot->call(update);
    for (const auto& slot : events) slot->call(*notice.event);
  }
}

// ---- reads -----------------------------------------------------------------

Result<Value> Document::get(const ContainerId& map, std::string_view key) const {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(map, {ContainerType::map}); !ok) return fail(std::move(ok.error()));
  auto v = core_->states().get(map, key);
  if (!v) return fail(fmt::format("key \"{}\" is not set", key));
  return std::move(*v);
}

// Follows the steps from container to container, a key leading through a map and an index through
// a list. No steps gives `from` itself.
Result<ContainerId> Document::resolve(const ContainerId& from, std::span<const PathStep> steps) const {
  std::lock_guard lock(mu_);
  if (!core_->states().exists(from)) return fail(fmt::format("container {} does not exist", from.to_string()));
  ContainerId at = from;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::optional<Value> v;
    if (const auto* key = std::get_if<std::string_view>(&steps[i])) {
      if (at.type != ContainerType::map)
        return fail(fmt::format("path step {}: {} is not a map", i, at.to_string()));
      v = core_->states().get(at, *key);
      if (!v) return fail(fmt::format("path step {}: key \"{}\" is not set in {}", i, *key, at.to_string()));
    } else {
      std::size_t index = std::get<std::size_t>(steps[i]);
      if (at.type != ContainerType::list && at.type != ContainerType::movable_list)
        return fail(fmt::format("path step {}: {} is not a list", i, at.to_string()));
      const SeqState* seq = core_->states().seq(at);
      // A null `seq` leaves `v` unset, so a list without state reports the index as outside.
      if (seq) v = seq->value_at(core_->oplog, index);
      if (!v) return fail(fmt::format("path step {}: index {} is outside {}", i, index, at.to_string()));
    }
    const auto* next = v->get_if<ContainerId>();
    if (!next) return fail(fmt::format("path step {} does not lead to a container", i));
    // Copied, because `next` points into `v`, which ends with this step.
    at = *next;
  }
  return at;
}

Result<Value> Document::get_at(const ContainerId& list, std::size_t pos) const {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::list, ContainerType::movable_list}); !ok)
    return fail(std::move(ok.error()));
  const SeqState* seq = core_->states().seq(list);
  std::optional<Value> v;
  if (seq) v = seq->value_at(core_->oplog, pos);
  if (!v) return fail(fmt::format("index {} is outside the list", pos));
  return std::move(*v);
}

Result<std::vector<IdSpan>> Document::element_ids(const ContainerId& list) const {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(list, {ContainerType::list, ContainerType::movable_list}); !ok)
    return fail(std::move(ok.error()));
  const SeqState* seq = core_->states().seq(list);
  // A list without state is empty, not an error.
  if (!seq) return std::vector<IdSpan>{};
  return seq->ids_in(core_->oplog, 0, seq->length());
}

// Unlike get(), a key without a stamp comes back as an empty optional and not as an error.
Result<std::optional<KeyStamp>> Document::key_stamp(const ContainerId& map, std::string_view key) const {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(map, {ContainerType::map}); !ok) return fail(std::move(ok.error()));
  return core_->states().stamp(map, key);
}

Result<std::size_t> Document::length(const ContainerId& container) const {
  std::lock_guard lock(mu_);
  if (!core_->states().exists(container)) return fail(fmt::format("container {} does not exist", container.to_string()));
  // A map has no sequence, so its size is asked for separately.
  if (container.type == ContainerType::map) return core_->states().map_size(container);
  const SeqState* seq = core_->states().seq(container);
  return seq ? seq->length() : 0;
}

Result<std::string> Document::text(const ContainerId& text) const {
  std::lock_guard lock(mu_);
  if (auto ok = core_->check(text, {ContainerType::text}); !ok) return fail(std::move(ok.error()));
  const SeqState* seq = core_->states().seq(text);
  return seq ? seq->text(core_->oplog) : std::string();
}

Result<Value> Document::deep_value(const ContainerId& container) const {
  std::lock_guard lock(mu_);
  if (!core_->states().exists(container)) return fail(fmt::format("container {} does not exist", container.to_string()));
  return core_->states().deep_value(container);
}

Value Document::deep_value() const {
  std::lock_guard lock(mu_);
  return Value(core_->states().deep_roots());
}

// ---- history, export and import --------------------------------------------

VersionVector Document::version() const {
  std::lock_guard lock(mu_);
  return core_->oplog.version();
}

std::uint64_t Document::history_changes() const {
  std::lock_guard lock(mu_);
  return core_->oplog.version_changes();
}

std::uint64_t Document::change_mark() const {
  std::lock_guard lock(mu_);
  return core_->journal.mark();
}

// The new mark and the changes are read under one lock, so passing that mark to the next call
// misses nothing in between.
ContainerChanges Document::changes_since(std::uint64_t mark) const {
  std::lock_guard lock(mu_);
  return ContainerChanges{core_->journal.mark(), core_->journal.since(mark)};
}

std::vector<OpId> Document::frontier() const {
  std::lock_guard lock(mu_);
  return core_->oplog.frontier();
}

Result<VersionVector> Document::version_of(std::span<const OpId> frontier) const {
  std::lock_guard lock(mu_);
  return core_->oplog.version_of(frontier);
}

// Commits first, so the snapshot includes the edits made so far; an empty version vector leaves
// nothing out as already known.
std::vector<std::uint8_t> Document::export_snapshot() {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(mu_);
    commit_locked({});
    out = core_->oplog.export_blob(BlobKind::snapshot, VersionVector());
  }
  deliver();
  return out;
}

std::vector<std::uint8_t> Document::export_since(const VersionVector& since) {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(mu_);
    commit_locked({});
    out = core_->oplog.export_blob(BlobKind::update, since);
  }
  deliver();
  return out;
}

std::vector<std::uint8_t> Document::export_range(PeerId peer, Counter from, Counter to) {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(mu_);
    commit_locked({});
    out = core_->oplog.export_range(peer, from, to);
  }
  deliver();
  return out;
}

// Tries the direct load first, and otherwise decodes the blob with no lock held, so other threads
// can use the document during a long decode.
Result<ImportStatus> Document::import(std::span<const std::uint8_t> blob, std::string_view origin) {
  std::optional<ImportStatus> loaded;
  {
    std::lock_guard lock(mu_);
    // Also settles which path is taken: edits committed here make the history non-empty, and the
    // blob is then merged.
    commit_locked({});
    loaded = core_->load_into_empty(blob, *registry_);
  }
  if (loaded) {
    deliver();
    return std::move(*loaded);
  }
  auto decoded = codec::decode_blob(blob);
  if (!decoded) return fail(std::move(decoded.error()).context("cannot import CRDT blob"));
  return import_decoded(std::move(*decoded), origin);
}

// Commits again, because the lock was free while the blob was decoded and edits may have been
// staged meanwhile.
Result<ImportStatus> Document::import_decoded(codec::DecodedBlob blob, std::string_view origin) {
  Result<ImportStatus> status;
  {
    std::lock_guard lock(mu_);
    commit_locked({});
    // The texts packed as the blob arrived are offered for this import only.
    struct Offer {
      // Declared after the lock, so its destructor withdraws the offer while mu_ is still held,
      // and before `blob` and its packed texts are gone.
      Oplog& oplog;
      ~Offer() { oplog.offer_packed(nullptr); }
    } offer{core_->oplog};
    if (!blob.packed.empty()) core_->oplog.offer_packed(&blob.packed);
    status = core_->import_locked(std::move(blob.changes), origin, *registry_);
  }
  // Delivers even when the import failed, since the commit above may have queued a notice.
  deliver();
  if (!status) return fail(std::move(status.error()).context("cannot import CRDT blob"));
  return status;
}

std::vector<IdSpan> Document::pending() const {
  std::lock_guard lock(mu_);
  return core_->oplog.pending();
}

// A blob that cannot be read fails the whole call, but an update whose history is missing does
// not: its changes are held, and pending() on the result lists them.
Result<std::unique_ptr<Document>> Document::from_blobs(PeerId peer, std::span<const std::uint8_t> snapshot,
                                                       std::span<const std::span<const std::uint8_t>> updates) {
  auto doc = std::make_unique<Document>(peer);
  if (auto st = doc->import(snapshot, "snapshot"); !st) return fail(std::move(st.error()).context("bad snapshot"));
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (auto st = doc->import(updates[i]); !st)
      return fail(std::move(st.error()).context(fmt::format("bad update {}", i)));
  }
  return doc;
}

// ---- subscriptions and memory ----------------------------------------------

namespace {
// Shared by both kinds of subscription. `mu`, `next_id` and `slots` must be members of `registry`,
// because the cancellation uses its references to them only while it holds the registry alive.
template <class Slots, class Callback>
Subscription add_subscriber(std::shared_ptr<void> registry, std::mutex& mu, std::uint64_t& next_id, Slots& slots,
                            Callback callback) {
  using Slot = typename Slots::mapped_type::element_type;
  auto slot = std::make_shared<Slot>(std::move(callback));
  std::uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
    slots.emplace(id, slot);
  }
  // Captures a weak pointer, so a handle kept for long does not keep the registry alive, and the
  // slot itself, so it can be ended even when the registry is gone.
  return Subscription([weak = std::weak_ptr<void>(registry), &mu, &slots, slot, id] {
    // The registry outlives neither the document's last handle nor this
    // check; once it is gone there is nothing to remove.
    if (auto alive = weak.lock()) {
      std::lock_guard lock(mu);
      slots.erase(id);
    }
    // Runs after `mu` is released: it may wait for a callback on another thread, and that callback
    // may itself need `mu` to subscribe.
    slot->end();
  });
}
}  // namespace

Subscription Document::subscribe(EventCallback callback) {
  return add_subscriber(registry_, registry_->mu, registry_->next_id, registry_->events, std::move(callback));
}

Subscription Document::subscribe_local_update(LocalUpdateCallback callback) {
  return add_subscriber(registry_, registry_->mu, registry_->next_id, registry_->updates, std::move(callback));
}

std::size_t Document::memory_estimate() const {
  std::lock_guard lock(mu_);
  // Reads states_ directly, not through states(), so asking for the size does not build the state.
  std::size_t n = sizeof(*this) + sizeof(Core) + core_->oplog.memory_estimate() + core_->states_.memory_estimate();
  // Measures each staged op inside a change of its own and subtracts the empty change, which
  // leaves what the op holds beyond its own size.
  for (const Op& op : core_->txn.ops) n += sizeof(Op) + (change_memory(Change{0, 0, 0, {}, {op}}) - sizeof(Change));
  return n;
}

}  // namespace tessarin::crdt
