#include "engine/dochost/transcript_cache.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "doc/chat/doc_values.hpp"
#include "engine/dochost/transcript_reads.hpp"

namespace tessarin::engine::dochost {

namespace {

using crdt::ContainerId;
using crdt::ContainerType;

constexpr std::string_view log_target = "tessarin_engine::doc_host";
// Beyond this many distinct containers between two reads, the next read is
// a full one rather than a long list of look-ups.
constexpr std::size_t noted_limit = 65536;

Result<TranscriptEntries> whole_read(const doc::ChatDoc& doc) {
  auto entries = read_transcript(doc);
  if (!entries) return std::unexpected(entries.error());
  return shared_entries(std::move(*entries));
}

ContainerId messages_root() { return crdt::Document::root("messages", ContainerType::list); }

std::optional<ContainerId> container_in(const Result<crdt::Value>& value) {
  if (!value) return std::nullopt;
  if (const auto* id = value->get_if<ContainerId>()) return *id;
  return std::nullopt;
}

// Every container nested in `container`, whose deep value is `deep`. A
// shape that disagrees with the deep value was changed meanwhile; its
// notice brings the message back for another read.
void collect_nested(const crdt::Document& doc, const ContainerId& container, const crdt::Value& deep,
                    std::vector<ContainerId>& out) {
  if (container.type == ContainerType::map) {
    const auto* map = deep.get_if<crdt::ValueMap>();
    if (!map) return;
    for (const auto& [key, value] : *map) {
      auto child = container_in(doc.get(container, key));
      if (!child) continue;
      out.push_back(*child);
      collect_nested(doc, *child, value, out);
    }
  } else if (container.type == ContainerType::list || container.type == ContainerType::movable_list) {
    const auto* list = deep.get_if<crdt::ValueList>();
    if (!list) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto child = container_in(doc.get_at(container, i));
      if (!child) continue;
      out.push_back(*child);
      collect_nested(doc, *child, (*list)[i], out);
    }
  }
}

SharedMessageEntry salvaged(const crdt::Value& deep, std::string_view chat_id) {
  auto entry = doc::salvage_message_entry(doc::doc_value_to_json(deep));
  if (entry) return std::make_shared<const doc::SessionMessageEntry>(std::move(*entry));
  LOG_WARN(log_target, "skipping unsalvageable transcript entry", {"chat", chat_id},
           {"error", entry.error().message()});
  return nullptr;
}

}  // namespace

void TranscriptCache::follow() { following_ = true; }

void TranscriptCache::note(std::span<const ContainerId> changed) {
  std::lock_guard lock(noted_mu_);
  if (!recording_ || noted_.overflow) return;
  noted_.containers.insert(changed.begin(), changed.end());
  if (noted_.containers.size() > noted_limit) {
    noted_.overflow = true;
    noted_.containers.clear();
  }
}

void TranscriptCache::forget() {
  {
    std::lock_guard lock(noted_mu_);
    recording_ = false;
    noted_ = {};
  }
  valid_ = false;
  doc_ = nullptr;
  clear_kept();
  known_maps_.clear();
}

void TranscriptCache::clear_kept() {
  order_.clear();
  elements_.clear();
  slot_of_.clear();
  messages_.clear();
  owner_.clear();
}

bool TranscriptCache::reads_changes_only(const doc::ChatDoc& doc) {
  if (!following_ || !valid_ || doc_ != &doc) return false;
  std::lock_guard lock(noted_mu_);
  return !noted_.overflow;
}

TranscriptCache::Noted TranscriptCache::take_noted() {
  std::lock_guard lock(noted_mu_);
  recording_ = true;
  return std::exchange(noted_, Noted{});
}

Result<TranscriptEntries> TranscriptCache::read(const doc::ChatDoc& doc, std::string_view chat_id) {
  if (!following_) return whole_read(doc);
  // Recording starts before the document is read: a change the read misses
  // is noted for the next one.
  auto noted = take_noted();
  bool kept = valid_ && doc_ == &doc && !noted.overflow;
  if (kept) {
    ContainerSet dirty;
    for (const auto& container : noted.containers)
      if (auto owner = owner_.find(container); owner != owner_.end()) dirty.insert(owner->second);
    if (noted.containers.contains(messages_root())) {
      kept = read_list(doc, chat_id, dirty);
    } else {
      for (const auto& map : dirty)
        if (kept) kept = read_message(doc, chat_id, map);
    }
  }
  if (!kept) {
    clear_kept();
    // Element ids name values only within one document's history.
    if (doc_ != &doc) known_maps_.clear();
    valid_ = false;
    if (!read_list(doc, chat_id, {})) {
      clear_kept();
      return whole_read(doc);
    }
    doc_ = &doc;
    valid_ = true;
  }
  return fold_continuations(assemble());
}

