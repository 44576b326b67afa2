// One blob body read straight into a history's stored form (Oplog::load),
// a stage per section of the body (FORMAT.md, "Body"): the peer table, the
// container table, each change's header and deps, each of its ops, and the
// end of the body. A stage answers false where the body is bad or needs the
// general path (a change that overlaps what is known or comes before what
// it names); the history is then half-filled and the caller starts it over.
//
// Internal to the crdt library. One object reads one body into one history,
// on the history's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/codec/varint.hpp"
#include "crdt/oplog.hpp"

namespace tessarin::crdt {

class BodyLoad {
public:
  BodyLoad(Oplog& log, std::span<const std::uint8_t> body) : log_(log), r_(body) {}
  BodyLoad(const BodyLoad&) = delete;
  BodyLoad& operator=(const BodyLoad&) = delete;

  // uv(#peers) fixed64(peer)...; checked with the container table.
  void read_peer_table();
  // uv(#containers) container...
  bool read_container_table();
  // uv(#changes) change...
  bool read_changes();
  // Nothing may follow the changes; the settled history is compressed.
  bool finish();

private:
  static constexpr Counter max_counter = std::numeric_limits<Counter>::max();
  static constexpr std::int64_t max_lamport = std::numeric_limits<Lamport>::max();

  // The blob's containers, numbered here when an op first names them. A
  // root's name is a view into the body.
  struct Named {
    ContainerType type = ContainerType::map;
    bool root = true;
    std::string_view name;
    OpId creator;
    std::uint32_t number = no_index;
  };
  // Where one op went in its peer's log.
  struct Stored {
    Counter atoms = 1;
    bool joined = false;  // extended the log's last insert
    std::uint32_t begin = 0;
  };

  // uv(peer#): the peer it numbers; a bad number marks the body bad.
  PeerId peer() {
    std::uint64_t i = r_.uvarint();
    if (!r_.ok() || i >= peers_.size()) {
      bad_ = true;
      return 0;
    }
    return peers_[i];
  }
  // uv(counter), at most 5 bytes and 32 bits.
  Counter counter() {
    std::uint64_t c = r_.uvarint(5);
    if (c > static_cast<std::uint64_t>(max_counter)) bad_ = true;
    return static_cast<Counter>(c);
  }
  // True when `id` is the change's own atom or its Lamport time is below
  // `at`.
  bool later(OpId id, Lamport at) const {
    if (id.peer == peer_ && id.counter >= first_) return true;
    auto l = log_.lamport_of(id);
    return l && *l < at;
  }
  // Known to the history, or made earlier in this change.
  bool known(OpId id) const {
    return log_.version_.contains(id) || (id.peer == peer_ && id.counter >= first_ && id.counter < next_);
  }
  bool origin_ok(const std::optional<OpId>& o) const { return !o || (known(*o) && later(*o, at_)); }

  // One change: its header and deps, a record to hold it, its ops, and
  // what it does to the version and the clocks.
  bool read_change();
  // uv(peer#) uv(counter) sv(lamport - counter) uv(#deps) (uv(peer#)
  // uv(counter))... uv(#ops); the number of ops, none when refused.
  std::optional<std::size_t> read_change_header();
  // Joins the change to its peer's last one when it continues it, else
  // opens a record for it.
  void open_change_record();
  void close_change();

  // op = byte(kind) uv(container#) args; the `i`th of its change.
  bool read_op(std::size_t i);
  bool read_origin(std::optional<OpId>& o);
  bool read_map_op(std::uint8_t kind, std::uint32_t container, Stored& out);
  bool read_list_insert(std::uint32_t container, bool may_join, Stored& out);
  bool read_text_insert(std::uint32_t container, bool may_join, Stored& out);
  bool read_delete(std::uint32_t container, Stored& out);
  bool read_move_or_set(std::uint8_t kind, std::uint32_t container, Stored& out);

  Oplog& log_;
  codec::Reader r_;
  bool bad_ = false;
  std::vector<PeerId> peers_;
  std::vector<Named> containers_;
  // Reused from change to change and op to op.
  std::vector<OpId> deps_;
  std::vector<std::uint32_t> span_peers_;
  std::vector<IdSpan> spans_;

  // The change being read: its peer, first counter, Lamport time, peer#,
  // and whether it joins the peer's last change.
  PeerId peer_ = 0;
  Counter first_ = 0;
  Lamport lamport_ = 0;
  std::uint32_t log_peer_ = 0;
  bool joins_ = false;
  // The op being read: its first atom and that atom's Lamport time; next_
  // is where the next op starts.
  Counter next_ = 0;
  OpId self_;
  Lamport at_ = 0;
};

}  // namespace tessarin::crdt
