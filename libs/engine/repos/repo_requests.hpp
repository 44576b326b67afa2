// The repository requests: ListRepos (the remembered repositories that are
// still usable), AddRepo (remember an existing work tree), CreateRepo (a
// new empty repository under "repos" in the data folder) and CloneRepo
// (clone a URL into a parent folder, or reuse a clone of the same remote
// already there), with the helpers they share.
//
// Coroutines over the git runner; file work and the existence probe run off
// the async workers (the probe on a thread of its own, abandoned after 2 s).
// The repository list serialises its own rewrites (repo_list.hpp); nothing
// else is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/repos/repo_params.hpp"
#include "api/repos/repo_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

// How long the existence probe waits for a path's metadata.
inline constexpr rt::Duration path_probe_limit = std::chrono::seconds(2);

// path, name (the last component, or the whole text when there is none) and
// the current branch ("HEAD" when detached; null when git fails).
rt::Awaitable<api::RepoInfo> describe_repo(const RepoContext& context, std::filesystem::path folder);

// Whether the path's metadata (links followed) can be read within 2 s.
rt::Awaitable<bool> path_reachable(const RepoContext& context, std::filesystem::path path);

// A text beginning with "/" unchanged; any other joined onto the engine's
// working folder (no "~" expansion, no normalisation).
std::string absolute_path(std::string_view text);

// The folder name CreateRepo makes of a name: trimmed, every character but
// ASCII letters, digits, "-", "_" and "." becomes "-"; nullopt when nothing
// usable is left (empty, or only "-" and ".").
std::optional<std::string> repo_folder_name(std::string_view name);

// The folder name a clone of `url` gets: the last component after "/",
// "\" or ":", without trailing slashes and ".git"; "repo" when that is
// empty, "." or "..".
std::string clone_folder_name(std::string_view url);

// The comparison key of a remote: host/owner/name for the remotes
// parse_git_remote reads, else the address without scheme, user and ".git";
// ASCII lower case.
std::string normalize_remote_url(std::string_view url);

// Refuses a clone URL that would make git run a program: transport helpers
// ("<name>::<address>", such as ext::), schemes other than http(s), ssh, git
// and file, an address or host that git would read as an option, and
// control characters. Local paths and file:// are allowed.
Result<void> check_clone_url(std::string_view url);

rt::Awaitable<std::vector<api::RepoInfo>> list_repos(const RepoContext& context);
rt::Awaitable<Result<api::RepoInfo>> add_repo(const RepoContext& context, api::AddRepoParams params);
rt::Awaitable<Result<api::RepoInfo>> create_repo(const RepoContext& context, api::CreateRepoParams params);

// Clones `url` (trimmed, trailing "/" removed) into `parent`/<clone folder
// name>; an existing destination is reused when it is a clone of the same
// remote, else refused with "Already exists: ...".
rt::Awaitable<Result<api::RepoInfo>> clone_repo(const RepoContext& context, std::string url,
                                                std::filesystem::path parent);

// CloneRepo: into `parent` when given and not blank (it must be an existing
// folder: "No such folder: ..."), else into "repos" in the data folder. A
// failure's text gets " (no GitHub access: <note>)" when `clone_note` is
// set.
rt::Awaitable<Result<api::RepoInfo>> clone_repo_request(const RepoContext& context, api::CloneRepoParams params,
                                                        std::optional<std::string> clone_note = std::nullopt);

}  // namespace tessarin::engine::repos
