/*
 * Gathers a chat's recently touched files from two sources, its tool calls and the published diff
 * of its checkout. recent_chat_files does the choosing over plain values. chat_recent_files wraps
 * it in a callback that fetches those values anew on each call, and whatever it cannot fetch
 * simply adds no paths.
 */
#include "engine/diffs/recent_files.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>
#include <variant>

#include "base/text/unicode.hpp"

namespace tessarin::engine::diffs {

namespace {

// The path a file tool names; none for the other tools.
std::optional<std::string> tool_path(const doc::ToolCall& call) {
  return std::visit(
      [](const auto& tool) -> std::optional<std::string> {
        using T = std::decay_t<decltype(tool)>;
        // A tool type that is not listed here falls to the other branch and adds no path.
        if constexpr (std::is_same_v<T, doc::tool::ReadFile> || std::is_same_v<T, doc::tool::WriteFile> ||
                      std::is_same_v<T, doc::tool::EditFile> || std::is_same_v<T, doc::tool::ApplyPatch> ||
                      std::is_same_v<T, doc::tool::Search>)
          return tool.path;  // optional for a patch or a search
        else
          return std::nullopt;
      },
      static_cast<const doc::ToolCall::variant&>(call));
}

// The id is tried against every diff before any folder is compared, so a folder match cannot win
// over an id match. An id that matches nothing still falls back to the folder. The result points
// into `diffs` and lives no longer than it.
const PublishedDiff* chat_checkout(const registry::Chat& row, const std::vector<PublishedDiff>& diffs) {
  if (row.checkout_id)
    for (const auto& d : diffs)
      if (d.checkout_id == *row.checkout_id) return &d;
  if (row.cwd)
    for (const auto& d : diffs)
      if (d.cwd == *row.cwd) return &d;
  return nullptr;
}

}  // namespace

std::vector<std::string> recent_chat_files(const std::vector<doc::SessionMessageEntry>& messages,
                                           const std::optional<registry::Chat>& row,
                                           const std::vector<PublishedDiff>& diffs) {
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    if (out.size() >= recent_files_cap || text::trim(path).empty()) return;
    // The first occurrence wins, which is the newest because messages and parts are walked
    // backwards. Paths are compared as text, and the cap keeps this linear search short.
    if (std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  };
  // The cap is tested once per message; within a message `add` ignores whatever comes after the
  // list is full.
  for (auto message = messages.rbegin(); message != messages.rend() && out.size() < recent_files_cap; ++message)
    for (auto part = message->parts.rbegin(); part != message->parts.rend(); ++part)
      if (const auto* tool = std::get_if<doc::part::Tool>(&*part))
        if (auto path = tool_path(tool->call)) add(std::move(*path));
  if (out.size() >= recent_files_cap || !row) return out;
  if (const auto* diff = chat_checkout(*row, diffs))
    for (const auto& file : diff->diff.files) add((std::filesystem::path(diff->cwd) / file.path).string());
  return out;
}

std::shared_ptr<search::ChatRecentFiles> chat_recent_files(std::shared_ptr<dochost::DocHost> docs,
                                                           std::shared_ptr<workspace::WorkspaceHost> registry,
                                                           std::shared_ptr<DiffSync> diffs) {
  // Weak pointers keep this callback from prolonging the services' lives; each one is locked only
  // for its own step of a call.
  auto list = [docs = std::weak_ptr(docs), registry = std::weak_ptr(registry),
               diffs = std::weak_ptr(diffs)](const std::string& chat_id) {
    std::vector<doc::SessionMessageEntry> messages;
    // A failure at any of these steps leaves `messages` empty, and the diff's files can still be
    // listed.
    if (auto host = docs.lock())
      if (auto opened = host->open_chat(chat_id))
        if (auto read = (*opened)->doc->read_messages()) messages = std::move(*read);
    std::optional<registry::Chat> row;
    if (auto r = registry.lock())
      row = r->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat_id); });
    DiffTable table;
    if (auto d = diffs.lock()) table = d->watch_diffs().get();
    // No table, as when the diff service is gone, counts as no diffs.
    return recent_chat_files(messages, row, table ? *table : std::vector<PublishedDiff>{});
  };
  return std::make_shared<search::ChatRecentFiles>(search::ChatRecentFiles{std::move(list)});
}

}  // namespace tessarin::engine::diffs
