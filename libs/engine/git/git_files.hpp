// The files libgit2 opens by name when it opens a repository and reads its
// head, judged before it does: it opens them with a blocking open(), so a
// fifo (or device) that an agent plants at one of them would hold the
// thread for ever. A repository with such a file is opened by nobody in the
// engine.
//
// Blocking, a few stat calls and one small read; judges the files as they
// are now (one swapped in after the check is not seen).
#pragma once

#include <git2/types.h>

#include <filesystem>

namespace tessarin::engine::git {

// Whether the files of the repository whose git folder is `git_dir` that
// libgit2 opens by name (`commondir`, `gitdir`, `HEAD`, the branch `HEAD`
// names, `index`, `config`, `config.worktree`, `packed-refs`,
// `info/exclude`, `objects/info/alternates`, in the git folder and its
// common one) are each missing or a regular file once links are followed.
bool git_files_regular(const std::filesystem::path& git_dir);

// Whether the repository libgit2 finds for `folder` (searching upwards
// unless `search` is false) can be opened without blocking: true when
// there is none.
bool repository_opens(const std::filesystem::path& folder, bool search = true);

// git_repository_open_ext for `folder` once repository_opens holds; else
// GIT_EINVALID with libgit2's last error saying why, and `*out` null.
int open_repository(git_repository** out, const std::filesystem::path& folder, unsigned flags = 0);

}  // namespace tessarin::engine::git
