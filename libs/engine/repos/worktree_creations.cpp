#include "engine/repos/worktree_creations.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes/sha256.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/repos/checkout_auth.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/state_file.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

std::string resolved_text(const std::string& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder : git::path_text(resolved);
}

// Git's own folder for the linked worktree at `folder`, as its ".git" file
// names it; none when there is no such file.
std::optional<std::filesystem::path> admin_folder(const std::filesystem::path& folder) {
  auto link = fs::read_regular_file(folder / ".git", {.cap = 4096, .final_link = fs::FinalLink::follow});
  if (!link || !link->starts_with("gitdir: ")) return std::nullopt;
  std::filesystem::path admin(std::string(text::trim(std::string_view(*link).substr(8))));
  return admin.is_relative() ? folder / admin : admin;
}

// The common git folder of the checkout at `folder`, read from its ".git"
// (a folder, or a file naming git's folder for a linked worktree, whose
// "commondir" names the common one); none when it cannot be read.
std::optional<std::string> common_git_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto dot_git = folder / ".git";
  std::filesystem::path common;
  if (std::filesystem::is_directory(dot_git, ec)) {
    common = dot_git;
  } else if (auto admin = admin_folder(folder)) {
    common = *admin;
    if (auto named = fs::read_regular_file(*admin / "commondir", {.cap = 4096, .final_link = fs::FinalLink::follow});
        named && !text::trim(*named).empty()) {
      std::filesystem::path shared(std::string(text::trim(*named)));
      common = shared.is_relative() ? *admin / shared : shared;
    }
  } else {
    return std::nullopt;
  }
  auto canonical = std::filesystem::canonical(common, ec);
  if (ec) return std::nullopt;
  return git::path_text(canonical);
}

bool of_repository(const WorktreeCreation& creation, const RepositoryKey& key) {
  if (creation.repository) return *creation.repository == key.repository;
  return creation.repo_path == key.folder;
}

// One worktree as `git worktree list --porcelain -z` lists it.
struct ListedWorktree {
  std::string folder;
  std::string head;    // the commit checked out; empty when none
  std::string branch;  // "refs/heads/…"; empty when detached
};

std::vector<ListedWorktree> parse_listed(std::string_view porcelain) {
  std::vector<ListedWorktree> out;
  for (std::size_t start = 0; start < porcelain.size();) {
    auto end = porcelain.find('\0', start);
    if (end == std::string_view::npos) end = porcelain.size();
    auto field = porcelain.substr(start, end - start);
    start = end + 1;
    if (field.starts_with("worktree ")) {
      out.push_back({std::string(field.substr(9)), {}, {}});
    } else if (out.empty()) {
      continue;
    } else if (field.starts_with("HEAD ")) {
      out.back().head = std::string(field.substr(5));
    } else if (field.starts_with("branch ")) {
      out.back().branch = std::string(field.substr(7));
    }
  }
  return out;
}

rt::Awaitable<Result<std::vector<ListedWorktree>>> listed_worktrees(const std::filesystem::path& through,
                                                                    const git::GitOptions& options) {
  auto listed = co_await git::run_git(through, git::git_args("worktree", "list", "--porcelain", "-z"), options);
  if (!listed) co_return fail(std::move(listed.error()));
  if (!listed->success()) co_return fail(Error::git(git::git_text(listed->err)));
  co_return parse_listed(listed->out);
}

// What lies in a cut creation's folder, git's own ".git" file left out.
struct FolderContent {
  std::vector<std::string> files;  // relative paths of regular files
  std::map<std::string, std::string> links;  // relative path → target
  std::string foreign;  // why something in it cannot be the checkout's; empty when nothing
  bool checkout_unfinished = false;  // the worktree's index was never written whole
};

