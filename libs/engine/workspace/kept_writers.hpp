// Row writers whose callers go on only once the change is stored: each
// makes its writes as one recorded change and completes when `keep` has
// stored it (one change-log record), or with the refusal once it has been
// taken back. Until then the published lists show the row as it was
// (view_cache.hpp), so the window is shown what a restart gives back.
//
// Coroutines on the runtime; the host is held until they complete.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

// Runs `write` (the host's writers, on this thread) as one recorded change,
// then waits for it to be kept.
rt::Awaitable<Result<void>> write_kept(std::shared_ptr<Registry> registry, std::function<void()> write);

// The guarded title and branch writers (row_writers.hpp), kept: false when
// the chat has no row.
rt::Awaitable<Result<bool>> keep_chat_title(std::shared_ptr<Registry> registry, std::string chat_id, std::string title);
rt::Awaitable<Result<bool>> keep_chat_branch(std::shared_ptr<Registry> registry, std::string chat_id,
                                             std::string branch);

// The chat's row names the worktree a run made for it: made when the chat
// has none (with the space of the worktree's repository, as
// ensure_chat_row makes one), then its folder and branch, all in one
// change.
rt::Awaitable<Result<void>> keep_chat_worktree(std::shared_ptr<Registry> registry, std::string chat_id,
                                               std::string folder, std::string branch);

}  // namespace tessarin::engine::workspace
