// Helpers for chat-document tests: a root container as compact JSON text,
// and a counter of the document's commits.
#pragma once

#include <atomic>
#include <memory>
#include <string>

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

}  // namespace tessarin::doc::testing
