// The workspace document of engines before the registry replica, written
// with this engine's own CRDT document: root maps "devices", "spaces",
// "chats" and "sessions", each row under its key as a nested map whose
// members are the record's JSON fields. A row given as anything but a JSON
// object is stored as that plain value, as a damaged document would hold it.
//
// Header-only; one test thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "crdt/document.hpp"
#include "doc/chat/doc_values.hpp"

namespace tessarin::test {

struct LegacyRow {
  std::string container;  // "devices", "spaces", "chats" or "sessions"
  std::string key;
  std::string json;  // the row's JSON text
};

// The document's snapshot bytes, as the docs store keeps them.
inline std::vector<std::uint8_t> legacy_workspace_bytes(const std::vector<LegacyRow>& rows) {
  crdt::Document doc(0x51);
  for (const auto& row : rows) {
    const auto root = crdt::Document::root(row.container, crdt::ContainerType::map);
    auto value = json::parse(row.json);
    if (!value) throw std::runtime_error("fixture row does not parse: " + row.json);
    if (value->kind() != json::Kind::Object) {
      (void)doc.map_set(root, row.key, doc::json_to_doc_value(*value));
      continue;
    }
    auto map = doc.map_set_container(root, row.key, crdt::ContainerType::map);
    if (!map) throw std::runtime_error("fixture row map: " + map.error().message());
    for (const auto& member : value->as_object().entries)
      (void)doc.map_set(*map, member.key, doc::json_to_doc_value(member.value));
  }
  doc.commit();
  return doc.export_snapshot();
}

// A workspace of one earlier engine: two devices (`device_id` among them,
// as the device this engine runs on), a space, two chats and a session,
// with row keys that are not the rows' ids (the chats' keys in the opposite
// order of their ids).
inline std::vector<LegacyRow> legacy_workspace_rows(const std::string& device_id) {
  return {
      {"devices", "k-this",
       R"({"id":")" + device_id +
           R"(","name":"Work laptop","platform":"linux","lastSeenAt":1700000500000,"createdAt":1690000000000,)"
           R"("version":"0.3.2","cursorSdkVersion":"1.2.0","cursorSdkEngineVersion":"0.3.2",)"
           R"("capabilities":["projectless-scratch-v1"],"retiredField":7})"},
      {"devices", "k-old", R"({"id":"dev-old","name":"Old desktop","platform":"windows"})"},
      {"spaces", "k-space",
       R"({"id":"sp-1","deviceId":")" + device_id +
           R"(","path":"/home/u/proj","name":"proj","gitDetected":true,"gitCheckedAt":1700000100000,)"
           R"("checkoutId":"co-1","repositoryId":"repo-1","githubRepo":"u/proj","createdAt":1695000000000})"},
      {"chats", "k-chat-1",
       R"({"id":"c-2","deviceId":")" + device_id +
           R"(","title":"Second","archived":true,"cwd":"/home/u/proj","branch":"tessarin/fix",)"
           R"("checkoutId":"co-1","config":{"harness":"codex","model":"gpt-5","sandbox":"read-only"},)"
           R"("lastMessagePreview":"done","lastMessageAt":1700000200000,"createdAt":1699000000000,)"
           R"("harnessSessionId":"hs-9","harnessSessionCwd":"/home/u/proj","harnessSessionHarness":"codex",)"
           R"("spaceId":"sp-1","parentChatId":"c-1","lastSeenAt":1700000300000,"roomGen":3,)"
           R"("sourceContext":{"checkoutId":"co-1","repoRoot":"/home/u/proj","cwd":"/home/u/proj",)"
           R"("branch":"tessarin/fix","observedAt":"2023-11-14T22:13:20Z"}})"},
      {"chats", "k-chat-2", R"({"id":"c-1","deviceId":")" + device_id + R"(","createdAt":1698000000000})"},
      {"sessions", "k-session",
       R"({"chatId":"c-2","deviceId":")" + device_id +
           R"(","status":"awaitingInput","lastCompletedTurn":"turn-4",)"
           R"("startedAt":1700000150000,"updatedAt":1700000250000,"runningSubagents":2})"},
  };
}

}  // namespace tessarin::test
