// `ChatDoc`: one chat stored as a CRDT document, with the root containers
// "meta" (map: identity and session bookkeeping), "messages" (list of message
// maps, each with a nested "parts" list), "commands" (list of command maps)
// and "queue" (movable list of queued-message maps). Every change is one
// commit, which leaves the engine as one CRDT update.
//
// Concurrency: shared by `std::shared_ptr` among the tasks that use the
// chat; any thread may call any method. Beside the document the handle holds
// one non-re-entrant lock (`lock()`). Every writing operation here holds it
// from its first edit to its commit (or rollback), so a failing operation
// can drop exactly its own edits and an import cannot split an entry; code
// that edits `document()` directly or imports into it must hold it as well.
// Readers take no lock. Commits deliver the document's subscribers on the
// committing thread while the lock is still held: a subscriber must not call
// a writing operation of the same ChatDoc.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "crdt/document.hpp"
#include "doc/records/message_entry.hpp"
#include "doc/records/message_part.hpp"
#include "doc/records/meta_records.hpp"
#include "doc/records/queued_message.hpp"
#include "doc/records/session_command.hpp"
#include "doc/records/turn_message.hpp"

namespace tessarin::rt {
class Clock;
}

namespace tessarin::doc {

class ChatDoc;

// The handle of a message being produced: where it is, when it began and
// the parts as last written, so that each write changes only what differs.
// Owned by one turn at a time.
struct StreamingMessage {
  std::vector<MessagePart> written_parts;
  std::shared_ptr<ChatDoc> doc;
  std::size_t index = 0;
  std::int64_t created_at = 0;
  std::int64_t started_at = 0;
  // The message's own map, found once. A message another device appended
  // concurrently can merge in ahead of this one and shift its position;
  // the map's id does not move.
  std::optional<crdt::ContainerId> message_map;
  // Names the last write through the handle (0: none yet), unique across
  // handles, so a TurnMessage can tell whether that write was of its parts.
  std::uint64_t write_serial = 0;
  // The text container the last write grew, and the document's
  // history_changes() after that write: while the count stands still the
  // next tick needs no walk to find it.
  struct GrownText {
    std::size_t part = 0;
    bool reasoning = false;
    crdt::ContainerId text;
    std::optional<std::uint64_t> at;
  };
  std::optional<GrownText> grown_text;
};

// A tool payload taken out of a part by the rebuild, for the caller to store.
struct ToolBlob {
  std::string part_id;
  std::optional<std::string> output;
  std::optional<ToolDiff> diff;
};

struct RebuiltChatDoc;

// What one call of the part writer changed in a handle's written parts, so a
// failed call can undo it without copying every part first.
struct WrittenPartsUndo {
  struct Grown {
    std::size_t index;
    std::size_t size;
    std::string id;
  };
  std::size_t size = 0;  // written parts before the call
  std::vector<Grown> grown;
  std::vector<std::pair<std::size_t, MessagePart>> replaced;
  bool wrote = false;
  void apply(std::vector<MessagePart>& written) const;
};

class ChatDoc : public std::enable_shared_from_this<ChatDoc> {
public:
  using Guard = std::unique_lock<std::mutex>;

  // An empty document with a fresh random peer id.
  ChatDoc();
  explicit ChatDoc(std::unique_ptr<crdt::Document> document);
  ChatDoc(const ChatDoc&) = delete;
  ChatDoc& operator=(const ChatDoc&) = delete;

  // A new document for a chat holding "chatId" and "schemaVersion" 1, committed.
  static Result<std::shared_ptr<ChatDoc>> init_meta(std::string_view chat_id);
  // A document holding a stored or received snapshot.
  static Result<std::shared_ptr<ChatDoc>> load(std::span<const std::uint8_t> snapshot);

