// The state of one sequence container (list, movable list or text): runs of
// consecutive atoms in document order, tombstones included.
//
// Order is that of a replicated growable array: an atom sits right after its
// origin (the atom left of it when it was inserted); atoms sharing an origin
// are ordered by descending (Lamport, peer), each followed by its own
// descendants. A run holds atoms of one peer with consecutive counters and
// Lamport times, each the origin of the next, so text typed or streamed by
// one peer stays one run however many commits it took.
//
// In a movable list an atom is a slot: inserting an element creates its
// first slot, moving it creates a new slot, and the element shows in the slot
// of its latest move by (Lamport, peer); all other slots are hidden.
//
// Runs live in chunks with per-chunk visible counts and, once a container
// outgrows one chunk, an index from ids to chunks, so positions and ids are
// found without walking every run.
//
// Owned by its document; one task at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/types.hpp"
#include "crdt/value.hpp"

namespace tessarin::crdt {

struct OpIdHash {
  std::size_t operator()(OpId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.peer * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(id.counter));
  }
};

class SeqState {
public:
  explicit SeqState(ContainerType type) : type_(type) {}

  ContainerType type() const noexcept { return type_; }
  // Visible elements (characters for text).
  std::size_t length() const noexcept { return visible_; }

  // Integration of operations, local or remote. Unknown origins put the new
  // atoms at the start, the same on every replica.
  void insert_text(OpId id, Lamport lamport, std::optional<OpId> origin, std::string_view text, std::uint32_t chars);
  void insert_values(OpId id, Lamport lamport, std::optional<OpId> origin, std::span<const Value> values);
  void remove(const IdSpan& span);
  void move(OpId id, Lamport lamport, OpId element, std::optional<OpId> origin);
  // Movable lists: the value of `element`, unless a later write set it.
  void set(OpId id, Lamport lamport, OpId element, const Value& value);

  // For local edits. `pos` must be at most length().
  // The atom left of visible position `pos` (empty at the start).
  std::optional<OpId> origin_at(std::size_t pos) const;
  // Ids of the visible atoms [pos, pos + len) (in a movable list, the ids of
  // their elements), joined into spans.
  std::vector<IdSpan> ids_in(std::size_t pos, std::size_t len) const;
  // The element id at visible position `pos` (movable lists).
  OpId element_at(std::size_t pos) const;
  // The id of the slot at visible position `pos`.
  OpId slot_at(std::size_t pos) const;

  // Reads.
  std::string text() const;
  // Visible values in order (for lists, nested containers as ContainerId).
  std::vector<Value> values() const;
  const Value* value_at(std::size_t pos) const;

  // Heap bytes held beyond the object itself.
  std::size_t memory_estimate() const noexcept;

private:
  struct Run {
    OpId id;
    Lamport lamport = 0;
    std::uint32_t len = 0;
    std::optional<OpId> origin;
    OpId element;               // movable lists: the element this slot shows
    std::uint32_t content = 0;  // text: byte offset in text_; lists: index in values_
    std::uint32_t bytes = 0;    // text: byte length
    bool visible = true;
  };
  struct Element {
    OpId slot;
    Lamport lamport = 0;
    std::uint32_t value = 0;
    bool deleted = false;
    // The write that set the value (the insert or the latest set).
    Lamport value_lamport = 0;
    PeerId value_peer = 0;
  };
  // Runs are kept in chunks of a bounded number, each knowing how many
  // visible atoms it holds, so finding a position skips whole chunks and an
  // insert moves at most one chunk's runs.
  struct Chunk {
    std::vector<Run> runs;
    std::size_t visible = 0;
    std::size_t pos = 0;  // index in chunks_
  };
  // A place between runs: before runs[index] of `chunk` (index may equal the
  // chunk's size at the very end). Empty when the container has no runs.
  struct At {
    Chunk* chunk = nullptr;
    std::size_t index = 0;
    explicit operator bool() const noexcept { return chunk != nullptr; }
  };
  static constexpr std::size_t kChunkRuns = 64;  // a chunk splits past twice this

  Run& run_at(At at) const { return at.chunk->runs[at.index]; }
  bool holds_run(At at) const { return at.chunk && at.index < at.chunk->runs.size(); }
  At next(At at) const;
  At previous(At at) const;
  // The run holding `id`, or empty.
  At find(OpId id) const;
  // Splits the run at `at` so that its first `offset` atoms stay and the
  // rest become a run of their own right after it.
  void split(At at, std::uint32_t offset);
  // Places `run` after its origin; joins it to the run before when it
  // continues it.
  void integrate(Run run);
  void insert_run(At at, const Run& run);
  void split_chunk(Chunk* chunk);
  void index_run(const Run& run, Chunk* chunk);
  // The run holding visible position `pos` (pos < length()) and the offset
  // in it.
  std::pair<At, std::uint32_t> locate(std::size_t pos) const;
  void set_visible(At at, bool visible);

  ContainerType type_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  // Per peer, the first counter of every run and the chunk holding it; built
  // once the container outgrows one chunk (one chunk is searched directly).
  using Index = std::unordered_map<PeerId, std::map<Counter, Chunk*>>;
  std::unique_ptr<Index> index_;
  std::string text_;
  std::vector<Value> values_;
  std::unordered_map<OpId, Element, OpIdHash> elements_;
  std::size_t visible_ = 0;
};

}  // namespace tessarin::crdt
