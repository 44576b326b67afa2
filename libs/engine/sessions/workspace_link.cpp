/*
 * Connects a chat session to its registry row. Reads run inside a callback given to the host and
 * build plain values there, while writes are handed to the workspace writer functions. The plain
 * setters return nothing, so a caller learns no outcome from them; the title and branch setters
 * return an awaitable result.
 */
#include "engine/sessions/workspace_link.hpp"

#include "doc/registry/preferences.hpp"
#include "engine/workspace/kept_writers.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::sessions {

Result<std::optional<ChatRunRow>> WorkspaceLink::chat_run_row(std::string_view chat_id) const {
  return host_->read([&](const registry::RegistryDoc& doc) -> Result<std::optional<ChatRunRow>> {
    auto row = registry::chat_row(doc, chat_id);
    // A chat without a row is a successful read of nothing, not an error, so callers must check
    // both layers of the result.
    if (!row) return std::optional<ChatRunRow>{};
    ChatRunRow out;
    out.cwd = row->cwd;
    out.config = row->config;
    out.host_device_id = row->device_id;
    out.title = row->title;
    out.branch = row->branch;
    // An empty session id counts as no session. The kind also stays empty when the row names no
    // harness.
    if (row->harness_session_id && !row->harness_session_id->empty()) {
      std::optional<doc::HarnessKind> kind;
      if (row->harness_session_harness) kind = proto::harness_from_id(*row->harness_session_harness);
      out.provider_session = ProviderSession{*row->harness_session_id, row->harness_session_cwd.value_or(""), kind};
    }
    // The general preference comes first and the chat's own entry replaces it: general on with
    // this chat off gives off. If a chat were listed twice, the last entry would win.
    auto prefs = registry::limit_resume_prefs(doc);
    out.limit_resume = prefs.on;
    for (const auto& chat : prefs.sessions)
      if (chat.session_id == chat_id) out.limit_resume = chat.on;
    return std::optional<ChatRunRow>(std::move(out));
  });
}

bool WorkspaceLink::holds_chat(std::string_view chat_id) const {
  return host_->read([&](const registry::RegistryDoc& doc) { return doc.row_exists("chats", chat_id); });
}

void WorkspaceLink::put_session(const SessionStatusRecord& record) { workspace::put_session(*host_, record); }

void WorkspaceLink::set_last_message(std::string_view chat_id, std::string_view text) {
  workspace::set_last_message(*host_, chat_id, text);
}

void WorkspaceLink::set_provider_session(std::string_view chat_id, const ProviderSession& session) {
  std::optional<proto::HarnessKind> kind = session.kind;
  workspace::set_harness_session(*host_, chat_id, session.session_id, session.cwd, kind);
}

rt::Awaitable<Result<bool>> WorkspaceLink::set_chat_title(std::string chat_id, std::string title) {
  // Hands over the shared pointer itself, where the plain setters pass a reference.
  return workspace::keep_chat_title(host_, std::move(chat_id), std::move(title));
}

rt::Awaitable<Result<bool>> WorkspaceLink::set_chat_branch(std::string chat_id, std::string branch) {
  return workspace::keep_chat_branch(host_, std::move(chat_id), std::move(branch));
}

}  // namespace tessarin::engine::sessions
