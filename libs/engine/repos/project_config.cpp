/*
 * Checks single actions and merges a project's stored actions with those its tessarin.json
 * suggests. validate_action serves both the drafts a user saves and the entries of the file, so
 * both obey the same limits. Trouble with the file ends up as text in the listing, and the stored
 * actions are returned either way.
 */
#include "engine/repos/project_config.hpp"

#include <algorithm>

#include "base/fs/regular_file.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::repos {

namespace {

// Counts code points, not bytes: "é" stored as two bytes counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += text::code_point_at(text, pos).size;
  return n;
}

// The file's bytes, or the issue. A link in the file's place is followed.
std::expected<std::optional<std::string>, std::string> read_project_file(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file(path, {.cap = project_file_limit, .final_link = fs::FinalLink::follow});
  if (bytes) return std::move(*bytes);
  const auto& e = bytes.error();
  switch (e.kind) {
    case fs::RegularFailure::not_regular: return std::unexpected(std::string("could not read file: expected a regular file"));
    case fs::RegularFailure::too_large: return std::unexpected(std::string("file exceeds the 262144 byte limit"));
    default:
      // A missing file is normal and gives no value, which the caller tells apart from an issue.
      if (e.error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
      return std::unexpected("could not read file: " + e.error.message());
  }
}

}  // namespace

// Limits apply after trimming, so an 80-character name with spaces around it passes. The name is
// measured in characters, the command in bytes.
Result<api::ProjectActionDraft> validate_action(api::ProjectActionDraft action) {
  auto name = text::trim(action.name);
  if (name.empty()) return fail("Action name is required");
  if (char_count(name) > action_name_chars) return fail("Action name must not exceed 80 characters");
  auto command = text::trim(action.command);
  if (command.empty()) return fail("Action command is required");
  if (command.size() > action_command_bytes) return fail("Action command must not exceed 16384 bytes");
  action.name = std::string(name);
  action.command = std::string(command);
  return action;
}

api::ProjectActionList read_project_config(std::string project_id, const std::filesystem::path& root,
                                           std::vector<api::ProjectAction> stored) {
  api::ProjectActionList listing{std::move(project_id), std::move(stored), {}, std::nullopt};
  // Keeps the stored actions but drops all suggestions.
  auto issue = [&](std::string text) {
    listing.project_file_issue = "Invalid tessarin.json: " + text;
    listing.importable_actions.clear();
    return listing;
  };
  auto bytes = read_project_file(root / "tessarin.json");
  if (!bytes) return issue(bytes.error());
  if (!*bytes) return listing;
  auto file = json::read<ProjectFile>(std::string_view(**bytes));
  if (!file) return issue("invalid JSON: " + file.error().message());
  if (file->actions.size() > project_file_actions) return issue("file contains more than 50 actions");
  // Entries are gathered here first, so one bad action rejects the whole file rather than giving a
  // partial list.
  std::vector<api::ProjectActionDraft> valid;
  for (auto& a : file->actions) {
    auto checked = validate_action({std::move(a.name), std::move(a.command), a.icon, a.run_on_worktree_create});
    if (!checked) return issue(checked.error().message());
    valid.push_back(std::move(*checked));
  }
  for (auto& a : valid) {
    auto lowered = text::lower_full(a.name);
    bool known = std::any_of(listing.actions.begin(), listing.actions.end(), [&](const api::ProjectAction& s) {
      // Either match is enough. With "Test" running "make test" stored, a file action "TEST" is
      // skipped whatever it runs, and so is "Check" running "make test". Commands are compared
      // exactly, case included.
      return s.command == a.command || text::lower_full(s.name) == lowered;
    });
    if (!known) listing.importable_actions.push_back(std::move(a));
  }
  return listing;
}

}  // namespace tessarin::engine::repos
