// `TranscriptCache`: the transcript of an open chat as last read, message by
// message, with every container each message is made of. The document's
// change notices name the containers a change touched; the next read reads
// again only the messages those belong to, and walks the "messages" list
// only when the list itself changed. A long chat's streaming reply then
// costs the reply, not the chat.
//
// Every edit inside a message touches one of its containers (a new nested
// container is created by an edit of its parent), and a message that comes,
// goes or moves touches the list, so nothing a read skips can have changed.
// Without notices (`follow` not called, or after `forget`) every read is a
// full one.
//
// Concurrency: `note` may be called from any thread, also inside a commit
// (it only records, under its own lock). `read`, `follow` and `forget` are
// called by one caller at a time (the transcript channel's lock); `read`
// reads the document and blocks.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "crdt/types.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/transcript_entries.hpp"

namespace tessarin::engine::dochost {

class TranscriptCache {
public:
  // From now on the reads keep what they read and trust the notices.
  void follow();
  // Records the containers a change touched.
  void note(std::span<const crdt::ContainerId> changed);
  // Drops what was kept; the next read is a full one.
  void forget();
  // Whether the next read of `doc` reads again only what changes touched
  // (not the whole transcript).
  bool reads_changes_only(const doc::ChatDoc& doc);
  // The transcript in order with continuations folded, as read_transcript
  // gives it; a message no change touched since the last read is the same
  // shared entry.
  Result<TranscriptEntries> read(const doc::ChatDoc& doc, std::string_view chat_id);

private:
  using ContainerSet = std::unordered_set<crdt::ContainerId, crdt::ContainerIdHash>;
  // One element of the "messages" list: a message map, or a plain value
  // read as it stands, with the entry it reads as (null: unsalvageable, or
  // a container that is no message map).
  struct Slot {
    std::optional<crdt::ContainerId> map;
    SharedMessageEntry entry;
  };
  struct Message {
    SharedMessageEntry entry;                       // null: unsalvageable
    std::vector<crdt::ContainerId> containers;      // the map's own and nested ones
  };

  // Notices taken since the last read; `overflow` when too many came.
  struct Noted {
    ContainerSet containers;
    bool overflow = false;
  };
  Noted take_noted();
  bool read_list(const doc::ChatDoc& doc, std::string_view chat_id, const ContainerSet& dirty);
  bool read_message(const doc::ChatDoc& doc, std::string_view chat_id, const crdt::ContainerId& map);
  void drop_message(const crdt::ContainerId& map);
  TranscriptEntries assemble() const;
  // Drops everything the reads kept but the element ids known to hold maps.
  void clear_kept();

  std::mutex noted_mu_;
  bool recording_ = false;  // under noted_mu_
  Noted noted_;             // under noted_mu_

  // The reader's own, under the caller's lock.
  bool following_ = false;
  bool valid_ = false;
  const doc::ChatDoc* doc_ = nullptr;
  std::vector<Slot> order_;
  // The leading elements of the list as last walked that were committed
  // then, one per slot: a list that only grew past them keeps those slots
  // (an open edit's elements could be rolled back and their ids reused).
  std::vector<crdt::OpId> elements_;
  // The slot of each message map; read_message refreshes its entry.
  std::unordered_map<crdt::ContainerId, std::size_t, crdt::ContainerIdHash> slot_of_;
  std::unordered_map<crdt::ContainerId, Message, crdt::ContainerIdHash> messages_;
  std::unordered_map<crdt::ContainerId, crdt::ContainerId, crdt::ContainerIdHash> owner_;
  // Committed elements of the list known to hold the message map they
  // created, whose value need not be read again.
  std::unordered_set<crdt::OpId, crdt::OpIdHash> known_maps_;
};

}  // namespace tessarin::engine::dochost