FolderContent look_into(const std::filesystem::path& folder) {
  FolderContent content;
  std::error_code ec;
  // Git writes the index last; while it writes it, "index.lock" stands.
  if (auto admin = admin_folder(folder)) {
    content.checkout_unfinished = !std::filesystem::exists(*admin / "index", ec) ||
                                  std::filesystem::exists(*admin / "index.lock", ec);
  } else {
    content.checkout_unfinished = true;
  }
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) {
    content.foreign = "its folder cannot be read";
    return content;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto relative = it->path().lexically_relative(folder);
    const auto rel = relative.native();
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (relative.filename() == ".git") {
      if (rel == ".git" && type == std::filesystem::file_type::regular) continue;
      content.foreign = "it holds another repository";
      return content;
    }
    if (type == std::filesystem::file_type::directory) continue;
    if (rel.find('\n') != std::string::npos) {
      content.foreign = "it holds a file git cannot have checked out";
      return content;
    }
    if (type == std::filesystem::file_type::regular) {
      content.files.push_back(rel);
    } else if (type == std::filesystem::file_type::symlink) {
      content.links[rel] = std::filesystem::read_symlink(it->path(), ec).native();
      if (ec) break;
    } else {
      content.foreign = "it holds a file git cannot have checked out";
      return content;
    }
  }
  if (ec) content.foreign = "its folder cannot be read";
  return content;
}

// The blobs of `commit` by path: mode and object id.
struct TreeEntry {
  std::string mode;
  std::string id;
};

std::map<std::string, TreeEntry, std::less<>> parse_tree(std::string_view listing) {
  std::map<std::string, TreeEntry, std::less<>> out;
  for (std::size_t start = 0; start < listing.size();) {
    auto end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    auto record = listing.substr(start, end - start);
    start = end + 1;
    // "<mode> SP <type> SP <id> TAB <path>"
    auto tab = record.find('\t');
    auto first = record.find(' ');
    auto second = first == std::string_view::npos ? first : record.find(' ', first + 1);
    if (tab == std::string_view::npos || second == std::string_view::npos || second > tab) continue;
    if (record.substr(first + 1, second - first - 1) != "blob") continue;
    out[std::string(record.substr(tab + 1))] = {std::string(record.substr(0, first)),
                                                std::string(record.substr(second + 1, tab - second - 1))};
  }
  return out;
}

// Why the folder holds more than the checkout of `commit` left in it (an
// untracked file, an edit, another repository); empty when it holds only
// that; an error when it cannot be told.
rt::Awaitable<Result<std::string>> changed_since_checkout(const std::filesystem::path& through,
                                                          const std::filesystem::path& folder,
                                                          const FolderContent& content, const std::string& commit,
                                                          const git::GitOptions& options) {
  if (!content.foreign.empty()) co_return content.foreign;
  if (content.files.empty() && content.links.empty()) co_return std::string();
  auto listing = co_await git::run_git(through, git::git_args("ls-tree", "-r", "-z", "--full-tree", commit), options);
  if (!listing) co_return fail(std::move(listing.error()));
  if (!listing->success()) co_return fail(Error::git(git::git_text(listing->err)));
  const auto tree = parse_tree(listing->out);
  std::string paths;
  for (const auto& file : content.files) {
    auto entry = tree.find(file);
    if (entry == tree.end() || entry->second.mode == "120000")
      co_return "it holds a file the checkout did not write: " + text::decode_lossy(file);
    paths += git::path_text(folder / file);
    paths += '\n';
  }
  for (const auto& [link, target] : content.links) {
    auto entry = tree.find(link);
    if (entry == tree.end() || entry->second.mode != "120000")
      co_return "it holds a link the checkout did not write: " + text::decode_lossy(link);
    auto hashed = options;
    hashed.input = target;
    auto id = co_await git::git(through, git::git_args("hash-object", "--stdin"), std::move(hashed));
    if (!id) co_return fail(std::move(id.error()));
    if (*id != entry->second.id) co_return "a link was changed: " + text::decode_lossy(link);
  }
  if (content.files.empty()) co_return std::string();
  auto hashed = options;
  hashed.input = std::move(paths);
  // As the bytes lie in the folder: a content filter would make them another blob.
  auto ids = co_await git::run_git(through, git::git_args("hash-object", "--no-filters", "--stdin-paths"), std::move(hashed));
  if (!ids) co_return fail(std::move(ids.error()));
  if (!ids->success()) co_return fail(Error::git(git::git_text(ids->err)));
  std::string_view rest = ids->out;
  std::vector<std::string> differing;
  for (const auto& file : content.files) {
    auto end = rest.find('\n');
    auto id = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (id != tree.find(file)->second.id) differing.push_back(file);
  }
  if (differing.empty()) co_return std::string();
  // Git writes the files one by one in path order, so the last one present
  // may be the one it was writing when the engine died: what it holds must
  // then be the start of what git meant to write.
  const auto& last = *std::max_element(content.files.begin(), content.files.end());
  const auto changed = "a file was changed: " + text::decode_lossy(differing.front());
  if (differing.size() > 1 || differing.front() != last) co_return changed;
  auto blob = co_await git::run_git(through, git::git_args("cat-file", "blob", tree.find(last)->second.id), options);
  if (!blob) co_return fail(std::move(blob.error()));
  if (!blob->success()) co_return fail(Error::git(git::git_text(blob->err)));
  auto read = [path = folder / last] { return fs::read_file(path); };
  auto written = co_await rt::run_blocking(std::move(read));
  if (!written) co_return fail(std::move(written.error()));
  if (!blob->out.starts_with(*written)) co_return changed;
  co_return std::string();
}

