// The history of a document: every applied change per peer, the version
// vector it amounts to, and the changes held back until their causal
// history arrives. Owned by its document; one task at a time.
//
// History is kept encoded, not as Change values: per peer a byte string of
// ops (stored-op form, below), the text those ops inserted (one arena per
// peer, in counter order), and one small record per joined change. Peers,
// containers and map keys are numbered once per document, so an op names
// them with a varint. Exports transcode stored ops straight into blob
// bytes; the state (state/) reads values and text from here instead of
// keeping copies. Once a peer's buffers outgrow a block or two, all but
// their newest part is kept compressed (HistoryBuffer): a long chat's
// settled history costs a fraction of its size, and the ops a commit may
// still extend stay plain.
//
// Stored-op form (all offsets within the peer's own buffers):
//   op      = byte(kind) uv(container#) args          ; kinds as in blobs
//   1 map set      uv(key#) value                     ; value as in blobs
//   2 map delete   uv(key#)
//   3 list insert  origin fixed32(n) fixed32(bytes) value*n
//   4 text insert  origin fixed32(offset) fixed32(bytes) fixed32(chars)
//   5 delete       uv(n) (uv(peer#) uv(counter) uv(len))*n
//   6 move         uv(peer#) uv(counter) origin
//   7 set          uv(peer#) uv(counter) value
//   origin  = 00 none | 01 the atom before | 02 uv(peer#) uv(counter)
// Inserts keep their lengths in fixed fields so that a commit continuing
// the peer's last insert extends it in place (a streamed reply stays one op).
//
// Defined part by part in oplog/: tables, stored ops, load (a blob body's
// tables and changes) and load_ops (its ops), transaction, lookups, export,
// pending.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "crdt/change.hpp"
#include "crdt/codec/blob.hpp"
#include "crdt/history_buffer.hpp"
#include "crdt/mapped_allocator.hpp"
#include "crdt/version_vector.hpp"

namespace tessarin::crdt {

inline constexpr std::uint32_t no_index = 0xFFFFFFFFu;

class BodyLoad;

// One stored op, read back: where its parts are in its peer's buffers.
struct StoredOp {
  std::uint8_t kind = 0;
  std::uint32_t container = 0;
  Counter counter = 0;  // its first atom
  Counter atoms = 1;
  std::optional<OpId> origin;
  std::uint32_t key = 0;  // map ops
  bool has_value = false;
  // Map set, set: the value; list insert: the first value.
  std::uint32_t value = 0;
  // Text insert: offset and length in the peer's text arena.
  std::uint32_t text = 0;
  std::uint32_t bytes = 0;
  std::uint32_t spans = 0;  // delete: where the span list starts
  std::uint32_t n_spans = 0;
  OpId element;  // move, set
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// One joined change of a peer.
struct ChangeRecord {
  Counter counter = 0;
  Lamport lamport = 0;
  Counter atoms = 0;
  std::uint32_t ops = 0;  // offset of its first op
  std::uint32_t n_ops = 0;
  std::uint32_t deps = 0;  // first of its deps in PeerLog::deps
  std::uint32_t n_deps = 0;
  Counter end() const noexcept { return counter + atoms; }
};

struct PeerLog {
  PeerId peer = 0;
  std::vector<ChangeRecord> changes;
  std::vector<OpId> deps;
  HistoryBuffer ops;
  HistoryBuffer text;
  // Every mark_every-th op: its first counter and offset, so an atom's op is
  // found without reading the whole change that holds it.
  std::vector<std::pair<Counter, std::uint32_t>> marks;
  std::uint32_t since_mark = 0;
  std::uint32_t last_op = no_index;  // offset of the last op
};

class Oplog {
public:
  const VersionVector& version() const noexcept { return version_; }
  // Counts the changes the version took, so a caller can tell that it has
  // not moved without comparing it.
  std::uint64_t version_changes() const noexcept { return version_changes_; }
  // The ids no other known change depends on: the latest atom of each peer
  // whose latest atom nobody else has seen yet. Sorted by peer.
  std::vector<OpId> frontier() const;
  // The version a frontier stands for: its ids and everything they depend
  // on. An error when it names an id this history lacks.
  Result<VersionVector> version_of(std::span<const OpId> frontier) const;
  // The Lamport time of a known atom.
  std::optional<Lamport> lamport_of(OpId id) const;
  // Fills in an unresolved change (one read from a compact update) from the
  // atom before it, which must be known: its Lamport time plus one, and its
  // container, which must be a text the atom was inserted into.
  Result<void> resolve(Change& change) const;
  // Larger than every Lamport time applied so far.
  Lamport next_lamport() const noexcept { return next_lamport_; }

