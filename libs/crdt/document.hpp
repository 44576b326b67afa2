// A CRDT document: maps, lists, movable lists and text that several peers
// edit at once and that converge once they have seen the same operations.
//
// Editing: every edit joins the document's open transaction and is visible
// to reads at once; `commit` publishes the transaction as one change (to the
// history, the local-update subscribers and the change subscribers);
// `rollback` drops it. An edit that fails changes nothing. Importing,
// exporting and changing the peer id commit the open transaction first (a
// transaction's Lamport times must exceed everything it has seen), so a
// caller that builds one entry from several edits holds its own lock across
// the edits and the commit or rollback, keeping imports from splitting it.
//
// Loading: the containers' state is built from the history by the first
// read or edit; imports before that only extend the history, so loading a
// snapshot costs its decoding, and a document that is only merged and
// exported again never builds it.
//
// Concurrency: every method takes the document's internal lock, so any
// thread may call any method. Subscribers are called after the lock is
// released, in commit order, on the thread that committed or imported (or
// on another thread that is already delivering); they may call back into the
// document, including edits and commits, whose notices are delivered after
// the current one. A subscriber must not block waiting for another thread
// that is editing this document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "crdt/change.hpp"
#include "crdt/codec/blob.hpp"
#include "crdt/types.hpp"
#include "crdt/value.hpp"
#include "crdt/version_vector.hpp"

namespace tessarin::crdt {

// One committed or imported change as the change subscribers see it.
struct DocEvent {
  std::string origin;  // the commit's or the import's origin tag
  bool local = false;
  std::vector<ContainerId> containers;  // the containers it changed, sorted
};

// One step of a path through nested containers: a map key or a list index.
using PathStep = std::variant<std::string_view, std::size_t>;

// What changed since a mark of `Document::change_mark`: the containers,
// sorted (none when the document no longer knows that far back: then
// everything may have changed), and the mark to ask with next time.
struct ContainerChanges {
  std::uint64_t mark = 0;
  std::optional<std::vector<ContainerId>> containers;
};

struct ImportStatus {
  // The atoms the import added to the document (including earlier pending
  // ones it released), joined per peer where consecutive.
  std::vector<IdSpan> applied;
  // The atoms of the blob that are held back because their causal history
  // is missing; they apply once an import brings it.
  std::vector<IdSpan> pending;
};

// Keeps a subscription alive; dropping it (or calling reset) ends it. Once
// reset returns the callback is not running on another thread and is never
// called again (reset from inside the callback itself returns at once), so
// it must not be reset while holding a lock that the callback takes. May
// outlive the document.
class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

private:
  std::function<void()> cancel_;
};

class Document {
public:
  using EventCallback = std::function<void(const DocEvent&)>;
  using LocalUpdateCallback = std::function<void(std::span<const std::uint8_t>)>;

  explicit Document(PeerId peer);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A document holding `snapshot` and then `updates`, in order. Updates
  // whose history is missing stay pending, as with import.
  static Result<std::unique_ptr<Document>> from_blobs(PeerId peer, std::span<const std::uint8_t> snapshot,
                                                      std::span<const std::span<const std::uint8_t>> updates);

  PeerId peer_id() const;
  void set_peer_id(PeerId peer);

  // Root containers exist in every document; children are created by
  // map_set_container and list_insert_container.
  static ContainerId root(std::string_view name, ContainerType type) { return ContainerId::root_of(name, type); }

  // Maps. Values must not hold container ids.
  Result<void> map_set(const ContainerId& map, std::string_view key, Value value);
  Result<ContainerId> map_set_container(const ContainerId& map, std::string_view key, ContainerType type);
  Result<void> map_delete(const ContainerId& map, std::string_view key);

  // Lists and movable lists; positions count visible elements.
  Result<void> list_insert(const ContainerId& list, std::size_t pos, Value value);
  Result<void> list_insert_many(const ContainerId& list, std::size_t pos, std::vector<Value> values);
  Result<ContainerId> list_insert_container(const ContainerId& list, std::size_t pos, ContainerType type);
  Result<void> list_delete(const ContainerId& list, std::size_t pos, std::size_t len);
  // Movable lists only: after the move the element is at index `to`.
  Result<void> list_move(const ContainerId& list, std::size_t from, std::size_t to);
  // Movable lists only: replaces the value of the element at `pos` in place
  // (it keeps its identity, so a concurrent move or delete still finds it);
  // of concurrent sets the later by (Lamport, peer) wins.
  Result<void> list_set(const ContainerId& list, std::size_t pos, Value value);

  // Text; positions and lengths in Unicode code points.
  Result<void> text_insert(const ContainerId& text, std::size_t pos, std::string_view utf8);
  // Inserts at the text's end: what text_insert at length() does, in one
  // call (a streamed reply's every tick).
  Result<void> text_append(const ContainerId& text, std::string_view utf8);
  Result<void> text_delete(const ContainerId& text, std::size_t pos, std::size_t len);

