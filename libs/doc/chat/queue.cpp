// The "queue" movable list: messages waiting to be delivered, with the
// delivery gates that hold them back.
#include <algorithm>

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/chat/roots.hpp"

namespace tessarin::doc {

namespace {

using crdt::ContainerId;
using crdt::ContainerType;

constexpr std::string_view log_target = "tessarin_doc::schema";

// The entry map at a position of the queue, when the element is a map.
std::optional<ContainerId> entry_map(const crdt::Document& doc, std::size_t index) {
  return roots::container_of(doc.get_at(roots::queue(), index), ContainerType::map);
}

// Writes an entry's keys into its new map, every text exactly as given.
Result<void> write_fields(crdt::Document& doc, const ContainerId& map, const QueuedMessageEntry& entry,
                          const std::optional<crdt::Value>& gate) {
  // roots::check turns each library error into a chat-document error. The first failure ends the
  // writing with earlier keys already set, so the result has to reach the caller's settle.
  auto set = [&](std::string_view key, crdt::Value value) { return roots::check(doc.map_set(map, key, std::move(value))); };
  if (auto r = set("id", crdt::Value(entry.id)); !r) return r;
  if (auto r = set("text", crdt::Value(entry.request.prompt)); !r) return r;
  if (auto r = set("issuedBy", crdt::Value(entry.issued_by)); !r) return r;
  if (auto r = set("issuedAt", crdt::Value(entry.issued_at)); !r) return r;
  // Empty and false values leave their key out, and read_queued_entry gives the same empty list or
  // false for a missing key. Nothing here clears an old key, which is why restore_queue deletes
  // the optional ones first.
  if (!entry.request.attachments.empty()) {
    crdt::ValueList list(entry.request.attachments.begin(), entry.request.attachments.end());
    if (auto r = set("attachments", crdt::Value(std::move(list))); !r) return r;
  }
  if (entry.hold_for_turn_end)
    if (auto r = set("holdForTurnEnd", crdt::Value(true)); !r) return r;
  if (entry.edited_at)
    if (auto r = set("editedAt", crdt::Value(*entry.edited_at)); !r) return r;
  if (gate)
    if (auto r = set("deliveryGate", *gate); !r) return r;
  if (entry.agent)
    if (auto r = set("agent", json_to_doc_value(json::to_value(*entry.agent))); !r) return r;
  return {};
}

// Trims only to test for blankness; the texts stay as given. The tests match those in
// read_queued_entry, so an entry refused here is one that would be stored but then skipped on
// reading.
Result<void> check_entry(const QueuedMessageEntry& entry) {
  if (text::trim_ascii(entry.id).empty()) return fail(Error::schema("queued message id required"));
  if (text::trim_ascii(entry.request.prompt).empty()) return fail(Error::schema("queued message text required"));
  return {};
}

}  // namespace

// Only a non-object, or a missing or blank id or text, rejects an element. Every other key falls
// back to some value, so one malformed optional key does not hide the whole message.
std::optional<QueuedMessageEntry> ChatDoc::read_queued_entry(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* id = value.find("id");
  if (!id || !id->is_string() || text::trim_ascii(id->as_string()).empty()) return std::nullopt;
  const json::Value* text = value.find("text");
  // text:: still means the namespace although a local variable is called text, because a name
  // before :: is not looked up among variables.
  if (!text || !text->is_string() || text::trim_ascii(text->as_string()).empty()) return std::nullopt;
  QueuedMessageEntry entry;
  // Kept as stored: lookups compare ids byte for byte, so an entry must be
  // found by the very id it is listed under.
  entry.id = id->as_string();
  entry.request.prompt = text->as_string();
  if (const json::Value* a = value.find("attachments"); a && a->is_array()) {
    std::vector<std::string> list;
    // All or nothing: ["a", 3] leaves the attachments empty instead of keeping "a".
    bool all_strings = true;
    for (const auto& element : a->as_array()) {
      if (!element.is_string()) {
        all_strings = false;
        break;
      }
      list.push_back(element.as_string());
    }
    if (all_strings) entry.request.attachments = std::move(list);
  }
  const json::Value* hold = value.find("holdForTurnEnd");
  entry.hold_for_turn_end = hold && hold->is_bool() && hold->as_bool();
  if (const json::Value* by = value.find("issuedBy"); by && by->is_string()) entry.issued_by = by->as_string();
  entry.issued_at = json::int_member(value, "issuedAt").value_or(0);
  entry.edited_at = json::int_member(value, "editedAt");
  // A missing or null gate leaves delivery_gate empty, and that is what lets the take methods hand
  // the message out.
  if (const json::Value* gate = value.find("deliveryGate"); gate && !gate->is_null()) {
    auto read = json::read<QueueDeliveryGate>(*gate);
    // A gate that cannot be read holds the message for review.
    entry.delivery_gate = read ? std::move(*read) : QueueDeliveryGate(gate::ReviewRequired{});
  }
  // One that cannot be read is still an agent's: its attachments count as
  // no upload of the chat.
  if (const json::Value* agent = value.find("agent"); agent && !agent->is_null()) {
    auto read = json::read<AgentOrigin>(*agent);
    entry.agent = read ? std::move(*read) : AgentOrigin{};
  }
  return entry;
}

// A list that cannot be read gives an empty result, and unreadable elements are skipped, so an
// index here can differ from the element's position in the list. With an unreadable element at 0,
// the entry stored at 1 comes first here.
std::vector<QueuedMessageEntry> ChatDoc::read_queue() const {
  std::vector<QueuedMessageEntry> out;
  auto deep = doc_->deep_value(roots::queue());
  if (!deep) return out;
  json::Value list = doc_value_to_json(*deep);
  if (!list.is_array()) return out;
  for (const auto& element : list.as_array())
    if (auto entry = read_queued_entry(element)) out.push_back(std::move(*entry));
  return out;
}

// Scans from the front for the first map with this id and gives its position in the raw list,
// unreadable elements counted. The position holds only until the next insert, move or delete, so
// it must be found and used under one lock.
std::optional<std::size_t> ChatDoc::queue_index_of(std::string_view id) const {
  auto length = doc_->length(roots::queue());
  if (!length) return std::nullopt;
  for (std::size_t i = 0; i < *length; ++i) {
    auto map = entry_map(*doc_, i);
    if (!map) continue;
    auto stored = roots::string_of(doc_->get(*map, "id"));
    if (stored && *stored == id) return i;
  }
  return std::nullopt;
}

// Expects the lock to be held and leaves settling to the caller, so restore_queue can gather
// several inserts into one result.
Result<void> ChatDoc::insert_queued_locked(std::optional<std::size_t> position, const QueuedMessageEntry& entry) {
  std::optional<crdt::Value> gate;
  if (entry.delivery_gate) gate = json_to_doc_value(json::to_value(*entry.delivery_gate));
  auto length = roots::check(doc_->length(roots::queue()));
  if (!length) return fail(std::move(length.error()));
  // No position, or one past the end, appends: with 3 elements, position 9 becomes 3, while 1
  // stays 1.
  std::size_t at = position && *position < *length ? *position : *length;
  auto map = roots::check(doc_->list_insert_container(roots::queue(), at, ContainerType::map));
  if (!map) return fail(std::move(map.error()));
  return write_fields(*doc_, *map, entry, gate);
}

Result<void> ChatDoc::append_queued_message(const QueuedMessageEntry& entry) {
  if (auto r = check_entry(entry); !r) return r;
  auto guard = lock();
  return settle(insert_queued_locked(std::nullopt, entry));
}

Result<void> ChatDoc::insert_queued_message(std::size_t position, const QueuedMessageEntry& entry) {
  if (auto r = check_entry(entry); !r) return r;
  auto guard = lock();
  return settle(insert_queued_locked(position, entry));
}

// Pairs the entry with its position so that the take methods delete exactly the element they hand
// back. The lock must stay held from this call until that delete.
std::optional<std::pair<std::size_t, QueuedMessageEntry>> ChatDoc::queued_entry_locked(std::string_view id) {
  auto index = queue_index_of(id);
  if (!index) return std::nullopt;
  // Read the very element found: an earlier unreadable element with the
  // same id must not stand in for it.
  auto deep = doc_->deep_value(*entry_map(*doc_, *index));
  std::optional<QueuedMessageEntry> entry;
  if (deep) entry = read_queued_entry(doc_value_to_json(*deep));
  if (!entry) {
    // Never delete what cannot be read: it stays for someone to mend or remove.
    LOG_WARN(log_target, "leaving unreadable queued message in place", {"chat", meta_chat_id().value_or("")},
             {"id", std::string(id)});
    return std::nullopt;
  }
  return std::pair{*index, std::move(*entry)};
}

// An empty result means the message was not found, could not be read, or has a delivery gate of
// whatever kind; only a failed delete is an error. The gate is tested under the same lock as the
// delete, so set_delivery_gate cannot slip in between.
Result<std::optional<QueuedMessageEntry>> ChatDoc::take_queued_message(std::string_view id) {
  auto guard = lock();
  auto found = queued_entry_locked(id);
  if (!found || found->second.delivery_gate) return std::nullopt;
  auto r = settle(roots::check(doc_->list_delete(roots::queue(), found->first, 1)));
  if (!r) return fail(std::move(r.error()));
  return std::move(found->second);
}

Result<std::optional<QueuedMessageEntry>> ChatDoc::take_queued_into_commands(
    std::string_view id, const std::function<std::vector<SessionCommandEntry>(const QueuedMessageEntry&)>& commands_for) {
  auto guard = lock();
  auto found = queued_entry_locked(id);
  if (!found || found->second.delivery_gate) return std::nullopt;
  // Runs with the lock held and before anything is written. If it returns no commands, the message
  // still leaves the queue.
  auto commands = commands_for(found->second);
  // The lambda joins the appends and the delete into one result: an early return from a failed
  // append still reaches settle, and the delete is not tried.
  auto written = [&]() -> Result<void> {
    for (const auto& command : commands)
      if (auto r = append_command_locked(command); !r) return r;
    return roots::check(doc_->list_delete(roots::queue(), found->first, 1));
  }();
  if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
  return std::move(found->second);
}

// Works like take_queued_into_commands, except that the message becomes a single transcript entry.
// The append comes before the delete, so a failed append leaves the delete undone.
Result<std::optional<QueuedMessageEntry>> ChatDoc::take_queued_into_transcript(
    std::string_view id, const std::function<SessionMessageEntry(const QueuedMessageEntry&)>& message_for) {
  auto guard = lock();
  auto found = queued_entry_locked(id);
  if (!found || found->second.delivery_gate) return std::nullopt;
  auto message = message_for(found->second);
  auto written = [&]() -> Result<void> {
    if (auto r = append_message_locked(message); !r) return r;
    return roots::check(doc_->list_delete(roots::queue(), found->first, 1));
  }();
  if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
  return std::move(found->second);
}

Result<bool> ChatDoc::update_queued_text(std::string_view id, std::string_view text, std::int64_t edited_at) {
  auto guard = lock();
  // Blank text means removal, even of a gated message, since remove_queued_locked does not look at
  // the gate.
  if (text::trim_ascii(text).empty()) return remove_queued_locked(id);
  auto index = queue_index_of(id);
  if (!index) return false;
  auto map = entry_map(*doc_, *index);
  if (!map) return false;
  // An empty optional never equals a text, so a missing or non-string stored text gets written,
  // while an unchanged one returns false and keeps its editedAt.
  if (roots::string_of(doc_->get(*map, "text")) == text) return false;
  auto written = [&]() -> Result<void> {
    if (auto r = roots::check(doc_->map_set(*map, "text", crdt::Value(std::string(text)))); !r) return r;
    return roots::check(doc_->map_set(*map, "editedAt", crdt::Value(edited_at)));
  }();
  if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
  return true;
}

Result<bool> ChatDoc::move_queued_message(std::string_view id, std::size_t to_index) {
  auto guard = lock();
  auto index = queue_index_of(id);
  if (!index) return false;
  auto length = roots::check(doc_->length(roots::queue()));
  if (!length) return fail(std::move(length.error()));
  // A target past the end means the last position: with 3 elements, 9 becomes 2, and an element
  // already at 2 returns false without a write.
  std::size_t target = std::min(to_index, *length == 0 ? 0 : *length - 1);
  if (target == *index) return false;
  auto r = settle(roots::check(doc_->list_move(roots::queue(), *index, target)));
  if (!r) return fail(std::move(r.error()));
  return true;
}

// Removes the message whether or not it is gated, and needs only its id to be readable. The caller
// must hold the lock; false means no such id.
Result<bool> ChatDoc::remove_queued_locked(std::string_view id) {
  auto index = queue_index_of(id);
  if (!index) return false;
  auto r = settle(roots::check(doc_->list_delete(roots::queue(), *index, 1)));
  if (!r) return fail(std::move(r.error()));
  return true;
}

Result<bool> ChatDoc::remove_queued_message(const Guard& held, std::string_view id) {
  // The guard must hold a lock, and it must be this document's own: a guard taken on another chat
  // would not protect this queue.
  if (!held.owns_lock() || held.mutex() != &mu_) return fail(Error::schema("queue lock not held"));
  return remove_queued_locked(id);
}

Result<bool> ChatDoc::set_delivery_gate(std::string_view id, const QueueDeliveryGate& gate) {
  crdt::Value value = json_to_doc_value(json::to_value(gate));
  auto guard = lock();
  auto index = queue_index_of(id);
  if (!index) return false;
  auto map = entry_map(*doc_, *index);
  if (!map) return false;
  // Replaces the whole gate, whatever was stored before, and leaves editedAt alone.
  auto r = settle(roots::check(doc_->map_set(*map, "deliveryGate", std::move(value))));
  if (!r) return fail(std::move(r.error()));
  return true;
}

// Ends an edit by writing the given fields and dropping the delivery gate, after which the take
// methods can hand the message out. An absent optional leaves its field as stored, and the result
// is true even when only the gate was touched.
Result<bool> ChatDoc::finish_queued_edit(std::string_view id, const std::optional<std::string>& text,
                                         const std::optional<std::vector<std::string>>& attachments,
                                         std::int64_t edited_at) {
  auto guard = lock();
  if (text && text::trim_ascii(*text).empty()) return remove_queued_locked(id);
  auto index = queue_index_of(id);
  if (!index) return false;
  auto map = entry_map(*doc_, *index);
  if (!map) return false;
  auto written = [&]() -> Result<void> {
    auto set = [&](std::string_view key, crdt::Value value) { return roots::check(doc_->map_set(*map, key, std::move(value))); };
    if (text && roots::string_of(doc_->get(*map, "text")) != *text) {
      if (auto r = set("text", crdt::Value(*text)); !r) return r;
      if (auto r = set("editedAt", crdt::Value(edited_at)); !r) return r;
    }
    // Given attachments are written without a comparison, an empty list included, so they stamp
    // editedAt even when equal to the stored ones.
    if (attachments) {
      crdt::ValueList list(attachments->begin(), attachments->end());
      if (auto r = set("attachments", crdt::Value(std::move(list))); !r) return r;
      if (auto r = set("editedAt", crdt::Value(edited_at)); !r) return r;
    }
    // Comes last, so a failed field write returns before the gate is touched.
    return roots::check(doc_->map_delete(*map, "deliveryGate"));
  }();
  if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
  return true;
}

// Brings the queue back to `before` in two passes: readable entries with ids not in it are
// deleted, then each wanted entry is inserted, moved or rewritten at its index. For A B C, a queue
// now reading C X A loses X, gets A moved to 0 and B inserted at 1. Unreadable elements are not
// deleted, but they still take up positions.
Result<bool> ChatDoc::restore_queue(const std::vector<QueuedMessageEntry>& before) {
  auto guard = lock();
  // The readable entries as they stand, with their positions.
  auto current = [&] {
    std::vector<std::pair<std::size_t, QueuedMessageEntry>> out;
    auto length = doc_->length(roots::queue());
    for (std::size_t i = 0; length && i < *length; ++i) {
      auto map = entry_map(*doc_, i);
      if (!map) continue;
      auto deep = doc_->deep_value(*map);
      if (!deep) continue;
      if (auto entry = read_queued_entry(doc_value_to_json(*deep))) out.emplace_back(i, std::move(*entry));
    }
    return out;
  };
  auto wanted = [&](std::string_view id) {
    return std::ranges::any_of(before, [&](const QueuedMessageEntry& e) { return e.id == id; });
  };
  bool changed = false;
  auto written = [&]() -> Result<void> {
    auto now = current();
    // Back to front, so that a delete does not shift the positions still to be visited: deleting 1
    // first would leave the old 3 at 2.
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
      if (wanted(it->second.id)) continue;
      if (auto r = roots::check(doc_->list_delete(roots::queue(), it->first, 1)); !r) return r;
      changed = true;
    }
    for (std::size_t k = 0; k < before.size(); ++k) {
      const auto& entry = before[k];
      // Read afresh for each entry, because the inserts and moves of earlier rounds shift
      // positions.
      now = current();
      auto found = std::ranges::find_if(now, [&](const auto& e) { return e.second.id == entry.id; });
      if (found == now.end()) {
        if (auto r = insert_queued_locked(k, entry); !r) return r;
        changed = true;
        continue;
      }
      std::size_t at = found->first;
      auto length = roots::check(doc_->length(roots::queue()));
      if (!length) return fail(std::move(length.error()));
      // The entry was just found, so the length is at least 1 and the subtraction cannot wrap.
      const std::size_t target = std::min(k, *length - 1);
      if (at != target) {
        if (auto r = roots::check(doc_->list_move(roots::queue(), at, target)); !r) return r;
        at = target;
        changed = true;
      }
      if (found->second == entry) continue;
      // Changed fields are written again as they were; the keys the entry
      // lacked go.
      auto map = entry_map(*doc_, at);
      if (!map) continue;
      // These are the keys write_fields writes only under a condition. A new conditional key must
      // be listed here too, or its old value would survive the restore.
      for (std::string_view key : {"attachments", "holdForTurnEnd", "editedAt", "deliveryGate", "agent"})
        if (auto r = roots::check(doc_->map_delete(*map, key)); !r) return r;
      std::optional<crdt::Value> gate;
      if (entry.delivery_gate) gate = json_to_doc_value(json::to_value(*entry.delivery_gate));
      if (auto r = write_fields(*doc_, *map, entry, gate); !r) return r;
      changed = true;
    }
    return {};
  }();
  if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
  return changed;
}

}  // namespace tessarin::doc