  crdt::Document& document() { return *doc_; }
  const crdt::Document& document() const { return *doc_; }
  // The handle's lock; see the header comment. Within a keep scope of this
  // thread it is taken once every earlier change has reached the
  // document's subscribers (see keep_changes).
  Guard lock();

  // ---- a caller's changes, kept before they are made ----
  // Takes the update a change's commit would publish, to store it first.
  using ChangeKeeper = crdt::Document::UpdateKeeper;
  // While the scope lives, every writing operation this thread makes here
  // commits only once `keeper` took its update; an update it refuses leaves
  // nothing of its operation behind, which fails with the keeper's error.
  // So a caller whose change cannot be stored is refused before anyone can
  // see the change. Each such operation first waits until the document has
  // handed every earlier change to its subscribers, so that the keeper gets
  // a change only after everything it builds on was handed on. The keeper
  // runs under the document's locks and must not call the document. One
  // scope per document at a time; the thread that made it ends it.
  class KeptChanges {
  public:
    KeptChanges(KeptChanges&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
    KeptChanges(const KeptChanges&) = delete;
    KeptChanges& operator=(const KeptChanges&) = delete;
    KeptChanges& operator=(KeptChanges&&) = delete;
    ~KeptChanges();

  private:
    friend class ChatDoc;
    explicit KeptChanges(ChatDoc* doc) : doc_(doc) {}
    ChatDoc* doc_;
  };
  [[nodiscard]] KeptChanges keep_changes(ChangeKeeper keeper);

  // ---- meta ----
  std::optional<std::string> meta_chat_id() const;
  Result<std::vector<std::uint8_t>> export_snapshot();
  std::optional<std::string> fork_history_session() const;
  Result<void> set_fork_history_session(std::string_view session_id);
  bool provider_switched() const;
  Result<void> set_provider_switched();
  // Empty when the stored text is absent or unreadable.
  ProviderSessions provider_sessions() const;
  Result<void> set_provider_session(std::string_view provider, const ProviderSessionMark& mark);
  std::optional<ContextUsage> read_context_usage() const;
  // A window of 0 never replaces a stored one; writes only on a change.
  Result<void> write_context_usage(std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> window);

  // ---- messages ----
  Result<void> append_message(const SessionMessageEntry& entry);
  // Appends every entry in order (each its own commit), all under one hold
  // of the lock, but only while the transcript reads empty: false, and
  // nothing appended, once it holds a message. A failure keeps the entries
  // appended before it.
  Result<bool> append_messages_if_empty(std::span<const SessionMessageEntry> entries);
  // Inserts the marker of a change of agent provider `before_trailing`
  // messages before the end of the list (at the top when the list is
  // shorter) and sets meta "providerSwitched", in one commit.
  Result<void> insert_switch_marker(std::size_t before_trailing, const SessionMessageEntry& marker);
  Result<StreamingMessage> begin_message(std::string_view id, std::string_view device_id, std::int64_t created_at);
  StreamingMessage reopen_message(std::size_t index, std::vector<MessagePart> written_parts);
  // Writes the final parts, the status and the duration, measured to the
  // clock's wall time.
  Result<void> finish_message(StreamingMessage handle, const std::vector<MessagePart>& parts, MessageStatus status,
                              const rt::Clock& clock);
  // The same with the clock reading given (milliseconds since the epoch).
  Result<void> finish_message_at(StreamingMessage handle, const std::vector<MessagePart>& parts, MessageStatus status,
                                 std::int64_t now_ms);
  // The transcript in document order; damaged entries are salvaged or
  // skipped with a warning.
  Result<std::vector<SessionMessageEntry>> read_messages() const;
  // The messages' ids in transcript order, and the last one, read without
  // reading the messages themselves (a long chat's turn asks often). While
  // no message comes, goes or changes its id, the same shared list.
  using MessageIds = std::shared_ptr<const std::vector<std::string>>;
  MessageIds message_ids() const;
  std::optional<std::string> last_message_id() const;
  // Whether one of the last `count` messages has this id: the cheap look
  // for a message written moments ago, before a walk of the whole list.
  bool among_last_messages(std::string_view id, std::size_t count) const;
  Result<bool> mark_part_resolved(std::string_view part_id);
  Result<bool> set_tool_subagent(std::string_view part_id, const std::optional<std::string>& subagent_ref,
                                 const std::optional<std::string>& subagent_status);
  Result<bool> append_error_part(std::string_view message_id, std::string_view part_id, std::string_view message);

