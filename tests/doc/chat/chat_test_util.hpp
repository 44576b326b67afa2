// Helpers for chat-document tests: a root container as compact JSON text,
// a counter of the document's commits, and direct edits of the document.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json/text.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/chat/doc_values.hpp"

namespace tessarin::doc::testing {

inline std::string root_json(const ChatDoc& doc, std::string_view name, crdt::ContainerType type) {
  auto deep = doc.document().deep_value(crdt::Document::root(name, type));
  if (!deep) return "error: " + deep.error().message();
  return json::write(doc_value_to_json(*deep));
}
inline std::string meta_json(const ChatDoc& doc) { return root_json(doc, "meta", crdt::ContainerType::map); }
inline std::string messages_json(const ChatDoc& doc) { return root_json(doc, "messages", crdt::ContainerType::list); }
inline std::string commands_json(const ChatDoc& doc) { return root_json(doc, "commands", crdt::ContainerType::list); }
inline std::string queue_json(const ChatDoc& doc) { return root_json(doc, "queue", crdt::ContainerType::movable_list); }

// Counts local commits (each one an update leaving the engine) and their bytes.
struct CommitCounter {
  explicit CommitCounter(ChatDoc& doc)
      : sub(doc.document().subscribe_local_update([this](std::span<const std::uint8_t> update) {
          ++commits;
          bytes += update.size();
        })) {}
  std::atomic<int> commits{0};
  std::atomic<std::size_t> bytes{0};
  crdt::Subscription sub;
};

inline std::shared_ptr<ChatDoc> new_chat(std::string_view id = "c1") {
  auto doc = ChatDoc::init_meta(id);
  return doc ? *doc : nullptr;
}

// A new chat and a second device's copy of it, with a peer id of its own.
inline std::pair<std::shared_ptr<ChatDoc>, std::shared_ptr<ChatDoc>> host_and_peer() {
  auto host = new_chat();
  auto peer = *ChatDoc::load(host->export_snapshot().value());
  peer->document().set_peer_id(host->document().peer_id() + 1);
  return {host, peer};
}

// Imports a blob as sync does, under the document's lock.
inline void import_into(ChatDoc& doc, std::span<const std::uint8_t> blob) {
  auto guard = doc.lock();
  ASSERT_TRUE(doc.document().import(blob, "peer"));
}

// The map of the element at `index` of `list`, if it is one.
inline std::optional<crdt::ContainerId> map_element(ChatDoc& doc, const crdt::ContainerId& list, std::size_t index) {
  auto element = doc.document().get_at(list, index);
  if (!element) return std::nullopt;
  const auto* map = element->get_if<crdt::ContainerId>();
  if (!map || map->type != crdt::ContainerType::map) return std::nullopt;
  return *map;
}

}  // namespace tessarin::doc::testing
