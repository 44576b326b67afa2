/*
 * Carries out requests to list, add, create and clone repositories through file checks, git runs
 * and updates of the remembered list. Add, create and clone each settle on a folder, then share
 * one last step that records and describes it, so a folder is recorded only once its checks or git
 * command succeeded. Clone URLs are checked before git or the disk sees them. The coroutines hold
 * the context by reference, so it must outlive the awaited result; jobs for other threads carry
 * their own copies of paths.
 */
#include "engine/repos/repo_requests.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/remote_url.hpp"
#include "engine/repos/repo_list.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/state_file.hpp"

namespace tessarin::engine::repos {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Git's rule for the name of a transport helper before "::".
bool is_scheme_char(char c, bool first) {
  // A digit or sign counts only after the first character, so "1x::" has no helper name by this
  // rule, while "x1::" has.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (!first && ((c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'));
}

Error refused_url(std::string_view url) { return Error(fmt::format("Unsupported repository URL: {}", url)); }

// Missing parents are made too, and a folder that already exists is a success, so a caller that
// needs a fresh one must look first, as create_repo does.
Result<void> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  return {};
}

// A link to a folder counts as one, since stat follows it; a path that cannot be read counts as
// none.
bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

rt::Awaitable<api::RepoInfo> describe_repo(const RepoContext& context, std::filesystem::path folder) {
  api::RepoInfo info;
  info.path = git::path_text(folder);
  auto last = folder.filename();
  // A path ending in "/" has an empty last component: "/srv/app" is named "app", but "/srv/app/"
  // keeps its whole text as the name.
  info.name = last.empty() || last == ".." ? info.path : git::path_text(last);
  auto branch = co_await current_branch(folder, git::query_options(context.clock, context.env));
  if (branch) info.default_branch = std::move(*branch);
  co_return info;
}

rt::Awaitable<bool> path_reachable(const RepoContext& context, std::filesystem::path path) {
  // The probe owns its copy of the path because it may still be blocked in stat after the wait has
  // ended and this coroutine's frame is gone.
  std::function<bool()> probe = [path] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  auto answer = co_await rt::run_on_thread<bool>(context.threads, context.clock, "repo-path-probe", path_probe_limit,
                                                 std::move(probe));
  // A probe that gave no answer counts as unreachable, the same as one whose stat failed.
  co_return answer.value_or(false);
}

std::string absolute_path(std::string_view text) {
  if (text.starts_with('/')) return std::string(text);
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  // Without a readable working folder the text comes back still relative.
  if (ec) return std::string(text);
  return git::path_text(here / std::filesystem::path(std::string(text)));
}

std::optional<std::string> repo_folder_name(std::string_view name) {
  auto trimmed = text::trim(name);
  std::string out;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    // Steps by whole characters, so one of several bytes becomes a single "-": "café app" gives
    // "caf--app".
    auto cp = text::code_point_at(trimmed, pos);
    char c = trimmed[pos];
    out += cp.size == 1 && (is_ascii_alnum(c) || c == '-' || c == '_' || c == '.') ? c : '-';
    pos += cp.size;
  }
  // This also refuses "." and "..", and since "/" was replaced above, the result is one component
  // directly below its parent: "../x" becomes "..-x".
  if (out.find_first_not_of("-.") == std::string::npos) return std::nullopt;
  return out;
}

std::string clone_folder_name(std::string_view url) {
  while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  // The colon covers addresses such as "host:app.git", which gives "app" though it has no slash.
  if (auto cut = url.find_last_of("/\\:"); cut != std::string_view::npos) url = url.substr(cut + 1);
  if (url.empty() || url == "." || url == "..") return "repo";
  return std::string(url);
}