  // ---- commands ----
  Result<void> append_command(const SessionCommandEntry& entry);
  Result<std::vector<SessionCommandEntry>> read_commands() const;
  // The entries read_commands would give whose status is pending, in list
  // order. A long chat holds mostly settled commands and the hosting device
  // looks at the pending ones after every change, so a command whose
  // "status" write is the one an earlier read saw is not read again (old
  // entries live in compressed history); see pending_entry_reads.
  Result<std::vector<SessionCommandEntry>> read_pending_commands() const;
  // Whether a command's status is pending, told by the same walk without
  // reading any entry's content: the question every change asks. (An entry
  // too malformed to read counts here, though read_pending_commands skips it.)
  bool has_pending_commands() const;
  // How many times the pending reads and the settling by id of this handle
  // read a command entry (its element, its status or id, its content) from
  // the document.
  std::size_t command_entry_reads() const { return command_entry_reads_.load(std::memory_order_relaxed); }
  // Settles the first command map whose "id" is `id`: its "status", and its
  // "resolution" when one is given. Fails with "command <id> not found".
  // Like the pending read, an id already read is not read again.
  Result<void> set_command_outcome(std::string_view id, CommandStatus status,
                                   const std::optional<std::string>& resolution);
  // Deletes the command maps with these ids (a send that could not be kept
  // is taken back with them). Whether any was there.
  Result<bool> remove_commands(const std::vector<std::string>& ids);

  // ---- queue ----
  std::vector<QueuedMessageEntry> read_queue() const;
  // The position of the first entry with this id, compared byte for byte.
  std::optional<std::size_t> queue_index_of(std::string_view id) const;
  static std::optional<QueuedMessageEntry> read_queued_entry(const json::Value& value);
  Result<void> append_queued_message(const QueuedMessageEntry& entry);
  Result<void> insert_queued_message(std::size_t position, const QueuedMessageEntry& entry);
  Result<std::optional<QueuedMessageEntry>> take_queued_message(std::string_view id);
  // The caller holds the lock (`held` is its guard).
  Result<bool> remove_queued_message(const Guard& held, std::string_view id);
  Result<bool> set_delivery_gate(std::string_view id, const QueueDeliveryGate& gate);
  Result<bool> finish_queued_edit(std::string_view id, const std::optional<std::string>& text,
                                  const std::optional<std::vector<std::string>>& attachments, std::int64_t edited_at);
  // A blank text deletes the entry; the same text changes nothing; any
  // other sets "text" and "editedAt". The gate is not consulted. Whether
  // the queue changed.
  Result<bool> update_queued_text(std::string_view id, std::string_view text, std::int64_t edited_at);
  // Moves the entry to `to_index`, or to the end when that lies past it.
  // Whether it moved.
  Result<bool> move_queued_message(std::string_view id, std::size_t to_index);
  // Brings the queue back to `before`, as read before a change that could
  // not be kept: entries it lacks leave, entries it holds return (at their
  // place, with their fields); unreadable entries stay. One commit, only
  // when anything differs. Whether the queue changed.
  Result<bool> restore_queue(const std::vector<QueuedMessageEntry>& before);
  // Hands an ungated entry over to the commands `commands_for` builds from
  // it: they are appended and the entry leaves the queue in one commit, so
  // the message is never out of both lists. None when the entry is gone,
  // gated or unreadable (then nothing is written).
  Result<std::optional<QueuedMessageEntry>> take_queued_into_commands(
      std::string_view id, const std::function<std::vector<SessionCommandEntry>(const QueuedMessageEntry&)>& commands_for);
  // Hands an ungated entry over to the transcript as the message
  // `message_for` builds from it (a send that failed before any agent saw
  // it), in one commit. None when the entry is gone, gated or unreadable.
  Result<std::optional<QueuedMessageEntry>> take_queued_into_transcript(
      std::string_view id, const std::function<SessionMessageEntry(const QueuedMessageEntry&)>& message_for);