// What becomes of a cut creation's worktree.
enum class Outcome { removed, kept, unknown };

void log_kept(const WorktreeCreation& creation, std::string_view why) {
  LOG_INFO(log_target, "cut worktree creation kept: changed since", {"worktree", creation.worktree_path},
           {"branch", creation.branch}, {"reason", std::string(why)});
}

// The `.git` file of a creation cut before git's admin folder of it
// reached the repository (git makes it beside the engine's copy of the
// common folder, which is gone with it): the folder's only entry, naming
// a git folder that is not there. Removed, so that the empty folder goes.
void remove_dangling_marker(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> held;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end && held.size() < 2; it.increment(ec))
    held.push_back(it->path());
  if (ec || held.size() != 1 || held.front().filename() != ".git") return;
  auto text = fs::read_regular_file(held.front(), {.cap = 64 * 1024, .final_link = fs::FinalLink::refuse});
  constexpr std::string_view prefix = "gitdir: ";
  if (!text || !text->starts_with(prefix)) return;
  auto named = std::string_view(*text).substr(prefix.size());
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  if (named.empty() || std::filesystem::symlink_status(std::filesystem::path(named), ec).type() !=
                           std::filesystem::file_type::not_found)
    return;
  std::filesystem::remove(held.front(), ec);
}

rt::Awaitable<Outcome> clean_up_folder(const WorktreeCreation& creation, const std::filesystem::path& through,
                                       const std::vector<ListedWorktree>& worktrees, const git::GitOptions& options) {
  const std::filesystem::path folder = creation.worktree_path;
  const ListedWorktree* listed = nullptr;
  // The first one listed is the repository's own folder.
  auto find = [&] {
    for (std::size_t i = 1; i < worktrees.size() && !listed; ++i)
      if (same_folder(worktrees[i].folder, folder)) listed = &worktrees[i];
    // A look that fails otherwise counts as something there.
    std::error_code ec;
    return std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found;
  };
  const bool exists = (co_await rt::run_blocking(std::move(find))).value_or(true);

  // Gone (git's record of it is pruned below): nothing of anyone's is left in it.
  if (!exists) co_return Outcome::removed;
  if (!listed) {
    // Made before git registered it (or cut before its record reached the
    // repository): it can hold nothing of git's but that `.git` file, and
    // anything else in it is not ours to delete.
    auto remove_empty = [folder] {
      remove_dangling_marker(folder);
      std::error_code ec;
      return std::filesystem::remove(folder, ec);
    };
    if ((co_await rt::run_blocking(std::move(remove_empty))).value_or(false)) co_return Outcome::removed;
    log_kept(creation, "its folder holds files git did not register");
    co_return Outcome::kept;
  }
  // Git writes a placeholder HEAD (no commit) before it points it at the
  // branch.
  const bool head_unset = listed->branch.empty() && listed->head.find_first_not_of('0') == std::string::npos;
  if (creation.start_commit.empty() || (!head_unset && listed->branch != "refs/heads/" + creation.branch)) {
    log_kept(creation, "its folder has another branch");
    co_return Outcome::kept;
  }
  if (!head_unset && listed->head != creation.start_commit) {
    log_kept(creation, "its branch moved on");
    co_return Outcome::kept;
  }
  auto look = [folder] { return look_into(folder); };
  auto content = co_await rt::run_blocking(std::move(look));
  if (!content) co_return Outcome::unknown;
  if (!content->checkout_unfinished && !creation.chat) {
    // Whole: the creation finished (its note outlived it) or someone
    // finished it; either way it may be in use. One made for a chat is
    // whole before its end, which is the chat's row naming it: no row did.
    log_kept(creation, "its checkout is whole");
    co_return Outcome::kept;
  }
  auto changed = co_await changed_since_checkout(through, folder, *content, creation.start_commit, options);
  if (!changed) co_return Outcome::unknown;
  if (!changed->empty()) {
    log_kept(creation, *changed);
    co_return Outcome::kept;
  }
  // Twice forced: git's own lock of a creation under way stays on a cut one.
  auto removed = co_await git::git(through, git::git_args("worktree", "remove", "--force", "--force", "--", creation.worktree_path),
                                   options);
  if (!removed) {
    (void)co_await git::run_git(through, git::git_args("worktree", "unlock", "--", creation.worktree_path), options);
    auto remove_all = [folder] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    };
    (void)co_await rt::run_blocking(std::move(remove_all));
  }
  auto gone = [folder] {
    std::error_code ec;
    return std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found;
  };
  co_return (co_await rt::run_blocking(std::move(gone))).value_or(false) ? Outcome::removed : Outcome::unknown;
}

