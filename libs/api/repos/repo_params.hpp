// The params of the repository, ref, history, avatar and worktree methods
// (ListRepos to DeleteWorktree). Records named "struct P" in reading errors
// keep the name the window's callers already match on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

struct AddRepoParams {
  std::string path;
};
TESSARIN_JSON_RECORD(AddRepoParams, "P", (path, "path", required));

// An absent `parent` stays nullopt, so it remains distinct from an empty string.
struct CloneRepoParams {
  std::string url;
  std::optional<std::string> parent;
};
TESSARIN_JSON_RECORD(CloneRepoParams, "P", (url, "url", required), (parent, "parent", default_absent));

struct CreateRepoParams {
  std::string name;
};
TESSARIN_JSON_RECORD(CreateRepoParams, "P", (name, "name", required));

// {"cwd": "/r"} alone asks for cursor 0 and limit 100. The defaults apply to missing keys only: a
// limit sent as 0 stays 0, and the record sets no upper bound.
struct ListGitHistoryParams {
  std::string cwd;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 100;
};
TESSARIN_JSON_RECORD(ListGitHistoryParams, "P", (cwd, "cwd", required), (cursor, "cursor", defaulted, usize),
                     (limit, "limit", defaulted, usize));

// `query` must be present, but an empty string still satisfies the record. Paging defaults are the
// same as for the plain history listing.
struct SearchGitHistoryParams {
  std::string cwd;
  std::string query;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 100;
};
TESSARIN_JSON_RECORD(SearchGitHistoryParams, "P", (cwd, "cwd", required), (query, "query", required),
                     (cursor, "cursor", defaulted, usize), (limit, "limit", defaulted, usize));

struct GitAvatarAuthor {
  std::string sha;
  std::string email;
};
TESSARIN_JSON_RECORD(GitAvatarAuthor, "GitAvatarAuthor", (sha, "sha", required), (email, "email", required));

// `authors` is required yet may be an empty list; nothing in the record ties `cursor` or `limit`
// to its length.
struct ResolveGitAvatarsParams {
  std::string cwd;
  std::vector<GitAvatarAuthor> authors;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 100;
};
TESSARIN_JSON_RECORD(ResolveGitAvatarsParams, "P", (cwd, "cwd", required), (authors, "authors", required),
                     (cursor, "cursor", defaulted, usize), (limit, "limit", defaulted, usize));

// ListRefs, ListBranches and FetchAll; `repo` is a second key.
struct RepoPathParams {
  // {"repo": "/r"} and {"repoPath": "/r"} fill this same member.
  std::string repo_path;
};
TESSARIN_JSON_RECORD(RepoPathParams, "RepoPathParams", (repo_path, "repoPath", required, alias("repo")));

// Only `repoPath` is declared here, without the `repo` alias the neighbouring records accept.
struct SwitchRefParams {
  std::string repo_path;
  std::string ref_name;
};
TESSARIN_JSON_RECORD(SwitchRefParams, "SwitchRefParams", (repo_path, "repoPath", required),
                     (ref_name, "refName", required));

// `space_id` is nullopt when the key is left out, so a worktree can be requested without naming a
// space.
struct CreateWorktreeParams {
  std::string repo_path;
  std::string branch;
  std::optional<std::string> space_id;
};
TESSARIN_JSON_RECORD(CreateWorktreeParams, "CreateWorktreeParams", (repo_path, "repoPath", required, alias("repo")),
                     (branch, "branch", required), (space_id, "spaceId", default_absent));

// Both members have a short key: {"repo": "/r", "path": "/w"} reads the same as {"repoPath": "/r",
// "worktreePath": "/w"}.
struct DeleteWorktreeParams {
  std::string repo_path;
  std::string worktree_path;
};
TESSARIN_JSON_RECORD(DeleteWorktreeParams, "DeleteWorktreeParams", (repo_path, "repoPath", required, alias("repo")),
                     (worktree_path, "worktreePath", required, alias("path")));

}  // namespace tessarin::api
