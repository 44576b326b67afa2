// The "commands" list: appending session commands and reading them back.
#include <algorithm>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/chat/roots.hpp"

namespace tessarin::doc {

namespace {
constexpr std::string_view log_target = "tessarin_doc::schema";
}

Result<void> ChatDoc::append_command_locked(const SessionCommandEntry& entry) {
  using crdt::ContainerType;
  // Everything that can fail for a reason other than the library is built
  // before the first edit.
  crdt::Value payload = json_to_doc_value(json::to_value(entry.payload));
  std::optional<crdt::Value> based_on;
  if (entry.based_on) based_on = json_to_doc_value(json::to_value(*entry.based_on));
  std::optional<crdt::Value> agent;
  if (entry.agent) agent = json_to_doc_value(json::to_value(*entry.agent));
  json::Value status = json::to_value(entry.status);
  if (!status.is_string()) return fail(Error::schema("status not a string"));

  auto length = roots::check(doc_->length(roots::commands()));
  if (!length) return fail(std::move(length.error()));
  auto map = roots::check(doc_->list_insert_container(roots::commands(), *length, ContainerType::map));
  if (!map) return fail(std::move(map.error()));
  auto set = [&](std::string_view key, crdt::Value value) { return roots::check(doc_->map_set(*map, key, std::move(value))); };
  if (auto r = set("id", crdt::Value(entry.id)); !r) return r;
  if (auto r = set("kind", crdt::Value(payload_kind(entry.payload))); !r) return r;
  if (auto r = set("payload", std::move(payload)); !r) return r;
  if (auto r = set("issuedBy", crdt::Value(entry.issued_by)); !r) return r;
  if (auto r = set("issuedAt", crdt::Value(entry.issued_at)); !r) return r;
  if (based_on)
    if (auto r = set("basedOn", std::move(*based_on)); !r) return r;
  if (entry.expires_at)
    if (auto r = set("expiresAt", crdt::Value(*entry.expires_at)); !r) return r;
  if (agent)
    if (auto r = set("agent", std::move(*agent)); !r) return r;
  // "resolution" is written only when the command is settled.
  return set("status", crdt::Value(status.as_string()));
}

Result<void> ChatDoc::append_command(const SessionCommandEntry& entry) {
  auto guard = lock();
  return settle(append_command_locked(entry));
}

Result<std::vector<SessionCommandEntry>> ChatDoc::read_commands() const {
  std::vector<SessionCommandEntry> out;
  auto deep = doc_->deep_value(roots::commands());
  if (!deep) return out;
  json::Value list = doc_value_to_json(*deep);
  if (!list.is_array()) return out;
  for (auto& element : list.as_array()) {
    auto entry = json::read<SessionCommandEntry>(std::move(element));
    if (!entry) {
      LOG_WARN(log_target, "skipping malformed command entry", {"error", entry.error().message()});
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::vector<SessionCommandEntry>> ChatDoc::read_pending_commands() const {
  return once_per_version<std::vector<SessionCommandEntry>>(
      pending_memo_, [this](bool settled) { return read_pending_commands_now(settled); });
}

std::vector<SessionCommandEntry> ChatDoc::read_pending_commands_now(bool settled) const {
  std::vector<SessionCommandEntry> out;
  std::lock_guard scan(scan_mu_);
  std::size_t reads = 0;
  walk_pending(settled, reads, [&](const crdt::ContainerId& map) { read_pending_entry(map, out, reads); });
  command_entry_reads_.fetch_add(reads, std::memory_order_relaxed);
  return out;
}

bool ChatDoc::has_pending_commands() const {
  // As once_per_version: only while no writer holds the lock is no edit open.
  std::unique_lock writers(mu_, std::try_to_lock);
  std::lock_guard scan(scan_mu_);
  std::size_t reads = 0;
  bool any = false;
  walk_pending(writers.owns_lock(), reads, [&](const crdt::ContainerId&) { any = true; });
  command_entry_reads_.fetch_add(reads, std::memory_order_relaxed);
  return any;
}

void ChatDoc::walk_pending(bool settled, std::size_t& reads,
                           const std::function<void(const crdt::ContainerId&)>& each) const {
  // An unsettled walk keeps nothing it learns, but it still reads through
  // what the settled ones kept: the journal names every command map changed
  // since their mark, open edits included, so the status kept of any other
  // stands and only the named ones are read again.
  const auto since = since_kept(true, commands_mark_);
  const bool list_changed =
      since.changed && std::binary_search(since.changed->begin(), since.changed->end(), roots::commands());
  auto kept_pending = [&] {
    commands_mark_ = since.mark;
    for (const auto& element : pending_elements_) each(crdt::ContainerId::child_of(element, crdt::ContainerType::map));
  };
  if (settled && since.changed && !list_changed && pending_order_stands(*since.changed, reads)) return kept_pending();
  // Element ids and status stamps come from the state alone; only an
  // element not seen before, a status written since, and the pending
  // entries themselves are read.
  auto elements = doc_->element_ids(roots::commands());
  if (!elements) return;
  if (settled && list_changed && pending_list_grew(*since.changed, *elements, reads)) {
    command_elements_ = std::move(*elements);
    return kept_pending();
  }
  const auto pending = command_status_name(CommandStatus::Pending);
  std::vector<crdt::OpId> pending_elements;
  std::size_t position = 0;
  std::size_t count = 0;
  for (const auto& span : *elements) {
    for (crdt::Counter c = span.counter; c < span.end(); ++c, ++position) {
      ++count;
      const crdt::OpId element{span.peer, c};
      // A kept command map the journal did not name is as it was: read in
      // place, not copied (an unsettled walk copies what it reads again).
      if (auto found = scanned_.find(element); found != scanned_.end()) {
        const auto& kept = found->second;
        if (kept.map && kept.status_read && !since.names(*kept.map)) {
          if (!kept.pending) continue;
          pending_elements.push_back(element);
          each(*kept.map);
          continue;
        }
      }
      ScannedElement scratch;
      ScannedElement& seen = scanned_at(roots::commands(), scanned_, element, position, settled, reads, scratch);
      if (seen.map) {
        // A command map the journal did not name kept its status.
        if ((!seen.status_read || since.names(*seen.map)) &&
            key_changed(*seen.map, "status", seen.status_read, seen.status)) {
          ++reads;
          seen.pending = roots::string_of(doc_->get(*seen.map, "status")) == pending;
        }
      }
      if (!seen.pending) continue;
      pending_elements.push_back(element);
      each(*seen.map);
    }
  }
  if (settled) {
    prune_scanned(scanned_, *elements, count);
    pending_elements_ = std::move(pending_elements);
    commands_mark_ = since.mark;
    command_elements_ = std::move(*elements);
  }
}

bool ChatDoc::pending_list_grew(const std::vector<crdt::ContainerId>& changed, const std::vector<crdt::IdSpan>& elements,
                                std::size_t& reads) const {
  const auto kept = grown_from(command_elements_, elements);
  if (!kept) return false;
  // The commands kept in front, then the ones appended after them, in order.
  if (!kept_statuses_stand(changed, &command_elements_, reads)) return false;
  const auto pending = command_status_name(CommandStatus::Pending);
  std::size_t position = 0;
  bool keep = true;
  for (const auto& span : elements) {
    for (crdt::Counter c = span.counter; c < span.end(); ++c, ++position) {
      if (position < *kept) continue;
      const crdt::OpId element{span.peer, c};
      ScannedElement scratch;
      ScannedElement& seen = scanned_at(roots::commands(), scanned_, element, position, keep, reads, scratch);
      if (!keep) return false;
      if (seen.map && key_changed(*seen.map, "status", seen.status_read, seen.status)) {
        ++reads;
        seen.pending = roots::string_of(doc_->get(*seen.map, "status")) == pending;
      }
      if (seen.pending) pending_elements_.push_back(element);
    }
  }
  return true;
}

bool ChatDoc::pending_order_stands(const std::vector<crdt::ContainerId>& changed, std::size_t& reads) const {
  if (std::binary_search(changed.begin(), changed.end(), roots::commands())) return false;
  return kept_statuses_stand(changed, nullptr, reads);
}

bool ChatDoc::kept_statuses_stand(const std::vector<crdt::ContainerId>& changed, const std::vector<crdt::IdSpan>* within,
                                  std::size_t& reads) const {
  const auto pending = command_status_name(CommandStatus::Pending);
  for (const auto& map : changed) {
    auto* record = kept_record(scanned_, map);
    if (!record) continue;
    if (within && !std::ranges::any_of(*within, [&](const crdt::IdSpan& span) { return span.contains(map.creator); }))
      continue;
    auto& seen = *record;
    if (!key_changed(map, "status", seen.status_read, seen.status)) continue;
    ++reads;
    const bool was = seen.pending;
    seen.pending = roots::string_of(doc_->get(map, "status")) == pending;
    // A command that turns pending again needs its place in the list.
    if (seen.pending && !was) return false;
    if (!seen.pending && was) std::erase(pending_elements_, map.creator);
  }
  return true;
}

void ChatDoc::read_pending_entry(const crdt::ContainerId& map, std::vector<SessionCommandEntry>& out,
                                 std::size_t& reads) const {
  ++reads;
  auto deep = doc_->deep_value(map);
  if (!deep) return;
  auto entry = json::read<SessionCommandEntry>(doc_value_to_json(*deep));
  if (!entry) {
    LOG_WARN(log_target, "skipping malformed command entry", {"error", entry.error().message()});
    return;
  }
  out.push_back(std::move(*entry));
}

ChatDoc::SinceKept ChatDoc::since_kept(bool settled, const std::optional<std::uint64_t>& kept) const {
  if (!settled || !kept) return SinceKept{doc_->change_mark(), std::nullopt};
  auto changes = doc_->changes_since(*kept);
  return SinceKept{changes.mark, std::move(changes.containers)};
}

ChatDoc::ScannedElement* ChatDoc::kept_record(ScannedElements& known, const crdt::ContainerId& map) {
  if (map.root || map.type != crdt::ContainerType::map) return nullptr;
  auto found = known.find(map.creator);
  if (found == known.end() || found->second.map != map) return nullptr;
  return &found->second;
}

ChatDoc::ScannedElement& ChatDoc::scanned_at(const crdt::ContainerId& list, ScannedElements& known,
                                             crdt::OpId element, std::size_t position, bool& keep,
                                             std::size_t& reads, ScannedElement& scratch) const {
  if (auto found = known.find(element); found != known.end()) {
    if (keep) return found->second;
    scratch = found->second;
    return scratch;
  }
  ScannedElement seen;
  ++reads;
  // Anything but a map cannot decode as an entry.
  seen.map = roots::container_of(doc_->get_at(list, position), crdt::ContainerType::map);
  if (seen.map && *seen.map != crdt::ContainerId::child_of(element, crdt::ContainerType::map)) keep = false;
  if (keep) return known.emplace(element, std::move(seen)).first->second;
  scratch = std::move(seen);
  return scratch;
}

void ChatDoc::prune_scanned(ScannedElements& known, const std::vector<crdt::IdSpan>& elements, std::size_t count) {
  // Elements deleted since stay behind until they outnumber the list.
  if (known.size() <= 2 * count + 64) return;
  ScannedElements kept;
  for (const auto& span : elements)
    for (crdt::Counter c = span.counter; c < span.end(); ++c)
      if (auto it = known.find(crdt::OpId{span.peer, c}); it != known.end()) kept.insert(*it);
  known = std::move(kept);
}

bool ChatDoc::key_changed(const crdt::ContainerId& map, std::string_view key, bool& read,
                          std::optional<crdt::KeyStamp>& stamp) const {
  auto now = doc_->key_stamp(map, key);
  auto current = now ? *now : std::nullopt;
  if (read && stamp == current) return false;
  read = true;
  stamp = current;
  return true;
}

Result<std::optional<crdt::ContainerId>> ChatDoc::command_map_locked(std::string_view id) const {
  auto elements = roots::check(doc_->element_ids(roots::commands()));
  if (!elements) return fail(std::move(elements.error()));
  std::lock_guard scan(scan_mu_);
  // The caller holds the lock, so no edit is open: a command map the journal
  // did not name since the last look kept its id, and only the others are
  // asked for their "id" stamp. The walk goes to the end so that every id
  // it keeps is current at the mark.
  const auto since = since_kept(true, command_ids_mark_);
  std::size_t reads = 0;
  std::size_t position = 0;
  bool keep = true;
  std::optional<crdt::ContainerId> found;
  for (const auto& span : *elements) {
    for (crdt::Counter c = span.counter; c < span.end(); ++c, ++position) {
      const crdt::OpId element{span.peer, c};
      ScannedElement scratch;
      ScannedElement& seen = scanned_at(roots::commands(), scanned_, element, position, keep, reads, scratch);
      // Entries that are not maps are skipped, not taken for the command.
      if (!seen.map) continue;
      if ((!seen.id_read || since.names(*seen.map)) && key_changed(*seen.map, "id", seen.id_read, seen.id_stamp)) {
        ++reads;
        seen.id = roots::string_of(doc_->get(*seen.map, "id"));
      }
      if (!found && seen.id == id) found = seen.map;
    }
  }
  command_ids_mark_ = keep ? std::optional(since.mark) : std::nullopt;
  command_entry_reads_.fetch_add(reads, std::memory_order_relaxed);
  return found;
}

Result<void> ChatDoc::set_command_outcome(std::string_view id, CommandStatus status,
                                          const std::optional<std::string>& resolution) {
  auto guard = lock();
  auto map = command_map_locked(id);
  if (!map) return fail(std::move(map.error()));
  if (!*map) return fail("command " + std::string(id) + " not found");
  auto r = roots::check(doc_->map_set(**map, "status", crdt::Value(std::string(command_status_name(status)))));
  if (r && resolution) r = roots::check(doc_->map_set(**map, "resolution", crdt::Value(*resolution)));
  return settle(std::move(r));
}

Result<bool> ChatDoc::remove_commands(const std::vector<std::string>& ids) {
  auto guard = lock();
  bool changed = false;
  auto written = [&]() -> Result<void> {
    auto length = roots::check(doc_->length(roots::commands()));
    if (!length) return fail(std::move(length.error()));
    for (std::size_t i = *length; i-- > 0;) {
      auto map = roots::container_of(doc_->get_at(roots::commands(), i), crdt::ContainerType::map);
      if (!map) continue;
      auto stored = roots::string_of(doc_->get(*map, "id"));
      if (!stored || std::ranges::find(ids, *stored) == ids.end()) continue;
      if (auto r = roots::check(doc_->list_delete(roots::commands(), i, 1)); !r) return r;
      changed = true;
    }
    return {};
  }();
  if (auto r = settle(std::move(written)); !r) return fail(std::move(r.error()));
  return changed;
}

}  // namespace tessarin::doc
