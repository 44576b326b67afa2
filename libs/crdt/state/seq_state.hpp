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
// Runs hold no content: a text run points into its peer's text arena and a
// list run at its values in its peer's stored ops (both in the history), so
// nothing is kept twice. Peers are the history's peer numbers. Runs live in
// chunks with per-chunk visible counts (the first chunk inside the state)
// and, once a container outgrows one chunk, an index from ids to chunks, so
// positions and ids are found without walking every run.
//
// A chat holds tens of thousands of these, so a state keeps no pointer to
// its history: the calls that read it take the history (the document's
// oplog) as an argument.
//
// Owned by its document; one task at a time. Not movable: the index points
// at its first chunk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "crdt/state/counter_index.hpp"
#include "crdt/types.hpp"
#include "crdt/value.hpp"

namespace tessarin::crdt {

class Oplog;


class SeqState {
public:
  explicit SeqState(ContainerType type) : type_(type) {}
  SeqState(const SeqState&) = delete;
  SeqState& operator=(const SeqState&) = delete;

  ContainerType type() const noexcept { return type_; }
  // Visible elements (characters for text).
  std::size_t length() const noexcept { return visible_; }

  // Integration of operations, local or remote; `peer` is a peer number.
  // Unknown origins put the new atoms at the start, the same on every
  // replica. Text lies at [text, text + bytes) of the peer's text arena,
  // values from `values` of its stored ops.
  void insert_text(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport, std::optional<OpId> origin,
                   std::uint32_t text, std::uint32_t bytes, std::uint32_t chars);
  void insert_values(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport, std::optional<OpId> origin,
                     std::uint32_t values, std::uint32_t n);
  void remove(const Oplog& log, const IdSpan& span);
  void move(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport, OpId element,
            std::optional<OpId> origin);
  // Movable lists: the value of `element` (stored at `value` of peer
  // `peer`), unless a later write set it.
  void set(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport, OpId element, std::uint32_t value);

  // For local edits. `pos` must be at most length().
  // The atom left of visible position `pos` (empty at the start).
  std::optional<OpId> origin_at(const Oplog& log, std::size_t pos) const;
  // Ids of the visible atoms [pos, pos + len) (in a movable list, the ids of
  // their elements), joined into spans.
  std::vector<IdSpan> ids_in(const Oplog& log, std::size_t pos, std::size_t len) const;
  // The element id at visible position `pos` (movable lists).
  OpId element_at(const Oplog& log, std::size_t pos) const;
  // The id of the slot at visible position `pos`.
  OpId slot_at(const Oplog& log, std::size_t pos) const;

  // Reads.
  std::string text(const Oplog& log) const;
  // Visible values in order (for lists, nested containers as ContainerId).
  std::vector<Value> values(const Oplog& log) const;
  std::optional<Value> value_at(const Oplog& log, std::size_t pos) const;