  // ---- rebuild ----
  // A fresh document at parts epoch 2 built from this one's content, with
  // tool payloads taken out as blobs. This document is only read.
  Result<RebuiltChatDoc> rebuild_at_parts_epoch() const;

private:
  friend Result<void> write_message_parts(StreamingMessage& handle, const std::vector<MessagePart>& parts);
  friend Result<void> write_message_parts(StreamingMessage& handle, TurnMessage& turn);

  // One call of the part writer, under the lock.
  static Result<void> write_parts(StreamingMessage& handle, const std::vector<MessagePart>& parts, bool grown_only);
  // `grown_only`: the handle's written parts are `parts` as they were but for
  // the last one's text, which may have grown at its end.
  Result<void> write_parts_locked(StreamingMessage& handle, const std::vector<MessagePart>& parts, bool grown_only,
                                  WrittenPartsUndo& undo);
  Result<void> append_message_locked(const SessionMessageEntry& entry);
  Result<void> insert_message_locked(std::size_t position, const SessionMessageEntry& entry);
  // The streaming message's map: by its id when known, else by position.
  Result<crdt::ContainerId> streaming_map(const StreamingMessage& handle) const;
  Result<void> append_command_locked(const SessionCommandEntry& entry);
  Result<void> insert_queued_locked(std::optional<std::size_t> position, const QueuedMessageEntry& entry);
  Result<bool> remove_queued_locked(std::string_view id);
  // The readable entry with this id and its position; none otherwise.
  std::optional<std::pair<std::size_t, QueuedMessageEntry>> queued_entry_locked(std::string_view id);
  // Commits when `result` succeeded (through the keeper within a keep scope
  // of this thread), rolls back the open edits otherwise.
  template <class T>
  Result<T> settle(Result<T> result) {
    if (!result) {
      doc_->rollback();
    } else if (keeping_here()) {
      if (auto kept = doc_->commit_kept(keeper_); !kept) return std::unexpected(std::move(kept.error()));
    } else {
      doc_->commit();
    }
    return result;
  }
  bool keeping_here() const { return keeping_on_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Runs `read` at most once per committed version of the document: the
  // hosting device asks the same questions several times after each change.
  // Only while no writer holds the lock (an open edit is not in the version);
  // otherwise `read` runs unremembered. `read` is told which (true: no edit
  // is open).
  template <class T>
  T once_per_version(std::optional<std::pair<crdt::VersionVector, T>>& memo, const std::function<T(bool)>& read) const;
  // `settled`: as for read_pending_commands_now.
  MessageIds read_message_ids(bool settled) const;
  // Whether what the kept scans hold still stands after a change of these
  // containers (sorted): the kept messages whose maps changed kept their
  // ids; (commands) their list did not change and no command turned
  // pending. Brings the elements' records up to date; under scan_mu_.
  bool kept_message_ids_stand(const std::vector<crdt::ContainerId>& changed) const;
  bool pending_order_stands(const std::vector<crdt::ContainerId>& changed, std::size_t& reads) const;
  // Whether the pending commands kept still stand once the commands list
  // (its element spans now `elements`) only grew at its end: the kept ones
  // brought up to date as above, and the appended ones read and added in
  // order. False (what was kept then partly updated) when it did not only
  // grow, or a kept command turned pending again; under scan_mu_.
  bool pending_list_grew(const std::vector<crdt::ContainerId>& changed, const std::vector<crdt::IdSpan>& elements,
                         std::size_t& reads) const;
  // The status of each kept command map in `changed` (of the elements
  // `within` only, unless null) brought up to date, and the kept pending set
  // with it; false when one turned pending again. Under scan_mu_.
  bool kept_statuses_stand(const std::vector<crdt::ContainerId>& changed, const std::vector<crdt::IdSpan>* within,
                           std::size_t& reads) const;
  // How many elements a list whose element spans were `before` and are
  // `now` kept in front, when it only grew at its end; none otherwise.
  static std::optional<std::size_t> grown_from(const std::vector<crdt::IdSpan>& before,
                                               const std::vector<crdt::IdSpan>& now);
  // Where a read stands in the change journal, taken before it reads (a
  // change the read misses is named the next time), and what changed since
  // the last settled read (`kept`): none when the read is not settled, none
  // was kept, or the journal no longer reaches back.
  struct SinceKept {
    std::uint64_t mark = 0;
    std::optional<std::vector<crdt::ContainerId>> changed;
    // Whether `map` may have changed since.
    bool names(const crdt::ContainerId& map) const {
      return !changed || std::binary_search(changed->begin(), changed->end(), map);
    }
  };
  SinceKept since_kept(bool settled, const std::optional<std::uint64_t>& kept) const;
  // Appends the entry of a pending command map to `out`; under scan_mu_.
  void read_pending_entry(const crdt::ContainerId& map, std::vector<SessionCommandEntry>& out,
                          std::size_t& reads) const;
  // `settled`: no edit is open (the caller holds the lock), so what the
  // read learns may be kept for the next one.
  std::vector<SessionCommandEntry> read_pending_commands_now(bool settled) const;
  // The walk of both: calls `each` with every pending command map in list
  // order; under scan_mu_, `reads` counting what it read.
  void walk_pending(bool settled, std::size_t& reads, const std::function<void(const crdt::ContainerId&)>& each) const;

  std::unique_ptr<crdt::Document> doc_;
  mutable std::mutex mu_;
  // The keep scope: its thread (none: no scope) and its keeper, which only
  // that thread reads.
  std::atomic<std::thread::id> keeping_on_{};
  ChangeKeeper keeper_;
  mutable std::mutex memo_mu_;
  mutable std::optional<std::pair<crdt::VersionVector, std::vector<SessionCommandEntry>>> pending_memo_;
  // What the command and message id reads learnt of each element of their
  // list, by element id (an element never changes; its map's keys can): its
  // map, none when it is not one, and the "status" and "id" writes last read
  // with what they said ("status" for commands only). Committed state only.
  struct ScannedElement {
    std::optional<crdt::ContainerId> map;
    bool status_read = false;
    std::optional<crdt::KeyStamp> status;
    bool pending = false;
    bool id_read = false;
    std::optional<crdt::KeyStamp> id_stamp;
    std::optional<std::string> id;
  };
  using ScannedElements = std::unordered_map<crdt::OpId, ScannedElement, crdt::OpIdHash>;
  // The element at `position` of `list`, as `known` holds it or as read;
  // under scan_mu_. While `keep` holds it is the kept record, else
  // `scratch`. A map element that is not the map it created shows the list
  // changed under an open edit: then `keep` turns false.
  // The record of the element whose map is `map`, when `known` keeps one.
  static ScannedElement* kept_record(ScannedElements& known, const crdt::ContainerId& map);
  ScannedElement& scanned_at(const crdt::ContainerId& list, ScannedElements& known, crdt::OpId element,
                             std::size_t position, bool& keep, std::size_t& reads, ScannedElement& scratch) const;
  // Drops the records of elements no longer in the list once they outnumber
  // it (`count` elements, `elements` their ids); under scan_mu_.
  static void prune_scanned(ScannedElements& known, const std::vector<crdt::IdSpan>& elements, std::size_t count);
  // Whether `key` of `map` holds another write than `stamp` (or was never
  // looked at: `read` false); then both take the current one.
  bool key_changed(const crdt::ContainerId& map, std::string_view key, bool& read,
                   std::optional<crdt::KeyStamp>& stamp) const;
  // The first command map whose "id" is `id`; the caller holds the lock.
  Result<std::optional<crdt::ContainerId>> command_map_locked(std::string_view id) const;
  mutable std::mutex scan_mu_;
  mutable ScannedElements scanned_;           // "commands", under scan_mu_
  mutable ScannedElements scanned_messages_;  // "messages", under scan_mu_
  // How far the document's change journal was read for each list (none:
  // the next settled read walks the whole list), with what that gave: the
  // pending command elements in list order, and the message ids. The
  // command ids kept in scanned_ are read to their own mark.
  mutable std::optional<std::uint64_t> commands_mark_;     // under scan_mu_
  mutable std::optional<std::uint64_t> command_ids_mark_;  // under scan_mu_
  mutable std::vector<crdt::OpId> pending_elements_;       // under scan_mu_
  mutable std::vector<crdt::IdSpan> command_elements_;     // the list they were read from
  mutable std::optional<std::uint64_t> messages_mark_;     // under scan_mu_
  mutable MessageIds message_ids_;                         // under scan_mu_
  mutable std::vector<crdt::IdSpan> message_elements_;     // the list they were read from
  mutable std::atomic<std::size_t> command_entry_reads_ = 0;
};

template <class T>
T ChatDoc::once_per_version(std::optional<std::pair<crdt::VersionVector, T>>& memo,
                            const std::function<T(bool)>& read) const {
  std::unique_lock writers(mu_, std::try_to_lock);
  if (!writers.owns_lock()) return read(false);
  auto version = doc_->version();
  {
    std::lock_guard lock(memo_mu_);
    if (memo && memo->first == version) return memo->second;
  }
  T out = read(true);
  std::lock_guard lock(memo_mu_);
  memo.emplace(std::move(version), out);
  return out;
}

struct RebuiltChatDoc {
  std::vector<ToolBlob> blobs;
  std::shared_ptr<ChatDoc> doc;
  std::size_t messages = 0;
  std::size_t commands = 0;
};

// Brings the message's "parts" list in line with `parts`, writing only what
// differs from the handle's written parts; commits when it wrote anything.
Result<void> write_message_parts(StreamingMessage& handle, const std::vector<MessagePart>& parts);
// The same for a turn's parts; when the handle's last write was of this turn
// and only deltas were folded in since, only the last written part's new end
// and the parts after it are looked at.
Result<void> write_message_parts(StreamingMessage& handle, TurnMessage& turn);

namespace chat_doc {
// "chatId" of the "meta" map when it is a string.
std::optional<std::string> meta_chat_id(const ChatDoc& doc);
// A new, empty "parts" list under a message map (replacing what was there).
Result<crdt::ContainerId> insert_parts_list(crdt::Document& doc, const crdt::ContainerId& message_map);
// One value read from the document, as JSON.
Result<json::Value> value_to_json(const crdt::Value& value);
}  // namespace chat_doc

// The short preview a tool part keeps when its full output is moved out:
// fence lines dropped, trimmed, at most 160 characters (else the first line
// cut to 160 characters and "…"); nullopt when nothing is left.
std::optional<std::string> tool_output_preview(std::string_view output);

// Appends one part as a new map at the end of a "parts" list; no commit.
Result<void> append_part(crdt::Document& doc, const crdt::ContainerId& parts_list, const MessagePart& part);
// Writes a message's header keys into its map; no commit.
Result<void> write_message_meta(crdt::Document& doc, const crdt::ContainerId& message_map,
                                const SessionMessageEntry& entry);

}  // namespace tessarin::doc