// A folder to reach each repository of `cut` through, once each: the
// folder the creation was asked through, else the repository's main
// folder, whichever is still a folder of that repository. A repository
// with neither waits for a use of one of its other folders.
std::vector<std::filesystem::path> folders_to_sweep_through(const std::vector<WorktreeCreation>& cut) {
  std::vector<std::filesystem::path> out;
  std::set<std::string> reached;
  for (const auto& creation : cut) {
    const auto& repository = creation.repository ? *creation.repository : creation.repo_path;
    if (reached.contains(repository)) continue;
    std::vector<std::filesystem::path> candidates = {creation.repo_path};
    if (creation.repository) candidates.push_back(std::filesystem::path(*creation.repository).parent_path());
    for (const auto& folder : candidates) {
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec)) continue;
      const bool of_it = creation.repository ? common_git_folder(folder) == creation.repository
                                             : std::filesystem::exists(folder / ".git", ec);
      if (!of_it) continue;
      reached.insert(repository);
      out.push_back(folder);
      break;
    }
  }
  return out;
}

}  // namespace

WorktreeCreations::WorktreeCreations(std::filesystem::path folder) : folder_(std::move(folder)) {
  // What a kill cut in the middle of a note's write.
  fs::remove_left_temporaries(folder_);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto creation = read_state_file<WorktreeCreation>(it->path(), log_target, "worktree creation note")) {
      // An older engine's note names only the folder it was asked through.
      if (!creation->repository) creation->repository = common_git_folder(creation->repo_path);
      if (!creation->repository) creation->repository = common_git_folder(creation->worktree_path);
      note_locked(*creation);
      // One made for a chat waits for the registry to tell whether the
      // chat's row named it.
      if (creation->chat) for_chats_.push_back(std::move(*creation));
      else cut_.push_back(std::move(*creation));
    }
  }
  if (!cut_.empty())
    LOG_INFO(log_target, "worktree creations cut by the last stop, to be removed", {"count", cut_.size()});
  any_cut_.store(!cut_.empty(), std::memory_order_release);
}

std::filesystem::path WorktreeCreations::note_path(const WorktreeCreation& creation) const {
  return folder_ / (bytes::sha256_hex(creation.worktree_path) + ".json");
}

void WorktreeCreations::note_locked(const WorktreeCreation& creation) {
  noted_.push_back({creation, resolved_text(creation.worktree_path)});
  any_noted_.store(true, std::memory_order_release);
}

rt::Awaitable<rt::LockGuard> WorktreeCreations::lock(const std::string& repository) {
  std::shared_ptr<rt::AsyncMutex> mutex;
  {
    std::lock_guard held(mu_);
    auto& slot = locks_[repository];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    mutex = slot;
  }
  co_return co_await mutex->lock();
}

