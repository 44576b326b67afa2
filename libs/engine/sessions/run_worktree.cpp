// The worktree stage of a run: the chat's folder reused when it already is
// a worktree of the run's repository, else a new worktree; then the chat's
// space, folder and branch stamps on its registry row. A new worktree's
// stamps are stored before anything runs in it: a kill before that leaves
// a worktree no row names, which the next start removes; one after leaves
// the row naming it.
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
  std::optional<std::string> for_chat;
  if (run.with_registry) for_chat = chat_id;
  auto created = co_await repos::add_git_worktree(*links_.repos, std::move(repo), spec.base, {}, std::move(for_chat));
  if (!created) co_return fail(std::move(created.error()));
  LOG_INFO(log_target, "worktree materialized for run", {"chat", chat_id}, {"path", created->path},
           {"branch", created->branch});
  run.request.cwd = created->path;
  run.made = std::move(*created);
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> TurnPreparation::stamp_chat_space(Run& run) {
  const auto& chat_id = run.chat->chat_id;
  if (!run.with_registry) co_return Result<void>{};
  if (!run.made) {
    if (auto r = links_.registry->ensure_chat_space(chat_id, run.request.cwd); !r) co_return fail(std::move(r.error()));
    if (proto::is_home_path(run.request.cwd))
      if (auto cwd = links_.registry->chat_cwd(chat_id)) run.request.cwd = *cwd;
    co_return Result<void>{};
  }
  const auto made = *run.made;
  auto stamped = co_await links_.registry->set_chat_worktree(chat_id, made.path, made.branch);
  if (!stamped) {
    LOG_WARN(log_target, "worktree stamp refused; the worktree goes", {"chat", chat_id}, {"path", made.path},
             {"error", stamped.error().chain_text()});
    co_await repos::remove_unnamed_worktree(*links_.repos, made);
    Error error{"Could not record the chat's worktree"};
    co_return fail(std::move(error).caused_by(stamped.error()));
  }
  co_await repos::worktree_named(*links_.repos, made);
  co_return Result<void>{};
}

}  // namespace tessarin::engine::sessions