  // True when `change` starts where its peer's history ends, every id it
  // depends on or refers to is known, and its Lamport times exceed those of
  // the atoms it follows (what the merge order relies on).
  bool can_apply(const Change& change) const;
  // Records an applicable change, joining it to its peer's previous change
  // when it continues it. `each` (when given) sees every op as stored, with
  // the Lamport time of its first atom; an op joined to the one before is
  // seen as its own part.
  template <class F>
  void append(const Change& change, F&& each);
  void append(const Change& change) {
    append(change, [](std::uint32_t, const StoredOp&, Lamport) {});
  }

  // The open transaction of peer# `peer`: its ops are stored at the end of
  // the peer's log as they are made (so the state can point at them) and
  // become a change on commit_staged, or vanish on drop_staged. `joins`
  // says the transaction continues the peer's last change (next Lamport
  // time, no deps of its own), which lets its first op extend the last
  // insert. Nothing else may append to that peer meanwhile.
  void begin_stage(std::uint32_t peer, bool joins);
  bool staging() const noexcept { return stage_.open; }
  bool stage_joins() const noexcept { return stage_.joins; }
  // `join_text` lets a text insert extend the transaction's previous op.
  StoredOp stage_op(const Op& op, bool join_text);
  void commit_staged(const Change& change);
  void drop_staged();
  // True when a change of `peer` at (counter, lamport) would continue its
  // last change.
  bool continues_last(PeerId peer, Counter counter, Lamport lamport) const;

  // Texts packed ahead (codec::PackedText) that the appends until the
  // next call may take for their inserts, when an insert lands on an empty
  // plain tail; none with nullptr. Owned by the caller.
  void offer_packed(std::vector<codec::PackedText>* packed) noexcept { packed_ = packed; }

  // Reads the changes of a blob body (codec::body_of) straight into stored
  // form. True when every change applied as read; false when the body is
  // bad or needs the general path (a change that overlaps what is known or
  // comes before what it names), which
  // leaves this history half-filled: the caller starts it over.
  bool load(std::span<const std::uint8_t> body);

  // Blobs of the history: everything `since` lacks (a snapshot when it is
  // empty), or `peer`'s atoms [from, to).
  std::vector<std::uint8_t> export_blob(BlobKind kind, const VersionVector& since) const;
  std::vector<std::uint8_t> export_range(PeerId peer, Counter from, Counter to) const;
  // Every op in an order that respects causality, with its peer# and the
  // Lamport time of its first atom.
  template <class F>
  void for_each_op(F&& each) const;

  // Holds a change whose history is missing.
  void hold(Change change);
  // Takes a held change that can now apply (its known prefix cut off), if
  // any; drops held changes that turned out to be known already, and
  // unresolved ones whose previous atom turns out not to be text.
  std::optional<Change> take_ready();
  // Held atoms, per peer joined where consecutive.
  std::vector<IdSpan> pending() const;
  bool has_pending() const noexcept { return !pending_.empty(); }