Result<void> WorktreeCreations::begin(const WorktreeCreation& creation) {
  if (auto made = fs::create_private_folders(folder_); !made) return made;
  if (auto written = fs::write_file_atomic(note_path(creation), json::write(creation)); !written) return written;
  std::lock_guard held(mu_);
  note_locked(creation);
  return {};
}

void WorktreeCreations::end(const WorktreeCreation& creation) {
  std::error_code ec;
  std::filesystem::remove(note_path(creation), ec);
  if (ec)
    LOG_WARN(log_target, "worktree creation note not removed", {"worktree", creation.worktree_path},
             {"error", ec.message()});
  std::lock_guard held(mu_);
  auto it = std::find_if(noted_.begin(), noted_.end(), [&](const Noted& n) { return n.creation == creation; });
  if (it != noted_.end()) noted_.erase(it);
  any_noted_.store(!noted_.empty(), std::memory_order_release);
}

std::optional<WorktreeCreation> WorktreeCreations::noted_at(std::string_view worktree_path) const {
  std::lock_guard held(mu_);
  for (const auto& n : noted_)
    if (n.creation.worktree_path == worktree_path) return n.creation;
  return std::nullopt;
}

bool WorktreeCreations::noted(const RepositoryKey& key, std::string_view worktree_path, std::string_view branch) const {
  std::lock_guard held(mu_);
  return std::any_of(noted_.begin(), noted_.end(), [&](const Noted& n) {
    if (!of_repository(n.creation, key)) return false;
    return n.creation.branch == branch ||
           (!worktree_path.empty() && (n.creation.worktree_path == worktree_path || n.resolved_folder == worktree_path));
  });
}

std::vector<WorktreeCreation> WorktreeCreations::take_cut(const RepositoryKey& key) {
  std::lock_guard held(mu_);
  std::vector<WorktreeCreation> taken;
  std::erase_if(cut_, [&](WorktreeCreation& c) {
    if (!of_repository(c, key)) return false;
    taken.push_back(std::move(c));
    return true;
  });
  if (!taken.empty()) ++sweeping_;
  any_cut_.store(!cut_.empty() || sweeping_ > 0, std::memory_order_release);
  return taken;
}

void WorktreeCreations::swept() {
  std::lock_guard held(mu_);
  if (sweeping_ > 0) --sweeping_;
  any_cut_.store(!cut_.empty() || sweeping_ > 0, std::memory_order_release);
}

void WorktreeCreations::sweep_cut(const rt::Executor& ex, git::GitOptions options) {
  std::vector<WorktreeCreation> cut;
  {
    std::lock_guard held(mu_);
    if (std::exchange(swept_at_start_, true)) return;
    cut = cut_;
  }
  spawn_sweep(std::move(cut), ex, std::move(options));
}

void WorktreeCreations::settle_for_chats(const std::function<bool(const WorktreeCreation&)>& named,
                                         const rt::Executor& ex, git::GitOptions options) {
  std::vector<WorktreeCreation> left;
  {
    std::lock_guard held(mu_);
    left = std::exchange(for_chats_, {});
  }
  std::vector<WorktreeCreation> cut;
  for (auto& creation : left) {
    if (named(creation)) {
      LOG_INFO(log_target, "worktree creation ended: its chat's row names it", {"worktree", creation.worktree_path},
               {"chat", *creation.chat});
      end(creation);
    } else {
      cut.push_back(std::move(creation));
    }
  }
  if (cut.empty()) return;
  LOG_INFO(log_target, "worktree creations no chat's row names, to be removed", {"count", cut.size()});
  {
    std::lock_guard held(mu_);
    cut_.insert(cut_.end(), cut.begin(), cut.end());
    any_cut_.store(true, std::memory_order_release);
  }
  spawn_sweep(std::move(cut), ex, std::move(options));
}

void WorktreeCreations::spawn_sweep(std::vector<WorktreeCreation> cut, const rt::Executor& ex, git::GitOptions options) {
  if (cut.empty()) return;
  // Named first: GCC 12 destroys a lambda temporary of a co_await twice.
  auto sweep = [](WorktreeCreations& creations, std::vector<WorktreeCreation> noted,
                  git::GitOptions git_options) -> rt::Awaitable<void> {
    auto choose = [noted = std::move(noted)] { return folders_to_sweep_through(noted); };
    auto folders = co_await rt::run_blocking(std::move(choose));
    if (!folders) co_return;
    for (auto& folder : *folders) co_await clean_up_before_use(creations, std::move(folder), git_options);
  };
  (void)tasks_.spawn(ex, sweep(*this, std::move(cut), std::move(options)));
}

