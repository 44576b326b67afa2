/*
 * Adds the pinned folders to the environment of git and gh runs, then hands the request to the
 * wrapped runner.
 */
#include "engine/source_control/pinned_runner.hpp"

namespace tessarin::engine::source_control {

rt::Awaitable<RunResult> PinnedRunner::run(CommandRequest request) {
  if (pin_ && (request.program == "git" || request.program == "gh")) {
    request.env.emplace_back("GIT_DIR", pin_->git_dir.string());
    request.env.emplace_back("GIT_WORK_TREE", pin_->root.string());
    // An empty common folder means it is not known, so the variable is left out.
    if (!pin_->common_dir.empty()) request.env.emplace_back("GIT_COMMON_DIR", pin_->common_dir.string());
  }
  co_return co_await inner_.run(std::move(request));
}

}  // namespace tessarin::engine::source_control
