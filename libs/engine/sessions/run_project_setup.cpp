// The project-setup stage of a run: a worktree asked for in a space gets
// the space's setup action (and its set-up record).
#include "engine/repos/project_setup.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::sessions {

rt::Awaitable<void> TurnPreparation::project_setup(Run& run) {
  const auto& spec = run.payload.request.worktree;
  if (!spec || !spec->space_id || !links_.project_setup) co_return;
  std::optional<std::filesystem::path> worktree;
  if (run.made) worktree = run.made->path;
  co_await repos::start_project_setup(*links_.project_setup, run.with_registry, run.command.id, run.chat->chat_id,
                                      *spec, std::move(worktree));
}

}  // namespace tessarin::engine::sessions
