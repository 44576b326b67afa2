/*
 * Reads by copying the chat's row out through the host's `read` and picking one field from it,
 * hands most changes to the workspace writers, and queues the conversation source stamp itself. A
 * missing row is a normal case: the getters give none and the stamp queues nothing. Remote starts
 * are judged from the host's device options and mesh settings alone, without looking at a chat.
 */
#include "engine/sessions/turn_registry_link.hpp"

#include "base/json/codec.hpp"
#include "doc/registry/tables.hpp"
#include "engine/workspace/kept_writers.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine {

std::optional<registry::Chat> TurnRegistryLink::row(std::string_view chat_id) const {
  return host_->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat_id); });
}

std::optional<std::string> TurnRegistryLink::chat_cwd(std::string_view chat_id) const {
  auto chat = row(chat_id);
  // An empty folder string counts as no folder, the same as a missing row.
  if (!chat || !chat->cwd || chat->cwd->empty()) return std::nullopt;
  return chat->cwd;
}

std::optional<doc::ChatConfig> TurnRegistryLink::chat_config(std::string_view chat_id) const {
  auto chat = row(chat_id);
  if (!chat) return std::nullopt;
  return chat->config;
}

Result<bool> TurnRegistryLink::set_chat_config(std::string_view chat_id, const doc::ChatConfig& config) {
  return workspace::set_chat_config(*host_, chat_id, config);
}

Result<void> TurnRegistryLink::ensure_chat_space(std::string_view chat_id, std::string_view cwd) {
  return workspace::ensure_chat_row(*host_, chat_id, std::string(cwd));
}

rt::Awaitable<Result<void>> TurnRegistryLink::set_chat_worktree(std::string chat_id, std::string folder,
                                                                std::string branch) {
  return workspace::keep_chat_worktree(host_, std::move(chat_id), std::move(folder), std::move(branch));
}

void TurnRegistryLink::stamp_conversation_source(std::string_view chat_id, const sessions::ChatCheckout& checkout) {
  host_->write([&](registry::RegistryDoc& doc) {
    // The row test and the queueing happen inside one `write` call, so an update is queued only
    // after the row was found there.
    if (!doc.row_exists("chats", chat_id)) return;
    registry::FieldMap set{{"sourceContext", json::to_value(checkout)},
                           {"branch", json::Value(checkout.branch)},
                           {"checkoutId", json::Value(checkout.checkout_id)}};
    doc.queue_row_op("chats", std::string(chat_id), registry::RowOpKind::Update, std::move(set));
  });
}

std::optional<std::string> TurnRegistryLink::refuse_remote_start(std::string_view agent_device_id) const {
  const auto& self = host_->options().device_id;
  // An agent on this device passes without asking the mesh settings; for another device, an error
  // verdict's message becomes the refusal text.
  if (agent_device_id == self) return std::nullopt;
  auto verdict = host_->mesh_settings().check_remote_start(self, host_->options().device_name);
  if (verdict) return std::nullopt;
  return verdict.error().message();
}

}  // namespace tessarin::engine
