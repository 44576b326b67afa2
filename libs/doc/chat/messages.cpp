// The "messages" list: appending, streaming, reading and the targeted edits
// that find a part by id.
#include <algorithm>
#include <memory>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/clock.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/chat/roots.hpp"

namespace tessarin::doc {

namespace {

using crdt::ContainerId;
using crdt::ContainerType;

constexpr std::string_view log_target = "tessarin_doc::schema";

// Every message map with its "parts" list, in document order.
struct MessageMaps {
  ContainerId message;
  // Empty when the map's "parts" key is missing or holds something other than a list; the edits by
  // part id pass over such a message.
  std::optional<ContainerId> parts;
};

// Elements that are not maps are left out, so an index into the result need not be a list
// position: with a plain value at position 1 of three, entry 1 is the message at position 2.
// Callers edit through the returned container ids instead.
std::vector<MessageMaps> message_maps(const crdt::Document& doc) {
  std::vector<MessageMaps> out;
  auto length = doc.length(roots::messages());
  if (!length) return out;
  for (std::size_t i = 0; i < *length; ++i) {
    auto map = roots::container_of(doc.get_at(roots::messages(), i), ContainerType::map);
    if (!map) continue;
    out.push_back({*map, roots::container_of(doc.get(*map, "parts"), ContainerType::list)});
  }
  return out;
}

// The part maps of a parts list.
std::vector<ContainerId> part_maps(const crdt::Document& doc, const ContainerId& parts) {
  std::vector<ContainerId> out;
  auto length = doc.length(parts);
  if (!length) return out;
  for (std::size_t i = 0; i < *length; ++i)
    if (auto map = roots::container_of(doc.get_at(parts, i), ContainerType::map)) out.push_back(*map);
  return out;
}

}  // namespace

// Takes no lock and ends no edit; both are left to the caller. The first key that fails stops the
// write while the keys before it are already set in the open edit, so the error has to be passed
// on.
Result<void> write_message_meta(crdt::Document& doc, const ContainerId& map, const SessionMessageEntry& entry) {
  auto set = [&](std::string_view key, crdt::Value value) { return roots::check(doc.map_set(map, key, std::move(value))); };
  if (auto r = set("id", crdt::Value(entry.id)); !r) return r;
  if (auto r = set("role", crdt::Value(message_role_name(entry.role))); !r) return r;
  if (auto r = set("createdAt", crdt::Value(entry.created_at)); !r) return r;
  if (auto r = set("deviceId", crdt::Value(entry.device_id)); !r) return r;
  // An unset optional leaves its key out of the map rather than storing a null.
  if (entry.status)
    if (auto r = set("status", crdt::Value(message_status_name(*entry.status))); !r) return r;
  if (entry.continuation_of)
    if (auto r = set("continuationOf", crdt::Value(*entry.continuation_of)); !r) return r;
  if (entry.duration_ms)
    if (auto r = set("durationMs", crdt::Value(*entry.duration_ms)); !r) return r;
  return {};
}

// The caller must hold the lock from here to its settle, since the length read now is the insert
// position and must still be the end of the list when the insert runs.
Result<void> ChatDoc::append_message_locked(const SessionMessageEntry& entry) {
  auto length = roots::check(doc_->length(roots::messages()));
  if (!length) return fail(std::move(length.error()));
  return insert_message_locked(*length, entry);
}

Result<void> ChatDoc::append_message(const SessionMessageEntry& entry) {
  auto guard = lock();
  return settle(append_message_locked(entry));
}

// One lock covers both the check and the appends. Emptiness is judged by what `read_messages`
// returns, so elements it skips do not count. Returns false when messages exist and true
// otherwise, even for an empty span.
Result<bool> ChatDoc::append_messages_if_empty(std::span<const SessionMessageEntry> entries) {
  auto guard = lock();
  auto current = read_messages();
  if (!current) return std::unexpected(std::move(current.error()));
  if (!current->empty()) return false;
  // Each entry is settled by itself, so an error ends the loop with the entries before it already
  // settled.
  for (const auto& entry : entries)
    if (auto r = settle(append_message_locked(entry)); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// Builds the message from the outside in, because each step needs the container made by the one
// before: the map, its keys, the "parts" list, then the parts. The list is created even for an
// entry without parts, since a streaming message starts that way and `write_parts_locked` fails if
// the list is missing.
Result<void> ChatDoc::insert_message_locked(std::size_t position, const SessionMessageEntry& entry) {
  auto map = roots::check(doc_->list_insert_container(roots::messages(), position, ContainerType::map));
  if (!map) return fail(std::move(map.error()));
  if (auto r = write_message_meta(*doc_, *map, entry); !r) return r;
  auto parts = chat_doc::insert_parts_list(*doc_, *map);
  if (!parts) return fail(std::move(parts.error()));
  for (const auto& part : entry.parts)
    if (auto r = append_part(*doc_, *parts, part); !r) return r;
  return {};
}

Result<void> ChatDoc::insert_switch_marker(std::size_t before_trailing, const SessionMessageEntry& marker) {
  auto guard = lock();
  auto length = roots::check(doc_->length(roots::messages()));
  if (!length) return fail(std::move(length.error()));
  // Guards the unsigned subtraction: with 5 messages and `before_trailing` 2 the marker lands at
  // position 3, and with 2 messages and 2 or 3 trailing it lands at 0, the front.
  const std::size_t position = *length > before_trailing ? *length - before_trailing : 0;
  auto written = insert_message_locked(position, marker);
  // The flag goes into the same edit as the marker and is written only while unset, so later
  // switches add a marker but do not touch "providerSwitched" again.
  if (written && !provider_switched())
    written = roots::check(doc_->map_set(roots::meta(), "providerSwitched", crdt::Value(true)));
  return settle(std::move(written));
}

Result<StreamingMessage> ChatDoc::begin_message(std::string_view id, std::string_view device_id, std::int64_t created_at) {
  auto guard = lock();
  // Read before the append, under the same lock: the old length is the position the new message
  // takes, which is what the handle needs as its index.
  auto index = roots::check(doc_->length(roots::messages()));
  if (!index) return fail(std::move(index.error()));
  SessionMessageEntry entry;
  entry.id = std::string(id);
  entry.role = MessageRole::Assistant;
  entry.created_at = created_at;
  entry.device_id = std::string(device_id);
  entry.status = MessageStatus::Streaming;
  if (auto r = settle(append_message_locked(entry)); !r) return fail(std::move(r.error()));
  auto map = roots::container_of(doc_->get_at(roots::messages(), *index), ContainerType::map);
  // The handle starts with no written parts, so the first write appends everything.
  // `weak_from_this().lock()` yields null for a ChatDoc not owned by a shared_ptr, and
  // `write_parts` refuses such a handle.
  return StreamingMessage{{}, weak_from_this().lock(), *index, created_at, created_at, map, 0, std::nullopt};
}

// `written_parts` must match what the document holds at this index, part for part, because later
// writes compare against it and append only what lies beyond it. The zero write serial makes the
// next write a full comparison.
StreamingMessage ChatDoc::reopen_message(std::size_t index, std::vector<MessagePart> written_parts) {
  // Stays 0 when "createdAt" is missing or not an integer; `finish_message_at` then writes no
  // "durationMs", as it needs a start above 0.
  std::int64_t created = 0;
  auto map = roots::container_of(doc_->get_at(roots::messages(), index), ContainerType::map);
  if (map) {
    auto value = doc_->get(*map, "createdAt");
    if (value && value->is<std::int64_t>()) created = *value->get_if<std::int64_t>();
  }
  return StreamingMessage{std::move(written_parts), weak_from_this().lock(), index, created, created, map, 0,
                          std::nullopt};
}

Result<void> ChatDoc::finish_message(StreamingMessage handle, const std::vector<MessagePart>& parts, MessageStatus status,
                                     const rt::Clock& clock) {
  return finish_message_at(std::move(handle), parts, status, clock.wall_ms());
}

// Parts, status and duration are written as one edit and settled together. The handle is taken by
// value and ends with this call, so `undo` is only filled to satisfy `write_parts_locked` and is
// not applied on failure.
Result<void> ChatDoc::finish_message_at(StreamingMessage handle, const std::vector<MessagePart>& parts,
                                        MessageStatus status, std::int64_t now) {
  auto guard = lock();
  WrittenPartsUndo undo;
  auto result = [&]() -> Result<void> {
    if (auto r = write_parts_locked(handle, parts, false, undo); !r) return r;
    auto map = streaming_map(handle);
    if (!map) return fail(std::move(map.error()));
    // Any status other than Aborted is stored as "complete", Streaming included.
    std::string_view word = status == MessageStatus::Aborted ? "aborted" : "complete";
    if (auto r = roots::check(doc_->map_set(*map, "status", crdt::Value(word))); !r) return r;
    if (now < 0) now = handle.created_at;  // a clock before the epoch
    if (handle.started_at > 0) {
      // Clamped so that a clock set back gives no negative duration: started at 1000 and finished
      // at 1750 gives 750, finished at 900 gives 0.
      std::int64_t duration = now > handle.started_at ? now - handle.started_at : 0;
      if (auto r = roots::check(doc_->map_set(*map, "durationMs", crdt::Value(duration))); !r) return r;
    }
    return {};
  }();
  return settle(std::move(result));
}

Result<std::vector<SessionMessageEntry>> ChatDoc::read_messages() const {
  std::vector<SessionMessageEntry> out;
  auto deep = doc_->deep_value(roots::messages());
  if (!deep) return out;  // an absent list reads as empty
  json::Value list = doc_value_to_json(*deep);
  if (!list.is_array()) return out;
  for (const auto& element : list.as_array()) {
    // An entry that cannot be salvaged is logged and skipped instead of failing the read, so
    // positions in the result can differ from positions in the list.
    auto entry = salvage_message_entry(element);
    if (entry) {
      out.push_back(std::move(*entry));
      continue;
    }
    LOG_WARN(log_target, "skipping unsalvageable transcript entry", {"chat", meta_chat_id().value_or("")},
             {"error", entry.error().message()});
  }
  return out;
}

ChatDoc::MessageIds ChatDoc::message_ids() const {
  // Only while no writer holds the lock does the read see no open edit.
  std::unique_lock writers(mu_, std::try_to_lock);
  return read_message_ids(writers.owns_lock());
}

// Answers from the kept list when nothing relevant changed, else rescans the elements, reusing
// what earlier scans recorded. `scan_mu_` guards that record, which this const method updates.
// `message_ids` may already hold `mu_` here, so the lock order is `mu_` first, then `scan_mu_`.
ChatDoc::MessageIds ChatDoc::read_message_ids(bool settled) const {
  std::lock_guard scan(scan_mu_);
  const auto since = since_kept(settled, messages_mark_);
  const bool kept_stand = since.changed && kept_message_ids_stand(*since.changed);
  // The binary search needs `since.changed` sorted. A change to the messages list itself rules out
  // the shortcut, since elements may have come or gone even if every known id stands.
  if (kept_stand && !std::binary_search(since.changed->begin(), since.changed->end(), roots::messages())) {
    messages_mark_ = since.mark;
    return message_ids_;
  }
  // As with the pending commands: element ids and "id" stamps come from the
  // state alone, so a long chat's old messages (whose values live in
  // compressed history) are not read again.
  auto elements = doc_->element_ids(roots::messages());
  if (!elements) elements.emplace();
  std::vector<std::string> out;
  std::size_t reads = 0;
  std::size_t position = 0;
  // A list that only grew at its end, none of whose kept messages changed
  // its id, keeps the ids it had: only the new elements are looked at.
  std::size_t kept = 0;
  if (kept_stand && message_ids_) {
    if (auto grown = grown_from(message_elements_, *elements)) {
      out = *message_ids_;
      // `kept` counts list elements, not ids: `out` may be shorter, because elements without a map
      // or with an empty id contribute nothing.
      kept = *grown;
    }
  }
  for (const auto& span : *elements) {
    for (crdt::Counter c = span.counter; c < span.end(); ++c, ++position) {
      // The loop header still advances `position`, so after the loop it is the total number of
      // elements, which the pruning below is given.
      if (position < kept) continue;
      const crdt::OpId element{span.peer, c};
      ScannedElement scratch;
      ScannedElement& seen =
          scanned_at(roots::messages(), scanned_messages_, element, position, settled, reads, scratch);
      if (!seen.map) continue;
      // A message map the journal did not name kept its id.
      if ((!seen.id_read || since.names(*seen.map)) && key_changed(*seen.map, "id", seen.id_read, seen.id_stamp))
        seen.id = roots::string_of(doc_->get(*seen.map, "id"));
      if (seen.id && !seen.id->empty()) out.push_back(*seen.id);
    }
  }
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(out));
  // A scan that may have seen an open edit is returned but not kept, as a rollback could undo what
  // it saw. The elements are moved last because pruning still reads them.
  if (settled) {
    prune_scanned(scanned_messages_, *elements, position);
    messages_mark_ = since.mark;
    message_ids_ = ids;
    message_elements_ = std::move(*elements);
  }
  return ids;
}

// Returns how many elements `before` held if `now` is the same list with additions at its end
// only. Take one span of 3 from counter 0: a span of 5 from 0 gives 3, and so does the old span
// followed by another peer's. An insert in the middle cuts the span to, say, length 1, which gives
// nothing and forces a full scan.
std::optional<std::size_t> ChatDoc::grown_from(const std::vector<crdt::IdSpan>& before,
                                               const std::vector<crdt::IdSpan>& now) {
  // The size test also keeps `now[last]` and the comparison below within bounds.
  if (before.empty() || now.size() < before.size()) return std::nullopt;
  const std::size_t last = before.size() - 1;
  if (!std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(last), now.begin())) return std::nullopt;
  // The last span may have grown: an element appended by the same peer
  // right after it joins it.
  const auto& was = before[last];
  const auto& is = now[last];
  if (is.peer != was.peer || is.counter != was.counter || is.len < was.len) return std::nullopt;
  std::size_t count = 0;
  for (const auto& span : before) count += static_cast<std::size_t>(span.len);
  return count;
}

// Refreshes the records of changed maps as it goes, so the caller must hold `scan_mu_`. Containers
// without a record, such as parts, are passed over, and an id rewritten to the same value still
// stands.
bool ChatDoc::kept_message_ids_stand(const std::vector<crdt::ContainerId>& changed) const {
  for (const auto& map : changed) {
    auto* record = kept_record(scanned_messages_, map);
    if (!record) continue;
    auto& seen = *record;
    const auto before = seen.id;
    if (!key_changed(map, "id", seen.id_read, seen.id_stamp)) continue;
    seen.id = roots::string_of(doc_->get(map, "id"));
    if (seen.id != before) return false;
  }
  return true;
}

// Walks back from the end, so usually only the newest message is read; elements that are no map or
// have no usable id are stepped over.
std::optional<std::string> ChatDoc::last_message_id() const {
  auto length = doc_->length(roots::messages());
  if (!length) return std::nullopt;
  for (std::size_t i = *length; i-- > 0;) {
    auto map = roots::container_of(doc_->get_at(roots::messages(), i), ContainerType::map);
    if (!map) continue;
    auto id = roots::string_of(doc_->get(*map, "id"));
    if (id && !id->empty()) return id;
  }
  return std::nullopt;
}

// `count` is spent on every element, map or not: with 5 elements and a count of 2, positions 4 and
// 3 are examined. A count of 0 gives false.
bool ChatDoc::among_last_messages(std::string_view id, std::size_t count) const {
  auto length = doc_->length(roots::messages());
  if (!length) return false;
  for (std::size_t i = *length; i-- > 0 && count > 0; --count) {
    auto map = roots::container_of(doc_->get_at(roots::messages(), i), ContainerType::map);
    if (map && roots::string_of(doc_->get(*map, "id")) == id) return true;
  }
  return false;
}

// Settles the first "input" part with this id in document order. True means found, even if it was
// resolved already; false means nothing was written.
Result<bool> ChatDoc::mark_part_resolved(std::string_view part_id) {
  auto guard = lock();
  for (const auto& m : message_maps(*doc_)) {
    if (!m.parts) continue;
    for (const auto& p : part_maps(*doc_, *m.parts)) {
      if (roots::string_of(doc_->get(p, "kind")) != "input" || roots::string_of(doc_->get(p, "id")) != part_id) continue;
      auto r = settle(roots::check(doc_->map_set(p, "resolved", crdt::Value(true))));
      if (!r) return fail(std::move(r.error()));
      return true;
    }
  }
  return false;
}

Result<bool> ChatDoc::set_tool_subagent(std::string_view part_id, const std::optional<std::string>& subagent_ref,
                                        const std::optional<std::string>& subagent_status) {
  auto guard = lock();
  auto messages = message_maps(*doc_);
  // Newest message first, so if an id occurs in several messages the latest one is edited.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->parts) continue;
    for (const auto& p : part_maps(*doc_, *m->parts)) {
      if (roots::string_of(doc_->get(p, "kind")) != "tool" || roots::string_of(doc_->get(p, "id")) != part_id) continue;
      // The first matching part decides, launch or not.
      auto call_value = doc_->get(p, "call");
      if (!call_value) return false;
      auto call = json::read<ToolCall>(doc_value_to_json(*call_value));
      if (!call || !is_subagent(*call)) return false;
      // Both keys belong to one edit, and an absent argument leaves its key as it was; with both
      // absent the call still returns true.
      auto written = [&]() -> Result<void> {
        if (subagent_ref)
          if (auto r = roots::check(doc_->map_set(p, "subagentRef", crdt::Value(*subagent_ref))); !r) return r;
        if (subagent_status)
          if (auto r = roots::check(doc_->map_set(p, "subagentStatus", crdt::Value(*subagent_status))); !r) return r;
        return {};
      }();
      if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
      return true;
    }
  }
  return false;
}

// Repeating the call is harmless: if the message already has a part with this id, of whatever
// kind, it returns true without writing. False means no message with that id has a parts list.
Result<bool> ChatDoc::append_error_part(std::string_view message_id, std::string_view part_id, std::string_view message) {
  auto guard = lock();
  for (const auto& m : message_maps(*doc_)) {
    if (!m.parts || roots::string_of(doc_->get(m.message, "id")) != message_id) continue;
    for (const auto& p : part_maps(*doc_, *m.parts))
      if (roots::string_of(doc_->get(p, "id")) == part_id) return true;
    auto r = settle(append_part(*doc_, *m.parts, part::Error{std::string(part_id), std::string(message)}));
    if (!r) return fail(std::move(r.error()));
    return true;
  }
  return false;
}

}  // namespace tessarin::doc
