#include "engine/core/chat_registry_link.hpp"

#include "doc/registry/tables.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine {

Result<std::optional<dochost::ChatRowView>> ChatRegistryLink::chat_row(std::string_view chat_id) const {
  return host_->read([&](const registry::RegistryDoc& doc) -> std::optional<dochost::ChatRowView> {
    auto row = registry::chat_row(doc, chat_id);
    if (!row) return std::nullopt;
    return dochost::ChatRowView{.room_gen = row->room_gen, .device_id = row->device_id};
  });
}

bool ChatRegistryLink::flip_chat_to_chat2(std::string_view chat_id) {
  return workspace::flip_chat_to_chat2(*host_, chat_id);
}

}  // namespace tessarin::engine
