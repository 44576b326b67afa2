// The chat document host's view of the registry replica: a chat's room
// generation and hosting device from its row, the flip of a row to the
// chat2 room, and bringing an archived chat back when the user sends into it. Each call takes the replica's lock briefly; thread-safe.
#pragma once

#include <memory>

#include "engine/dochost/doc_host.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine {

class ChatRegistryLink final : public dochost::ChatRegistry {
public:
  explicit ChatRegistryLink(std::shared_ptr<workspace::WorkspaceHost> host) : host_(std::move(host)) {}

  Result<std::optional<dochost::ChatRowView>> chat_row(std::string_view chat_id) const override;
  bool flip_chat_to_chat2(std::string_view chat_id) override;
  bool unarchive_chat(std::string_view chat_id) override;
  std::optional<std::string> device_version(std::string_view device_id) const override;

private:
  std::shared_ptr<workspace::WorkspaceHost> host_;
};

}  // namespace tessarin::engine