std::string normalize_remote_url(std::string_view url) {
  if (auto remote = parse_git_remote(url))
    return remote->host + "/" + text::ascii_lower(remote->owner) + "/" + text::ascii_lower(remote->name);
  auto key = text::trim(url);
  while (key.ends_with('/')) key.remove_suffix(1);
  if (key.ends_with(".git")) key.remove_suffix(4);
  if (auto sep = key.find("://"); sep != std::string_view::npos) key = key.substr(sep + 3);
  std::string out;
  if (auto slash = key.find('/'); slash != std::string_view::npos) {
    auto authority = key.substr(0, slash);
    if (auto at = authority.find('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    out = std::string(authority) + "/" + std::string(key.substr(slash + 1));
  } else {
    out = std::string(key);
  }
  return text::ascii_lower(out);
}

Result<void> check_clone_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return fail(refused_url(url));
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they would be below
  // 0x20 and be refused.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail(refused_url(url));
  std::size_t p = 0;
  while (p < url.size() && is_scheme_char(url[p], p == 0)) ++p;
  // "<helper>::<address>" makes git run git-remote-<helper> (ext:: runs any
  // command it is given).
  if (p > 0 && url.substr(p).starts_with("::")) return fail(refused_url(url));
  // Addresses with neither "::" nor "://" after the leading name, such as "host:team/app" or a
  // local path, skip this block and are accepted.
  if (p > 0 && url.substr(p).starts_with("://")) {
    auto scheme = text::ascii_lower(url.substr(0, p));
    if (scheme != "http" && scheme != "https" && scheme != "ssh" && scheme != "git" && scheme != "file" &&
        scheme != "git+ssh" && scheme != "ssh+git")
      return fail(refused_url(url));
    auto rest = url.substr(p + 3);
    auto authority = rest.substr(0, rest.find('/'));
    auto host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
    if (authority.starts_with('-') || host.starts_with('-')) return fail(refused_url(url));
  }
  return {};
}

rt::Awaitable<std::vector<api::RepoInfo>> list_repos(const RepoContext& context) {
  auto data_dir = context.data_dir;
  auto list_job = [data_dir] { return load_repo_list(data_dir); };
  auto paths = co_await rt::run_blocking(std::move(list_job));
  std::vector<api::RepoInfo> out;
  // A list that cannot be loaded gives an empty reply, not an error.
  if (!paths) co_return out;
  for (const auto& p : *paths) {
    std::filesystem::path folder = p;
    // Reachability comes first so that git is not started in a folder that does not answer.
    // Folders are tried one after another, so each silent one can add the full probe limit to the
    // reply.
    if (!co_await path_reachable(context, folder)) continue;
    if (!co_await is_inside_work_tree(folder, git::query_options(context.clock, context.env))) continue;
    out.push_back(co_await describe_repo(context, folder));
  }
  co_return out;
}

namespace {

// Adds `text` to repos.json, then describes the folder.
rt::Awaitable<Result<api::RepoInfo>> remember_and_describe(const RepoContext& context, std::string text,
                                                           std::filesystem::path folder) {
  auto remember_job = [data_dir = context.data_dir, text = std::move(text)] { return remember_repo(data_dir, text); };
  auto remembered = co_await rt::run_blocking(std::move(remember_job));
  // If the list cannot be written the request fails, even though the folder itself is already in
  // place.
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));
  co_return co_await describe_repo(context, std::move(folder));
}

}  // namespace

rt::Awaitable<Result<api::RepoInfo>> add_repo(const RepoContext& context, api::AddRepoParams params) {
  auto path = absolute_path(params.path);
  std::filesystem::path folder = path;
  if (!co_await path_reachable(context, folder)) co_return fail(fmt::format("No such folder: {}", path));
  if (!co_await is_inside_work_tree(folder, git::query_options(context.clock, context.env)))
    co_return fail(fmt::format("Not a git repository: {}", path));
  co_return co_await remember_and_describe(context, path, folder);
}