bool TranscriptCache::read_list(const doc::ChatDoc& chat, std::string_view chat_id, const ContainerSet& dirty) {
  const auto& doc = chat.document();
  // The element ids come from the state alone; an element's value is read
  // only the first time (a long chat's old elements live in compressed
  // history). Only committed elements are remembered: an open edit's could
  // be rolled back and their ids reused.
  auto spans = doc.element_ids(messages_root());
  if (!spans) spans.emplace();  // an absent list reads as empty
  const auto committed = doc.version();
  std::vector<crdt::OpId> elements;
  for (const auto& span : *spans)
    for (crdt::Counter c = span.counter; c < span.end(); ++c) elements.push_back(crdt::OpId{span.peer, c});

  // A list that grew at its end keeps the slots of what it held before;
  // only the messages changes touched among them are read again.
  // (A failed read leaves the slots half made; the caller then drops them.)
  std::size_t start = 0;
  if (!elements_.empty() && elements_.size() <= elements.size() &&
      std::equal(elements_.begin(), elements_.end(), elements.begin()))
    start = elements_.size();
  if (start == 0) {
    // Walked afresh: messages still there are kept, the others go below.
    slot_of_.clear();
  } else {
    // The old tail's elements are walked again; their messages too.
    for (std::size_t i = start; i < order_.size(); ++i) {
      if (!order_[i].map) continue;
      slot_of_.erase(*order_[i].map);
      drop_message(*order_[i].map);
    }
  }
  order_.resize(start);
  for (const auto& map : dirty)
    if (slot_of_.contains(map) && !read_message(chat, chat_id, map)) return false;

  std::size_t reusable = start;
  for (std::size_t position = start; position < elements.size(); ++position) {
    const crdt::OpId element = elements[position];
    if (reusable == position && committed.contains(element)) reusable = position + 1;
    std::optional<ContainerId> map;
    if (known_maps_.contains(element)) {
      map = ContainerId::child_of(element, ContainerType::map);
    } else {
      auto value = doc.get_at(messages_root(), position);
      if (!value) return false;  // the list shrank meanwhile
      map = container_in(value);
      if (map && map->type != ContainerType::map) {
        // A list or text where a message belongs never reads as one.
        auto deep = doc.deep_value(*map);
        if (deep) (void)salvaged(*deep, chat_id);
        order_.push_back(Slot{std::nullopt, nullptr});
        continue;
      }
      if (!map) {
        order_.push_back(Slot{std::nullopt, salvaged(*value, chat_id)});
        continue;
      }
      if (*map == ContainerId::child_of(element, ContainerType::map) && committed.contains(element))
        known_maps_.insert(element);
    }
    if (!messages_.contains(*map) || dirty.contains(*map))
      if (!read_message(chat, chat_id, *map)) return false;
    slot_of_.insert_or_assign(*map, position);
    order_.push_back(Slot{map, messages_.at(*map).entry});
  }
  // Elements deleted since stay remembered until they outnumber the list.
  if (known_maps_.size() > 2 * elements.size() + 64) {
    std::unordered_set<crdt::OpId, crdt::OpIdHash> kept;
    for (const auto& element : elements)
      if (known_maps_.contains(element)) kept.insert(element);
    known_maps_ = std::move(kept);
  }
  if (start == 0) {
    std::vector<ContainerId> gone;
    for (const auto& [map, message] : messages_)
      if (!slot_of_.contains(map)) gone.push_back(map);
    for (const auto& map : gone) drop_message(map);
  }
  elements.resize(reusable);
  elements_ = std::move(elements);
  return true;
}

bool TranscriptCache::read_message(const doc::ChatDoc& chat, std::string_view chat_id, const ContainerId& map) {
  const auto& doc = chat.document();
  drop_message(map);
  auto deep = doc.deep_value(map);
  if (!deep) return false;
  Message message;
  message.containers.push_back(map);
  collect_nested(doc, map, *deep, message.containers);
  message.entry = salvaged(*deep, chat_id);
  for (const auto& container : message.containers) owner_.insert_or_assign(container, map);
  if (auto slot = slot_of_.find(map); slot != slot_of_.end()) order_[slot->second].entry = message.entry;
  messages_.insert_or_assign(map, std::move(message));
  return true;
}

void TranscriptCache::drop_message(const ContainerId& map) {
  auto found = messages_.find(map);
  if (found == messages_.end()) return;
  for (const auto& container : found->second.containers) {
    auto owner = owner_.find(container);
    if (owner != owner_.end() && owner->second == map) owner_.erase(owner);
  }
  messages_.erase(found);
}

TranscriptEntries TranscriptCache::assemble() const {
  TranscriptEntries out;
  out.reserve(order_.size());
  for (const auto& slot : order_)
    if (slot.entry) out.push_back(slot.entry);
  return out;
}

}  // namespace tessarin::engine::dochost
