#include "engine/automations/saved_prompt.hpp"

#include <fmt/format.h>

#include "engine/automations/run_start.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view save_again = "Save the automation again to run it as it is now.";

}  // namespace

bool needs_saved_prompt(const api::Action& action) {
  // A message runs with its chat's rights, or steers whatever turn the chat
  // has running: nothing the automation says bounds it.
  if (action.kind == api::ActionKind::MessageChat) return true;
  return run_sandbox(action) > api::Sandbox::WorkspaceWrite || run_auto_approve(action);
}

Result<PromptFile> read_saved_prompt(const std::filesystem::path& project_folder, std::string_view relative,
                                     const std::optional<SavedPromptFile>& saved) {
  auto bytes = read_prompt_bytes(project_folder, relative);
  if (!bytes)
    return fail(fmt::format("{}. This automation runs only the prompt file it was saved with: restore it, or "
                            "save the automation again.",
                            bytes.error().message()));
  // An earlier engine kept no digest: what lies there now may be any
  // agent's, so only the user's save vouches for it.
  if (!saved || saved->path != relative)
    return fail(fmt::format("{} has no check kept from the automation's last save. {}", relative, save_again));
  if (prompt_digest(*bytes) != saved->sha256)
    return fail(fmt::format("{} changed since the automation was saved. {}", relative, save_again));
  return parse_prompt_text(relative, *bytes);
}

}  // namespace tessarin::engine::automations