  // Tables. The adding lookups number what they have not seen.
  std::uint32_t peer_index(PeerId peer) {
    // Most documents have one or two peers, and every op names one.
    if (!logs_.empty() && logs_[0].peer == peer) return 0;
    return add_peer_index(peer);
  }
  std::optional<std::uint32_t> find_peer(PeerId peer) const;
  PeerId peer_at(std::uint32_t index) const { return logs_[index].peer; }
  std::size_t peer_count() const noexcept { return logs_.size(); }
  const PeerLog& log(std::uint32_t index) const { return logs_[index]; }
  std::uint32_t container_index(const ContainerId& id);
  // The same for root `name` of `type`.
  std::uint32_t root_index(std::string_view name, ContainerType type);
  // The same for the child that atom (peer# `peer`, `counter`) creates.
  std::uint32_t child_index(std::uint32_t peer, Counter counter, ContainerType type) {
    return record_index(ContainerRecord{peer, counter, type, false});
  }
  std::optional<std::uint32_t> find_container(const ContainerId& id) const;
  ContainerId container_at(std::uint32_t index) const;
  ContainerType container_type(std::uint32_t index) const { return containers_[index].type; }
  std::size_t container_count() const noexcept { return containers_.size(); }
  std::uint32_t key_index(std::string_view key);
  std::optional<std::uint32_t> find_key(std::string_view key) const;
  std::string_view key_at(std::uint32_t index) const { return keys_[index]; }
  // Byte length of `n` values stored from `offset` of peer `peer`.
  std::uint32_t values_bytes(std::uint32_t peer, std::uint32_t offset, std::uint32_t n) const;

  // Reads the stored op at `offset` of peer `peer`, whose first atom is
  // `counter`.
  StoredOp read_op(std::uint32_t peer, std::uint32_t offset, Counter counter) const;
  // The op holding atom `id`, if known.
  std::optional<StoredOp> op_holding(OpId id) const;
  // The value stored at `offset` of peer `peer`; a child container is the
  // one `atom` created.
  Value value_at(std::uint32_t peer, std::uint32_t offset, OpId atom) const;
  // The same op as a Change's op.
  Op to_op(std::uint32_t peer, const StoredOp& op) const;

  std::size_t memory_estimate() const;

private:
  // Oplog::load's stages, one per section of the body.
  friend class BodyLoad;

  static constexpr std::size_t scan_peers = 8;
  static constexpr std::size_t scan_keys = 16;
  struct ContainerRecord {
    std::uint32_t ref = 0;  // roots: index in root_names_; children: peer#
    Counter counter = 0;
    ContainerType type = ContainerType::map;
    bool root = true;
    bool operator==(const ContainerRecord&) const = default;
  };
  // Open addressing over container numbers (slot = number + 1).
  std::uint64_t container_hash(const ContainerRecord& r) const noexcept;
  std::optional<ContainerRecord> record_of(const ContainerId& id) const;
  std::uint32_t find_record(const ContainerRecord& r) const;
  // Numbers `r` when it is new.
  std::uint32_t record_index(const ContainerRecord& r);
  // Room for `at_least` containers at most half full (and twice the slots
  // there were).
  void grow_container_slots(std::size_t at_least = 0);
  // Room for `more` containers, so numbering them neither copies the
  // records nor rehashes.
  void reserve_containers(std::size_t more);

  struct Encoded {
    StoredOp op;
    bool joined = false;
  };
  // Encodes `op` of peer# `peer` at the end of its log; joins it to the
  // log's last op when `may_join` and it continues that insert.
  Encoded encode_op(std::uint32_t peer, const Op& op, bool may_join);
  void note_op(PeerLog& log, Counter counter, std::uint32_t offset);
  // The packed form offered for text insert `op` of `log`, when its
  // history can take it now.
  codec::PackedText* packed_for(const PeerLog& log, const Op& op, const TextInsertOp& insert);
  // peer_index past its first peer.
  std::uint32_t add_peer_index(PeerId peer);
  // Grows peer# `peer`'s buffers once for all of `change` (a snapshot's
  // change holds the whole history), so appending its ops copies nothing.
  void reserve_for(std::uint32_t peer, const Change& change);
  // Compresses the part of `log`'s history that is settled: everything but
  // the newest block, and never the last op. Not while a transaction is
  // open.
  void freeze_settled(PeerLog& log) {
    if (log.text.tail_size() >= freeze_at || log.ops.tail_size() >= freeze_at) freeze_settled_now(log);
  }
  static constexpr std::size_t freeze_at = HistoryBuffer::settle_bytes;
  void freeze_settled_now(PeerLog& log);
  // The version, covered counters and Lamport clock after `change`.
  void note_change(const Change& change);
  const ChangeRecord* record_holding(const PeerLog& log, Counter counter) const;
  // The first op of `rec` that holds an atom at or after `counter`.
  StoredOp first_op_from(std::uint32_t peer, const ChangeRecord& rec, Counter counter) const;
  struct Piece {
    std::uint32_t peer;
    const ChangeRecord* rec;
    Counter from, to;
    Lamport lamport;
  };
  std::vector<std::uint8_t> export_pieces(BlobKind kind, std::vector<Piece>& pieces, bool sort) const;
  std::vector<std::pair<std::uint32_t, const ChangeRecord*>> causal_records() const;