  // Publishes the open transaction (nothing when it is empty). `origin` is
  // handed to the change subscribers.
  void commit(std::string_view origin = {});
  // Takes the update blob a commit would hand the local-update subscribers,
  // before anything of it is published (to store it first, say).
  using UpdateKeeper = std::function<Result<void>(std::span<const std::uint8_t> update)>;
  // Commits the open transaction only once `keep` has taken its update: the
  // subscribers then get those very bytes. When `keep` fails, the
  // transaction is dropped as by rollback and its error returned, so the
  // change never happened. `keep` runs under the document's lock (every
  // other call waits for it) and must not call this document. Nothing open:
  // `keep` is not asked.
  Result<void> commit_kept(const UpdateKeeper& keep, std::string_view origin = {});
  // Drops the open transaction's edits.
  void rollback();
  // Waits until every notice of a change made before the call has reached
  // the subscribers, also when another thread delivers them. Not from a
  // subscriber of this document.
  void wait_delivered();

  // Reads, open transaction included. Nested containers appear as their
  // ContainerId in shallow reads and as their content in deep ones.

  // The container reached from `from` through `steps`, each a key of a map
  // or an index of a list holding the next container; one lock for the
  // whole walk.
  Result<ContainerId> resolve(const ContainerId& from, std::span<const PathStep> steps) const;
  Result<Value> get(const ContainerId& map, std::string_view key) const;
  Result<Value> get_at(const ContainerId& list, std::size_t pos) const;
  Result<std::size_t> length(const ContainerId& container) const;
  // The ids of a list's visible elements in order (a child container's id
  // is its element's), joined into spans. Reads no value: cheap however old
  // the elements are.
  Result<std::vector<IdSpan>> element_ids(const ContainerId& list) const;
  // Which write a map key holds (see KeyStamp), likewise without reading
  // the value; none when the key was never written.
  Result<std::optional<KeyStamp>> key_stamp(const ContainerId& map, std::string_view key) const;
  Result<std::string> text(const ContainerId& text) const;
  // Maps as ValueMap (sorted by key, deleted keys left out), lists as
  // ValueList, text as a string.
  Result<Value> deep_value(const ContainerId& container) const;
  // Every root container that has content, by name.
  Value deep_value() const;

  // Committed history.
  VersionVector version() const;
  // Grows with every change the history takes in, committed here or
  // imported; while it stands still (and no edit is open) the containers and
  // their content stay as they were.
  std::uint64_t history_changes() const;
  // A reader that keeps what it read takes a mark before reading; later,
  // changes_since(mark) names every container whose content may differ
  // from what it read: edits (open, committed or rolled back) and imports.
  std::uint64_t change_mark() const;
  ContainerChanges changes_since(std::uint64_t mark) const;
  // The ids at the tips of the history (no known change depends on them),
  // sorted by peer: one id when all edits are ordered, several when some are
  // concurrent.
  std::vector<OpId> frontier() const;
  // The version vector a frontier of this document's history stands for, so
  // frontiers compare as version vectors do.
  Result<VersionVector> version_of(std::span<const OpId> frontier) const;
  std::vector<std::uint8_t> export_snapshot();
  std::vector<std::uint8_t> export_since(const VersionVector& since);
  // `peer`'s atoms [from, to).
  std::vector<std::uint8_t> export_range(PeerId peer, Counter from, Counter to);
  Result<ImportStatus> import(std::span<const std::uint8_t> blob, std::string_view origin = {});
  // The same for a blob decoded already (codec::BlobStream read it as it
  // arrived).
  Result<ImportStatus> import_decoded(codec::DecodedBlob blob, std::string_view origin = {});
  // Everything held back for missing history.
  std::vector<IdSpan> pending() const;

  Subscription subscribe(EventCallback callback);
  // Called with each local commit's update blob.
  Subscription subscribe_local_update(LocalUpdateCallback callback);

  // Bytes the document occupies: history, state and pending operations.
  std::size_t memory_estimate() const;

private:
  struct Core;
  struct Registry;

  void commit_locked(std::string_view origin);
  // The open transaction as the change its commit makes, its ops moved out
  // (the transaction keeps its other fields), and that change's update blob.
  Change staged_change();
  std::vector<std::uint8_t> update_of(const Change& change) const;
  // Commits the change staged_change took, with its update.
  void publish_staged(Change change, std::vector<std::uint8_t> update, std::string_view origin);
  void drop_staged_locked();
  void deliver();

  mutable std::mutex mu_;
  std::unique_ptr<Core> core_;  // guarded by mu_
  std::shared_ptr<Registry> registry_;
};

}  // namespace tessarin::crdt
