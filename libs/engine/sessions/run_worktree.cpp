// The worktree stage of a run: the chat's folder reused when it already is
// a worktree of the run's repository, else a new worktree; then the chat's
// space, folder and branch stamps on its registry row.
#include "base/log/log.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/sessions/turn_preparation.hpp"
#include "engine/sessions/worktree_reuse.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
}  // namespace

rt::Awaitable<Result<void>> TurnPreparation::worktree(Run& run) {
  const auto& chat_id = run.chat->chat_id;
  if (!run.payload.request.worktree) co_return Result<void>{};
  const auto spec = *run.payload.request.worktree;
  std::optional<std::string> reuse;
  if (run.with_registry) {
    auto cwd = links_.registry->chat_cwd(chat_id);
    if (cwd && is_worktree_of(*cwd, spec.repo_path)) reuse = cwd;
  }
  if (reuse) {
    LOG_INFO(log_target, "worktree spec: reusing the chat's existing worktree", {"chat", chat_id}, {"cwd", *reuse});
    run.request.cwd = *reuse;
    co_return Result<void>{};
  }
  if (!links_.repos) co_return fail("repos engine not wired");
  std::filesystem::path repo = spec.repo_path;
  auto created = co_await repos::add_git_worktree(*links_.repos, std::move(repo), spec.base);
  if (!created) co_return fail(std::move(created.error()));
  LOG_INFO(log_target, "worktree materialized for run", {"chat", chat_id}, {"path", created->path},
           {"branch", created->branch});
  run.request.cwd = created->path;
  run.made = std::move(*created);
  co_return Result<void>{};
}

Result<void> TurnPreparation::stamp_chat_space(Run& run) {
  const auto& chat_id = run.chat->chat_id;
  if (!run.with_registry) return {};
  if (auto r = links_.registry->ensure_chat_space(chat_id, run.request.cwd); !r) return fail(std::move(r.error()));
  if (proto::is_home_path(run.request.cwd))
    if (auto cwd = links_.registry->chat_cwd(chat_id)) run.request.cwd = *cwd;
  if (const auto& made = run.made) {
    if (auto r = links_.registry->set_chat_cwd(chat_id, made->path); !r)
      LOG_WARN(log_target, "worktree cwd stamp failed", {"chat", chat_id}, {"error", r.error().chain_text()});
    if (auto r = links_.registry->set_chat_branch(chat_id, made->branch); !r)
      LOG_WARN(log_target, "worktree branch stamp failed", {"chat", chat_id}, {"error", r.error().chain_text()});
  }
  return {};
}

}  // namespace tessarin::engine::sessions
