#include "engine/terminals/terminal_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "api/terminals/terminal_params.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/repos/repo_methods.hpp"

namespace tessarin::engine::terminals {

namespace {

using dispatch::make_arm;

std::optional<registry::Chat> find_chat(const TerminalServices& s, std::string_view id) {
  if (!s.registry) return std::nullopt;
  return s.registry->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, id); });
}

// The folder text the terminal starts in (api::terminal_folder_text), as
// the registry holds the chat and a canvas chat's space.
std::string folder_text(const TerminalServices& s, const api::OpenTerminalParams& p) {
  auto chat = find_chat(s, p.chat_id);
  std::optional<std::string> canvas;
  if (auto space_id = api::canvas_space_of(p.chat_id); space_id && s.registry) {
    auto space = s.registry->read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, *space_id); });
    if (space) canvas = space->path;
  }
  return api::terminal_folder_text(p, chat ? chat->cwd : std::nullopt, canvas);
}

rt::Awaitable<Result<TerminalInfo>> open(TerminalServices s, api::OpenTerminalParams p) {
  auto text = folder_text(s, p);
  // Named, not a temporary in the awaited call (GCC 12 destroys those twice).
  auto start = [s, p, text]() -> Result<TerminalInfo> {
    auto folder = s.repos ? repos::ensure_chat_folder(text, s.repos->scratch_root(), repos::home_lookup(s.repos->env))
                          : Result<std::string>(text);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return s.terminals->open_terminal({.cwd = *folder, .cols = p.cols, .rows = p.rows});
  };
  auto opened = co_await rt::run_blocking(std::move(start));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (find_chat(s, p.chat_id))
    if (auto tied = s.terminals->set_chat(opened->id, p.chat_id); !tied) co_return std::unexpected(std::move(tied.error()));
  co_return std::move(*opened);
}

}  // namespace

Result<void> register_terminal_methods(dispatch::MethodTableBuilder& table, TerminalServices services) {
  using api::Method;
  auto terminals = services.terminals;
  const std::pair<Method, dispatch::Arm> arms[] = {
      {Method::OpenTerminal,
       make_arm<api::OpenTerminalParams>([services](api::OpenTerminalParams p) { return open(services, std::move(p)); })},
      {Method::WriteTerminal, make_arm<api::WriteTerminalParams>([terminals](api::WriteTerminalParams p) -> Result<api::OkReply> {
         if (auto wrote = terminals->write(p.terminal_id, decode_terminal_input(p.data)); !wrote)
           return std::unexpected(std::move(wrote.error()));
         return api::OkReply{};
       })},
      {Method::ResizeTerminal,
       make_arm<api::ResizeTerminalParams>([terminals](api::ResizeTerminalParams p) -> Result<api::OkReply> {
         if (auto resized = terminals->resize(p.terminal_id, p.cols, p.rows); !resized)
           return std::unexpected(std::move(resized.error()));
         return api::OkReply{};
       })},
      {Method::CloseTerminal, make_arm<api::TerminalIdParams>([terminals](api::TerminalIdParams p) -> Result<api::OkReply> {
         if (auto closed = terminals->close(p.terminal_id); !closed) return std::unexpected(std::move(closed.error()));
         return api::OkReply{};
       })},
      {Method::SubscribeTerminal,
       make_arm<api::SubscribeTerminalParams>(
           [terminals](api::SubscribeTerminalParams p) -> Result<rpc::ReplyStreamPtr> {
             auto events = terminals->subscribe(p.terminal_id, p.after_seq.value_or(0));
             if (!events) return std::unexpected(std::move(events.error()));
             return std::make_unique<rpc::ChannelStream>(std::move(*events));
           })},
  };
  for (const auto& [method, arm] : arms)
    if (auto r = table.add(method, arm); !r) return r;
  return {};
}

}  // namespace tessarin::engine::terminals