rt::Awaitable<void> WorktreeCreations::stop() {
  tasks_.abort_all();
  co_await tasks_.wait();
}

WorktreeCreations::~WorktreeCreations() { tasks_.abort_all(); }

rt::Awaitable<void> clean_up_creation(WorktreeCreations& creations, WorktreeCreation creation,
                                      std::filesystem::path through, git::GitOptions options) {
  const auto keep_note = [&creation] {
    LOG_WARN(log_target, "cut worktree creation not removed; tried again at the next start",
             {"worktree", creation.worktree_path});
  };
  auto worktrees = co_await listed_worktrees(through, options);
  if (!worktrees) {
    keep_note();
    co_return;
  }
  const auto outcome = co_await clean_up_folder(creation, through, *worktrees, options);
  if (outcome == Outcome::unknown) {
    keep_note();
    co_return;
  }
  if (outcome == Outcome::removed) {
    (void)co_await git::run_git(through, git::git_args("worktree", "prune"), options);
    if (creation.new_branch && !creation.start_commit.empty()) {
      auto listing = co_await listed_worktrees(through, options);
      if (!listing) {
        keep_note();
        co_return;
      }
      const auto ref = "refs/heads/" + creation.branch;
      if (std::any_of(listing->begin(), listing->end(), [&](const ListedWorktree& w) { return w.branch == ref; })) {
        LOG_INFO(log_target, "branch of a cut worktree creation kept: a worktree has it", {"branch", creation.branch});
      } else {
        // Deleted only while it is where it was made: a branch that moved on
        // holds someone's work. A branch the cut left unmade is no failure.
        (void)co_await git::run_git(through, git::git_args("update-ref", "-d", "--", ref, creation.start_commit), options);
      }
    }
  }
  auto forget = [&creations, creation] { creations.end(creation); };
  (void)co_await rt::run_blocking(std::move(forget));
}

rt::Awaitable<void> clean_up_cut_creations(WorktreeCreations& creations, RepositoryKey key, git::GitOptions options) {
  auto taken = creations.take_cut(key);
  if (taken.empty()) co_return;
  // Until the last is done, a use of any repository takes its lock, and so
  // waits for this one's.
  struct Swept {
    WorktreeCreations& creations;
    ~Swept() { creations.swept(); }
  } swept{creations};
  for (auto& creation : taken) {
    LOG_INFO(log_target, "removing a worktree creation the last stop cut", {"worktree", creation.worktree_path},
             {"branch", creation.branch});
    co_await clean_up_creation(creations, std::move(creation), key.folder, options);
  }
}

rt::Awaitable<void> clean_up_before_use(WorktreeCreations& creations, std::filesystem::path repo, git::GitOptions options) {
  if (!creations.any_cut()) co_return;
  auto key = co_await repository_key(std::move(repo), options);
  if (!key) co_return;
  auto held = co_await creations.lock(key->repository);
  co_await clean_up_cut_creations(creations, std::move(*key), std::move(options));
}

rt::Awaitable<std::optional<RepositoryKey>> repository_key(std::filesystem::path repo, git::GitOptions options) {
  options.time_limit = std::min(options.time_limit, git::git_query_time_limit);
  auto common = co_await git::git(repo, git::git_args("rev-parse", "--path-format=absolute", "--git-common-dir"), options);
  auto resolve = [repo = std::move(repo), common = std::move(common)]() -> std::optional<RepositoryKey> {
    std::error_code ec;
    auto folder = std::filesystem::canonical(repo, ec);
    if (ec) return std::nullopt;
    RepositoryKey key{git::path_text(folder), git::path_text(folder)};
    if (common && !common->empty())
      if (auto shared = std::filesystem::canonical(*common, ec); !ec) key.repository = git::path_text(shared);
    return key;
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

}  // namespace tessarin::engine::repos
