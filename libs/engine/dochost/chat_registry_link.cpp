/*
 * Answers the document host's lookups from the registry document and hands row changes to the
 * workspace writers. Lookups run as callbacks inside the replica's `read`; writes are separate
 * calls.
 */
#include "engine/dochost/chat_registry_link.hpp"

#include "base/log/log.hpp"
#include "doc/registry/tables.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

Result<std::optional<dochost::ChatRowView>> ChatRegistryLink::chat_row(std::string_view chat_id) const {
  return host_->read([&](const registry::RegistryDoc& doc) -> std::optional<dochost::ChatRowView> {
    auto row = registry::chat_row(doc, chat_id);
    // An unknown chat is a successful empty answer, not an error.
    if (!row) return std::nullopt;
    return dochost::ChatRowView{.room_gen = row->room_gen, .device_id = row->device_id};
  });
}

std::optional<std::string> ChatRegistryLink::device_version(std::string_view device_id) const {
  return host_->read([&](const registry::RegistryDoc& doc) -> std::optional<std::string> {
    // A linear scan in which the first row with this id decides.
    for (auto& row : registry::device_rows(doc))
      if (row.id == device_id) return row.version;
    return std::nullopt;
  });
}

bool ChatRegistryLink::flip_chat_to_chat2(std::string_view chat_id) {
  return workspace::flip_chat_to_chat2(*host_, chat_id);
}

bool ChatRegistryLink::unarchive_chat(std::string_view chat_id) {
  // A missing row counts as not archived, so nothing is written for an unknown chat.
  const bool archived = host_->read([&](const registry::RegistryDoc& doc) {
    auto row = registry::chat_row(doc, chat_id);
    return row && row->archived;
  });
  if (!archived) return false;
  auto unarchived = workspace::set_chat_archived(*host_, chat_id, false);
  if (!unarchived) {
    // The failure reaches the caller only as false, the same answer as for a chat that was not
    // archived; the log keeps the reason.
    LOG_WARN(log_target, "unarchive on send failed", {"chat", chat_id},
             {"error", unarchived.error().message()});
    return false;
  }
  return *unarchived;
}

}  // namespace tessarin::engine
