#include "engine/git/checkout_probe.hpp"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/text/unicode.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/git_files.hpp"
#include "engine/git/paths.hpp"

namespace tessarin::engine::git {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using Object = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;
using Config = std::unique_ptr<git_config, Freer<git_config, git_config_free>>;
using ConfigIterator = std::unique_ptr<git_config_iterator, Freer<git_config_iterator, git_config_iterator_free>>;

// Variables with which git would find, or read, another repository than
// the folder's own.
constexpr std::array steering_variables = {
    "GIT_DIR",         "GIT_WORK_TREE",          "GIT_COMMON_DIR",       "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",          "GIT_CONFIG",           "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",  "GIT_CONFIG_COUNT",     "GIT_CONFIG_PARAMETERS",
    "GIT_NAMESPACE",   "GIT_OBJECT_DIRECTORY",   "GIT_ALTERNATE_OBJECT_DIRECTORIES",
};

std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool owned_by_us(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether `folder` or a folder above it holds a ".git" git is to read:
// libgit2 also reports a checkout it would not open (another user's, say)
// as none.
bool below_git_entry(const std::filesystem::path& folder) {
  for (auto p = canonical_or_same(folder);; p = p.parent_path()) {
    struct stat st {};
    if (::lstat((p / ".git").c_str(), &st) == 0) {
      // A git folder libgit2 passed over for a file planted in it, which
      // git would block on too.
      const auto git_dir = named_git_dir(p);
      return !git_dir || git_files_regular(*git_dir);
    }
    if (p == p.parent_path()) return false;
  }
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Configuration git reads differently from libgit2 1.5: repository
// extensions (worktreeConfig, objectFormat, ...) and an explicit work tree.
bool unusual_config(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return true;
  Config config(raw);
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config.get(), "core.worktree") == 0) {
    git_config_entry_free(entry);
    return true;
  }
  // A plain walk: libgit2's pattern iterators leak a match block per call
  // on Debian's build (PCRE2).
  git_config_iterator* it_raw = nullptr;
  if (git_config_iterator_new(&it_raw, config.get()) != 0) return true;
  ConfigIterator it(it_raw);
  git_config_entry* found = nullptr;
  for (;;) {
    const int next = git_config_next(&found, it.get());
    if (next == GIT_ITEROVER) return false;
    if (next != 0) return true;
    std::string_view name = found->name;
    if (name.size() > 11 && text::starts_with_ignoring_ascii_case(name, "extensions.")) return true;
  }
}

// HEAD as `git branch --show-current` and `git rev-parse --verify
// HEAD^{commit}` read it; none when it is anything but a branch (born or
// unborn) or a commit.
std::optional<std::pair<std::string, std::optional<std::string>>> read_head(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::nullopt;
  Reference head(raw);
  std::string branch = "HEAD";
  if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
    constexpr std::string_view heads = "refs/heads/";
    std::string_view target = git_reference_symbolic_target(head.get());
    if (!target.starts_with(heads) || target.size() == heads.size()) return std::nullopt;
    git_reference* branch_raw = nullptr;
    const int found = git_reference_lookup(&branch_raw, repo, std::string(target).c_str());
    Reference branch_ref(branch_raw);
    if (found == GIT_ENOTFOUND) return std::pair{std::string(target.substr(heads.size())), std::optional<std::string>()};
    if (found != 0 || git_reference_type(branch_ref.get()) != GIT_REFERENCE_DIRECT) return std::nullopt;
    branch = target.substr(heads.size());
  }
  git_object* commit_raw = nullptr;
  if (git_revparse_single(&commit_raw, repo, "HEAD^{commit}") != 0) return std::nullopt;
  Object commit(commit_raw);
  std::array<char, GIT_OID_HEXSZ + 1> hex{};
  git_oid_tostr(hex.data(), hex.size(), git_object_id(commit.get()));
  return std::pair{std::move(branch), std::optional<std::string>(hex.data())};
}

}  // namespace

CheckoutProbe probe_checkout(std::string_view device_id, const std::filesystem::path& folder,
                             const env::Environment& env) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  for (const char* name : steering_variables)
    if (env.raw(name)) return AskGit{};
  std::error_code ec;
  // Git cannot even start in a folder that is not one.
  if (!std::filesystem::is_directory(folder, ec)) return NotACheckout{};
  // A format with extensions libgit2 is not asked to check.
  const auto version = repository_format_version(folder);
  if (version && *version != 0) return AskGit{};
  // A repository with a file git would block on is the plain folder.
  if (!version && !repository_opens(folder)) return NotACheckout{};

  git_repository* raw = nullptr;
  const int opened = open_repository(&raw, folder);
  Repository repo(raw);
  if (opened == GIT_ENOTFOUND) return below_git_entry(folder) ? CheckoutProbe(AskGit{}) : NotACheckout{};
  if (opened != 0) return AskGit{};  // dubious ownership, an unreadable .git, ...
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir || git_repository_is_bare(repo.get())) return AskGit{};
  auto root = canonical_or_same(without_trailing_slash(workdir));
  auto git_dir = canonical_or_same(without_trailing_slash(git_repository_path(repo.get())));
  auto common_dir = canonical_or_same(without_trailing_slash(git_repository_commondir(repo.get())));
  // Inside the git folder git sees no work tree; ownership git settles
  // with safe.directory.
  auto here = canonical_or_same(folder);
  if (inside(here, git_dir) || inside(here, common_dir)) return AskGit{};
  // A `.git` that leads elsewhere is no checkout of this folder's. The
  // common folder judged is the one libgit2 read, and the one git is then
  // pinned to: `commondir` is not read again.
  if (!ordinary_checkout(here, root, git_dir, common_dir)) return NotACheckout{};
  if (!owned_by_us(root) || !owned_by_us(root / ".git") || !owned_by_us(git_dir)) return AskGit{};
  if (unusual_config(repo.get())) return AskGit{};
  auto head = read_head(repo.get());
  if (!head) return AskGit{};
  auto id = device_path_digest(device_id, git_dir);
  return CheckoutHead{GitCheckout{std::move(id), std::move(root), std::move(git_dir), std::move(common_dir)},
                      std::move(head->first), std::move(head->second)};
}

}  // namespace tessarin::engine::git