  // Heap bytes held beyond the object itself.
  std::size_t memory_estimate() const noexcept;

private:
  struct Run {
    std::uint32_t peer = 0;
    Counter counter = 0;
    Lamport lamport = 0;
    std::uint32_t len : 31 = 0;
    std::uint32_t visible : 1 = 1;
    // Text: offset and length in the peer's text arena. Lists: offset and
    // length of the values in the peer's stored ops. Movable lists: the
    // element this slot shows (counter, peer number).
    std::uint32_t content = 0;
    std::uint32_t bytes = 0;
    bool holds(std::uint32_t p, Counter c) const noexcept {
      return p == peer && c >= counter && c < counter + static_cast<Counter>(len);
    }
  };
  struct Element {
    OpId slot;
    Lamport lamport = 0;
    bool deleted = false;
    // The write that set the value (the insert or the latest set), and
    // where its value is stored.
    Lamport value_lamport = 0;
    PeerId value_peer = 0;
    std::uint32_t value_log = 0;
    std::uint32_t value = 0;
  };
  static_assert(std::is_trivially_copyable_v<Run>);
  // The runs of one chunk, in order. Most containers of a chat hold a
  // single run, which is kept in place instead of in an array of its own;
  // the array's address is kept unaligned beside it, so the list takes 28
  // bytes. A chunk never holds more runs than 16 bits count.
  class RunList {
  public:
    RunList() = default;
    RunList(const RunList&) = delete;
    RunList& operator=(const RunList&) = delete;
    ~RunList() {
      if (capacity_ > 1) ::operator delete(heap());
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    Run* data() noexcept { return capacity_ > 1 ? heap() : &one_; }
    const Run* data() const noexcept { return capacity_ > 1 ? heap() : &one_; }
    Run* begin() noexcept { return data(); }
    Run* end() noexcept { return data() + size_; }
    const Run* begin() const noexcept { return data(); }
    const Run* end() const noexcept { return data() + size_; }
    Run& operator[](std::size_t i) noexcept { return data()[i]; }
    const Run& operator[](std::size_t i) const noexcept { return data()[i]; }

    // Room for `n` runs exactly.
    void reserve(std::size_t n) {
      if (n > capacity_) relocate(n);
    }
    void insert(std::size_t at, const Run& run);
    // Keeps the first `n` runs.
    void truncate(std::size_t n) noexcept { size_ = static_cast<std::uint16_t>(std::min<std::size_t>(n, size_)); }
    void assign(const Run* first, const Run* last);
    void shrink_to_fit() {
      if (size_ < capacity_) relocate(size_);
    }

  private:
    Run* heap() const noexcept {
      Run* p;
      std::memcpy(&p, many_, sizeof p);
      return p;
    }
    // Moves the runs to room for max(n, 1), in place when that is one.
    void relocate(std::size_t n);

    union {
      Run one_ = Run{};
      unsigned char many_[sizeof(Run*)];
    };
    std::uint16_t size_ = 0;
    std::uint16_t capacity_ = 1;  // 1: the run in place
  };
  // Runs are kept in chunks of a bounded number, each knowing how many
  // visible atoms it holds, so finding a position skips whole chunks and an
  // insert moves at most one chunk's runs.
  struct Chunk {
    RunList runs;
    std::uint32_t visible = 0;
  };
  // The chunks after the first also know their index among the chunks (the
  // first's is 0).
  struct MoreChunk : Chunk {
    std::uint32_t pos = 0;
  };
  // A place between runs: before runs[index] of `chunk` (index may equal the
  // chunk's size at the very end).
  struct At {
    Chunk* chunk = nullptr;
    std::size_t index = 0;
    explicit operator bool() const noexcept { return chunk != nullptr; }
  };
  static constexpr std::size_t chunk_runs = 64;  // a chunk splits past twice this

  // Per peer number, the first counter of every run and the chunk holding
  // it; built once the container outgrows one chunk (one chunk is searched
  // directly).
  using Index = CounterIndex<Chunk>;
  // What only large sequences and movable lists need, apart so that a short
  // text costs little.
  struct Extras {
    std::vector<std::unique_ptr<MoreChunk>> more;  // chunks after the first
    std::unique_ptr<Index> index;
    std::unordered_map<OpId, Element, OpIdHash> elements;  // movable lists
  };
  Extras& extras() {
    if (!x_) x_ = std::make_unique<Extras>();
    return *x_;
  }
  Index* index() const { return x_ ? x_->index.get() : nullptr; }
  std::unordered_map<OpId, Element, OpIdHash>* elements() const { return x_ ? &x_->elements : nullptr; }
  Chunk* chunk(std::size_t i) const { return i == 0 ? &head_ : x_->more[i - 1].get(); }
  std::size_t pos_of(const Chunk* c) const noexcept {
    return c == &head_ ? 0 : static_cast<const MoreChunk*>(c)->pos;
  }
  std::size_t chunk_count() const noexcept { return 1 + (x_ ? x_->more.size() : 0); }
  Run& run_at(At at) const { return at.chunk->runs[at.index]; }
  bool holds_run(At at) const { return at.chunk && at.index < at.chunk->runs.size(); }
  At next(At at) const;
  At previous(At at) const;
  // The run holding atom `counter` of peer number `peer`, or empty.
  At find(std::uint32_t peer, Counter counter) const;
  At find(const Oplog& log, OpId id) const;
  // Splits the run at `at` so that its first `offset` atoms stay and the
  // rest become a run of their own right after it.
  void split(const Oplog& log, At at, std::uint32_t offset);
  // Places `run` after `origin`; joins it to the run before when it
  // continues it.
  void integrate(const Oplog& log, Run run, std::optional<OpId> origin);
  void insert_run(At at, const Run& run);
  void split_chunk(Chunk* chunk);
  void index_run(const Run& run, Chunk* chunk);
  // The run holding visible position `pos` (pos < length()) and the offset
  // in it.
  std::pair<At, std::uint32_t> locate(std::size_t pos) const;
  void set_visible(At at, bool visible);
  OpId id_of(const Oplog& log, const Run& r, std::uint32_t offset) const;
  OpId element_of(const Oplog& log, const Run& r) const;
  Value value_of(const Oplog& log, const Run& r, std::uint32_t offset) const;

  ContainerType type_;
  std::uint32_t visible_ = 0;
  mutable Chunk head_;
  std::unique_ptr<Extras> x_;
  static_assert(sizeof(RunList) == sizeof(Run) + 4);
};

}  // namespace tessarin::crdt
