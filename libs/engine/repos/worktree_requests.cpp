/*
 * Serves reads and changes of the worktree settings from one WorktreeSettingsStore. A change
 * passes the override refusal, then the folder check when a custom folder is wanted, then the
 * save, and any failure ends it there. The reply is built from the store after the save, so it
 * shows what was really kept.
 */
#include "engine/repos/worktree_requests.hpp"

#include "engine/repos/repo_queries.hpp"
#include "engine/repos/state_file.hpp"
#include "engine/repos/worktree_folder.hpp"

namespace tessarin::engine::repos {

api::WorktreeSettingsView worktree_settings_view(const WorktreeSettingsStore& store) {
  // One copy serves both the effective folder and the settings shown, so a save running meanwhile
  // cannot make the two disagree. It is moved out last because resolve_dir still reads it.
  auto settings = store.settings();
  api::WorktreeSettingsView view;
  view.default_directory = git::path_text(store.default_dir());
  view.effective_directory = git::path_text(worktree_settings::resolve_dir(store, settings));
  if (store.override_dir()) view.environment_override = git::path_text(*store.override_dir());
  view.settings = std::move(settings);
  return view;
}

std::string home_dir_text(const env::Environment& env) {
  if (auto h = env.raw("HOME"); h && !h->empty()) return *h;
  if (auto h = env.raw("USERPROFILE"); h && !h->empty()) return *h;
  return "/";
}

rt::Awaitable<Result<api::WorktreeSettingsView>> set_worktree_settings(WorktreeSettingsStore& store,
                                                                       const rt::Clock& clock,
                                                                       rt::ThreadGroup& threads,
                                                                       api::WorktreeSettings wanted,
                                                                       env::Environment env,
                                                                       WorktreeFolderCheck check) {
  if (store.override_dir()) co_return fail("Worktree location is controlled by TESSARIN_WORKTREES_DIR on this device");
  if (wanted.use_custom_directory) {
    if (!wanted.custom_directory) co_return fail("Choose a worktree folder");
    if (!check) check = [home = home_dir_text(env)](std::string typed) { return prepare_worktree_folder(typed, home); };
    auto typed = *wanted.custom_directory;
    // The job owns the check and the typed text instead of pointing into this coroutine's frame,
    // so the thread does not depend on how long that frame lives.
    std::function<Result<std::filesystem::path>()> job = [check = std::move(check), typed = std::move(typed)] {
      return check(typed);
    };
    auto answer = co_await rt::run_on_thread<Result<std::filesystem::path>>(
        threads, clock, "worktree-folder-check", worktree_folder_check_limit, std::move(job));
    if (!answer) {
      switch (answer.error().kind) {
        case rt::ThreadFailure::Kind::timed_out: co_return fail("Worktree folder check timed out");
        case rt::ThreadFailure::Kind::no_answer: co_return fail("Worktree folder check failed");
        case rt::ThreadFailure::Kind::not_started: co_return fail(io_error(Error::os(EAGAIN)));
      }
    }
    // The outer result told whether the thread answered; this inner one holds the check's own
    // verdict.
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    // The checked path replaces the typed text: with HOME=/home/a and no links, "~/wt" is saved as
    // "/home/a/wt".
    wanted.custom_directory = git::path_text(**answer);
  }
  if (auto saved = store.save(wanted); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return worktree_settings_view(store);
}

}  // namespace tessarin::engine::repos
