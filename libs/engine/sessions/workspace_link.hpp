// The session runtime's link to the registry replica (the workspace host):
// a chat's run settings read from its "chats" row and the limit-resume
// preferences; its "sessions" row, last message and agent session written
// by the host's row writers; its title and branch by the kept ones.
//
// Thread-safe; every call takes the replica's lock briefly and never waits
// for the network.
#pragma once

#include <memory>

#include "engine/sessions/links.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::sessions {

class WorkspaceLink final : public SessionRegistry {
public:
  explicit WorkspaceLink(std::shared_ptr<workspace::WorkspaceHost> host) : host_(std::move(host)) {}

  Result<std::optional<ChatRunRow>> chat_run_row(std::string_view chat_id) const override;
  bool holds_chat(std::string_view chat_id) const override;
  void put_session(const SessionStatusRecord& record) override;
  void set_last_message(std::string_view chat_id, std::string_view text) override;
  void set_provider_session(std::string_view chat_id, const ProviderSession& session) override;
  rt::Awaitable<Result<bool>> set_chat_title(std::string chat_id, std::string title) override;
  rt::Awaitable<Result<bool>> set_chat_branch(std::string chat_id, std::string branch) override;

private:
  std::shared_ptr<workspace::WorkspaceHost> host_;
};

}  // namespace tessarin::engine::sessions