rt::Awaitable<Result<api::RepoInfo>> create_repo(const RepoContext& context, api::CreateRepoParams params) {
  auto name = repo_folder_name(params.name);
  if (!name) co_return fail("Invalid repository name");
  auto folder = context.data_dir / "repos" / *name;
  auto make_job = [folder]() -> Result<void> {
    struct stat st {};
    // The check has to come before create_folder, which would accept an existing folder and let
    // git init run in it.
    if (::stat(folder.c_str(), &st) == 0) return fail(fmt::format("Already exists: {}", git::path_text(folder)));
    return create_folder(folder);
  };
  auto made = co_await rt::run_blocking(std::move(make_job));
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto init = co_await git::git(folder, git::git_args("init", "-b", "main"), git::query_options(context.clock, context.env));
  if (!init) co_return std::unexpected(std::move(init.error()));
  co_return co_await remember_and_describe(context, git::path_text(folder), folder);
}

rt::Awaitable<Result<api::RepoInfo>> clone_repo(const RepoContext& context, std::string url,
                                                std::filesystem::path parent) {
  auto trimmed = text::trim(url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string source(trimmed);
  if (auto checked = check_clone_url(source); !checked) co_return std::unexpected(std::move(checked.error()));
  const auto dest = parent / clone_folder_name(source);
  auto inspect_job = [dest]() -> int {
    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0) return 0;                   // free
    // lstat finds ".git" whether it is a folder, a file or a link, even one whose target is
    // missing.
    return ::lstat((dest / ".git").c_str(), &st) == 0 ? 2 : 1;      // a checkout, or something else
  };
  auto state = co_await rt::run_blocking(std::move(inspect_job));
  // If the inspection itself fails, the destination is treated as occupied by something else and
  // refused, not cloned into.
  const int found = state.value_or(1);
  bool reuse = false;
  if (found == 2) {
    auto origin = co_await git::git(dest, git::git_args("remote", "get-url", "origin"), git::query_options(context.clock, context.env));
    // Keys are compared so that another scheme, user name or ".git" ending still matches. A failed
    // git call leaves reuse false, and a reused checkout is not fetched here.
    reuse = origin && normalize_remote_url(*origin) == normalize_remote_url(source);
  }
  if (found != 0 && !reuse) co_return fail(fmt::format("Already exists: {}", git::path_text(dest)));
  if (!reuse) {
    // The default "repos" folder may not exist before the first clone.
    auto make_job = [parent] { return create_folder(parent); };
    auto made = co_await rt::run_blocking(std::move(make_job));
    if (!made) co_return std::unexpected(std::move(made.error()));
    // In the arguments below, the "-c" settings must stand before "clone" to apply to git as a
    // whole, and "--" keeps the source and destination from being read as options.
    git::GitOptions options{.trust = git::GitTrust::as_given, .time_limit = git::git_time_limit, .clock = context.clock, .base_env = context.env};
    // Transport helpers stay off whatever the user's configuration says.
    auto args = git::git_args("-c", "protocol.ext.allow=never", "-c", "protocol.fd.allow=never", "clone", "--", source,
                              dest.string());
    auto cloned = co_await git::git(std::nullopt, std::move(args), options);
    if (!cloned) co_return std::unexpected(std::move(cloned.error()));
  }
  co_return co_await remember_and_describe(context, git::path_text(dest), dest);
}

rt::Awaitable<Result<api::RepoInfo>> clone_repo_request(const RepoContext& context, api::CloneRepoParams params,
                                                        std::optional<std::string> clone_note) {
  // A placeholder that each branch below replaces.
  Result<api::RepoInfo> result = fail("");
  if (params.parent && !text::trim(*params.parent).empty()) {
    // Trimming only decides whether the parent is blank; the text is used as it was sent.
    auto parent = absolute_path(*params.parent);
    auto folder_job = [parent] { return is_folder(parent); };
    auto folder = co_await rt::run_blocking(std::move(folder_job));
    if (!folder.value_or(false)) result = fail(fmt::format("No such folder: {}", parent));
    else result = co_await clone_repo(context, std::move(params.url), parent);
  } else {
    result = co_await clone_repo(context, std::move(params.url), context.data_dir / "repos");
  }
  // The note is added to whatever failure came back, including a missing parent or an occupied
  // destination, and a success drops it.
  if (!result && clone_note)
    co_return fail(fmt::format("{} (no GitHub access: {})", result.error().message(), *clone_note));
  co_return result;
}

}  // namespace tessarin::engine::repos