  struct Stage {
    bool open = false;
    bool joins = false;
    std::uint32_t peer = 0;
    std::size_t ops = 0, text = 0, marks = 0;
    std::uint32_t since_mark = 0, last_op = no_index, n_ops = 0, staged = 0;
    // The committed op the transaction extended, as it was.
    std::uint32_t saved_at = no_index;
    std::vector<std::uint8_t> saved;
  } stage_;

  std::vector<PeerLog> logs_;
  std::unordered_map<PeerId, std::uint32_t> peer_numbers_;
  std::vector<ContainerRecord, MappedAllocator<ContainerRecord>> containers_;
  std::vector<std::uint32_t, MappedAllocator<std::uint32_t>> container_slots_;
  std::vector<std::string> root_names_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::uint32_t> key_numbers_;

  VersionVector version_;
  std::uint64_t version_changes_ = 0;
  // Per peer, the largest of its counters another peer's change depends on.
  std::unordered_map<PeerId, Counter> covered_;
  Lamport next_lamport_ = 0;
  std::map<PeerId, std::map<Counter, Change>> pending_;
  std::vector<codec::PackedText>* packed_ = nullptr;
};

// Approximate bytes a change occupies in memory.
std::size_t change_memory(const Change& change);

template <class F>
void Oplog::append(const Change& change, F&& each) {
  note_change(change);
  std::uint32_t p = peer_index(change.peer);
  reserve_for(p, change);
  PeerLog* log = &logs_[p];
  bool joins = !log->changes.empty() && log->changes.back().end() == change.counter &&
               log->changes.back().lamport + static_cast<Lamport>(log->changes.back().atoms) == change.lamport &&
               change.deps.empty() && !change.ops.empty() && !change.unresolved;
  if (!joins) {
    ChangeRecord rec;
    rec.counter = change.counter;
    rec.lamport = change.lamport;
    rec.ops = static_cast<std::uint32_t>(log->ops.size());
    rec.deps = static_cast<std::uint32_t>(log->deps.size());
    rec.n_deps = static_cast<std::uint32_t>(change.deps.size());
    log->deps.insert(log->deps.end(), change.deps.begin(), change.deps.end());
    log->changes.push_back(rec);
  }
  for (std::size_t i = 0; i < change.ops.size(); ++i) {
    const Op& op = change.ops[i];
    Encoded e = encode_op(p, op, joins && i == 0);
    log = &logs_[p];
    ChangeRecord& rec = log->changes.back();
    rec.atoms += op.atoms();
    if (!e.joined) ++rec.n_ops;
    each(p, e.op, change.lamport + static_cast<Lamport>(op.counter - change.counter));
  }
  freeze_settled(logs_[p]);
}

template <class F>
void Oplog::for_each_op(F&& each) const {
  for (auto [p, rec] : causal_records()) {
    std::uint32_t at = rec->ops;
    Counter counter = rec->counter;
    for (std::uint32_t i = 0; i < rec->n_ops; ++i) {
      StoredOp op = read_op(p, at, counter);
      each(p, op, rec->lamport + static_cast<Lamport>(counter - rec->counter));
      at = op.end;
      counter += op.atoms;
    }
  }
}

}  // namespace tessarin::crdt
