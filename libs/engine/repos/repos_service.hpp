// The repositories' declaration in the service graph: the repository
// context (with the worktree settings), the project actions store, the
// waiting worktree set-ups and the authors' pictures, and over them the
// repository, history, ref, worktree and project arms, and the arm that
// hands a waiting set-up out.
#pragma once

#include <functional>

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::repos {

// Told after every successful fetch (remote refs moved); the checkout diffs
// provide it, so every watched checkout is looked at again.
struct AfterFetch {
  std::function<void()> notify;
};

graph::ServiceDecl repos_service();

}  // namespace tessarin::engine::repos
