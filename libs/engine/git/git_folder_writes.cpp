#include "engine/git/git_folder_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/walk_beneath.hpp"
#include "base/fs/write_all.hpp"
#include "base/log/log.hpp"
#include "engine/git/branch_moves.hpp"
#include "engine/git/locked_ref_writes.hpp"
#include "engine/git/packed_refs_text.hpp"
#include "engine/git/paths.hpp"

namespace tessarin::engine::git {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

// Far more than a `.git` file or a HEAD holds.
constexpr std::size_t small_file_cap = 64 * 1024;

// A folder is made or written again when a prune of the user's took it
// meanwhile; a prune cannot take a whole admin folder whose worktree is there.
constexpr int placing_tries = 8;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool adds_worktree(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "worktree" && args[1] == "add";
}

bool moves_branch(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "branch" &&
         std::any_of(args.begin() + 1, args.end(),
                     [](const std::string& a) { return a == "-m" || a == "-M" || a == "--move"; });
}

// The new worktree's folder of `worktree add … -- <path> [<commit>]`, as
// the engine spells it; none without the `--`.
std::optional<std::filesystem::path> added_worktree(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args) {
  auto dash = std::find(args.begin(), args.end(), "--");
  if (dash == args.end() || dash + 1 == args.end()) return std::nullopt;
  std::filesystem::path path(*(dash + 1));
  return path.is_relative() ? folder / path : path;
}

// The branch `args` makes or moves to: `worktree add -b|-B <branch>`, or the
// last name of `branch -m [<old>] <new>`.
std::optional<std::string> written_branch(const std::vector<std::string>& args) {
  if (adds_worktree(args)) {
    for (std::size_t i = 2; i + 1 < args.size() && args[i] != "--"; ++i)
      if (args[i] == "-b" || args[i] == "-B") return args[i + 1];
    return std::nullopt;
  }
  if (!moves_branch(args)) return std::nullopt;
  std::optional<std::string> last;
  bool names_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!names_only && args[i] == "--") names_only = true;
    else if (names_only || !args[i].starts_with("-")) last = args[i];
  }
  return last;
}

// The branch `branch -m <old> <new>` moves; none in any other form.
std::optional<std::string> moved_branch(const std::vector<std::string>& args) {
  if (!moves_branch(args)) return std::nullopt;
  std::vector<std::string> names;
  bool names_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!names_only && args[i] == "--") names_only = true;
    else if (names_only || !args[i].starts_with("-")) names.push_back(args[i]);
  }
  if (names.size() != 2) return std::nullopt;
  return names.front();
}

// The names below the common folder of `<top…>/heads/<branch>`, one each,
// the branch's last name last.
std::vector<std::string> branch_names(std::initializer_list<std::string_view> top, std::string_view branch) {
  std::vector<std::string> names(top.begin(), top.end());
  names.emplace_back("heads");
  for (std::size_t slash = branch.find('/'); slash != branch.npos; slash = branch.find('/')) {
    names.emplace_back(branch.substr(0, slash));
    branch.remove_prefix(slash + 1);
  }
  names.emplace_back(branch);
  return names;
}

std::span<const std::string> folders_of(const std::vector<std::string>& names) {
  return std::span(names).first(names.size() - 1);
}

std::string slashed(std::span<const std::string> names) { return fmt::format("{}", fmt::join(names, "/")); }

std::filesystem::path joined(const std::filesystem::path& common, std::span<const std::string> names) {
  auto out = common;
  for (const auto& name : names) out /= name;
  return out;
}

// The folder `names` lead to in the judged common folder, each a real
// folder of it (no link on the way), made as git makes it (0777 less the
// umask) where `make` and missing; none where missing and not made.
// `doing` words the refusal.
Result<std::optional<fs::UniqueFd>> common_folder(const std::filesystem::path& common, std::span<const std::string> names,
                                                  bool make, std::string_view doing) {
  auto root = fs::open_folder(common, fs::FolderAccess::resolve_only);
  if (!root) return fail(std::move(root.error()).context(fmt::format("cannot {}: cannot open {}", doing, common.string())));
  for (int tries = 0;; ++tries) {
    auto opened = fs::open_folder_beneath(root->get(), names);
    if (opened) return std::optional(std::move(*opened));
    const auto& step = opened.error();
    const auto at = joined(common, std::span(names).first(std::min(step.at + 1, names.size())));
    switch (step.kind) {
      case fs::FolderFailure::missing: {
        if (!make) return std::optional<fs::UniqueFd>();
        if (tries == placing_tries)
          return fail(Error::os(ENOENT).context(fmt::format("cannot {}: {} keeps going", doing, at.string())));
        auto parent = fs::open_folder_beneath(root->get(), std::span(names).first(step.at));
        if (parent && (::mkdirat(parent->get(), names[step.at].c_str(), 0777) == 0 || errno == EEXIST)) continue;
        if (!parent && parent.error().kind == fs::FolderFailure::missing) continue;  // gone meanwhile: again
        return fail(Error::last_os().context(fmt::format("cannot {}: cannot create {}", doing, at.string())));
      }
      case fs::FolderFailure::link:
      case fs::FolderFailure::not_folder:
        return fail(fmt::format("refusing to {}: {} is {}; git writes there only through a folder of the "
                                "repository's git folder {}",
                                doing, at.string(), step.kind == fs::FolderFailure::link ? "a link" : "not a folder",
                                common.string()));
      case fs::FolderFailure::failed:
        return fail(Error(step.error).context(fmt::format("cannot {}: cannot open {}", doing, at.string())));
    }
  }
}

Result<void> write_new_file(int folder_fd, const std::string& name, std::string_view bytes) {
  fs::UniqueFd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::last_os().context(fmt::format("cannot create {}", name)));
  return fs::write_all(fd.get(), bytes);
}

// The copy's own git folder, a branch's git's GIT_DIR: its common folder
// is the copy, and its HEAD that of the git folder git finds where it runs
// (git lists no worktree of it, so none of its writes lands there but
// what goes to HEAD's own reflog).
constexpr std::string_view own_git_dir = "git-dir";
// Git rewrites the packed refs through a lock file that follows a link: a
// branch's git gets a copy of them.
const std::string packed_refs = "packed-refs";
const std::string head_name = "HEAD";

std::filesystem::path own_path(const FrozenCommonDir& frozen, std::span<const std::string> names) {
  return joined(frozen.dir, names);
}

// The copy's own folder in place of each real folder that holds one of
// `leaves` (names below the common folder), the copy's link for the top
// one replaced: a link per entry of the real folder, but for the folders
// made so in turn, the names in `hidden` and lock files (what the carry
// meets there itself). A real folder missing is an empty one; a link or
// anything but a folder is refused, naming it.
Result<void> mirror_folders(const FrozenCommonDir& frozen, const std::vector<std::vector<std::string>>& leaves,
                            const std::vector<std::vector<std::string>>& hidden, std::string_view doing) {
  // Ordered by names: each folder before those below it.
  std::set<std::vector<std::string>> folders;
  for (const auto& leaf : leaves)
    for (std::size_t n = 1; n < leaf.size(); ++n) folders.emplace(leaf.begin(), leaf.begin() + static_cast<long>(n));
  for (const auto& names : folders) {
    const auto own = own_path(frozen, names);
    if (names.size() == 1 && ::unlink(own.c_str()) != 0 && errno != ENOENT)
      return fail(Error::last_os().context(fmt::format("cannot prepare {}", own.string())));
    if (::mkdir(own.c_str(), 0700) != 0)
      return fail(Error::last_os().context(fmt::format("cannot create {}", own.string())));
    auto real = common_folder(*frozen.common, names, /*make=*/false, doing);
    if (!real) return fail(std::move(real.error()));
    if (!*real) continue;
    std::vector<std::string> linked;
    auto listed = fs::list_folder(std::move(**real), [&](const fs::FolderEntry& e) {
      auto below = names;
      below.emplace_back(e.name);
      if (!e.name.ends_with(".lock") && !folders.contains(below) &&
          std::find(hidden.begin(), hidden.end(), below) == hidden.end())
        linked.emplace_back(e.name);
      return true;
    });
    const auto real_path = joined(*frozen.common, names);
    if (!listed) return fail(std::move(listed.error()).context(fmt::format("cannot read {}", real_path.string())));
    for (const auto& name : linked)
      if (::symlink((real_path / name).c_str(), (own / name).c_str()) != 0)
        return fail(Error::last_os().context(fmt::format("cannot create {}", (own / name).string())));
  }
  return {};
}

// `bytes` written as a new file `name` in the copy's folder `folder`.
Result<void> write_copy(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
  auto fd = fs::open_folder(folder);
  if (!fd) return fail(std::move(fd.error()));
  return write_new_file(fd->get(), name, bytes);
}

// The copy's link `name` at its top replaced by a file of the real one's
// bytes (none where the real folder has none): what was judged, which git
// reads and may rewrite there.
Result<std::optional<std::string>> copy_top_file(const FrozenCommonDir& frozen, const std::string& name,
                                                 std::string_view doing) {
  auto root = common_folder(*frozen.common, {}, /*make=*/false, doing);
  if (!root) return fail(std::move(root.error()));
  if (!*root) return fail(fmt::format("cannot {}: {} is gone", doing, frozen.common->string()));
  auto bytes = read_if_there((*root)->get(), name, *frozen.common / name);
  if (!bytes) return fail(std::move(bytes.error()));
  const auto own = frozen.dir / name;
  if (::unlink(own.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os().context(fmt::format("cannot prepare {}", own.string())));
  if (*bytes)
    if (auto put = write_copy(frozen.dir, name, **bytes); !put) return fail(std::move(put.error()));
  return std::move(*bytes);
}

// The moved branch's loose ref as judged, copied into the copy's tree;
// none when it is packed only.
Result<std::optional<std::string>> copy_moved_ref(const FrozenCommonDir& frozen, const std::vector<std::string>& names,
                                                  std::string_view doing) {
  auto real = common_folder(*frozen.common, folders_of(names), /*make=*/false, doing);
  if (!real) return fail(std::move(real.error()));
  if (!*real) return std::optional<std::string>();
  auto bytes = read_if_there((*real)->get(), names.back(), joined(*frozen.common, names));
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("cannot {}", doing)));
  if (*bytes)
    if (auto put = write_copy(own_path(frozen, folders_of(names)), names.back(), **bytes); !put)
      return fail(std::move(put.error()));
  return std::move(*bytes);
}

// Its HEAD is the bytes of `git_dir`'s, else names `branch`.
Result<void> make_own_git_dir(const FrozenCommonDir& frozen, const std::string& branch,
                              const std::optional<std::filesystem::path>& git_dir) {
  auto head = fmt::format("ref: refs/heads/{}\n", branch);
  if (git_dir) {
    auto found = fs::read_regular_file(*git_dir / "HEAD", {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
    if (!found)
      return fail(std::move(found.error().error).context(fmt::format("cannot read {}", (*git_dir / "HEAD").string())));
    head = std::move(*found);
  }
  const auto dir = frozen.dir / own_git_dir;
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Error::last_os().context(fmt::format("cannot create {}", dir.string())));
  auto fd = fs::open_folder(dir);
  if (!fd) return fail(std::move(fd.error()));
  if (auto put = write_new_file(fd->get(), "commondir", "..\n"); !put) return put;
  return write_new_file(fd->get(), "HEAD", head);
}

// The copy's own tree for the branch `args` writes (above), and what of it
// was judged.
Result<void> prepare_branch_writes(const FrozenCommonDir& frozen, const std::vector<std::string>& args,
                                   const std::string& made, const std::optional<std::filesystem::path>& git_dir,
                                   JudgedGitFolders& judged) {
  const auto doing = fmt::format("write the branch {}", made);
  const auto moved = moved_branch(args);
  std::vector<std::vector<std::string>> leaves = {branch_names({"refs"}, made), branch_names({"logs", "refs"}, made)};
  std::vector<std::vector<std::string>> hidden = {leaves.back()};
  if (moved) {
    leaves.push_back(branch_names({"refs"}, *moved));
    leaves.push_back(branch_names({"logs", "refs"}, *moved));
    hidden.push_back(leaves[2]);
    hidden.push_back(leaves[3]);
  }
  if (auto mirrored = mirror_folders(frozen, leaves, hidden, doing); !mirrored) return mirrored;
  if (auto own = make_own_git_dir(frozen, made, git_dir); !own) return own;
  auto packed = copy_top_file(frozen, packed_refs, doing);
  if (!packed) return fail(std::move(packed.error()));
  judged.packed_refs = std::move(*packed);
  if (!moved) return {};
  // A move points the main worktree's HEAD, read in the common folder, at
  // the new name when it names the old one.
  auto head = copy_top_file(frozen, head_name, doing);
  if (!head) return fail(std::move(head.error()));
  judged.head = std::move(*head);
  auto ref = copy_moved_ref(frozen, leaves[2], doing);
  if (!ref) return fail(std::move(ref.error()));
  judged.moved_ref = std::move(*ref);
  return {};
}

std::filesystem::path resolved(const std::filesystem::path& path) { return canonical_or_same(path); }

// The copy's folder as git may print it: as named, and resolved.
std::vector<std::string> copy_spellings(const FrozenCommonDir& frozen) {
  std::vector<std::string> out = {frozen.dir.string()};
  if (auto real = resolved(frozen.dir).string(); real != out.front()) out.push_back(std::move(real));
  return out;
}

// The copy's own `worktrees`, in place of a link to the real one: a link
// per admin folder there (so that git takes none of their names), and
// git's new admin folder made beside them, which no prune of the user's
// can take from under it.
Result<void> make_private_worktrees(const FrozenCommonDir& frozen) {
  const std::string name = "worktrees";
  auto real = common_folder(*frozen.common, std::span(&name, 1), /*make=*/false, "add a worktree");
  if (!real) return fail(std::move(real.error()));
  const auto own = frozen.dir / name;
  if (::unlink(own.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os().context(fmt::format("cannot prepare {}", own.string())));
  if (::mkdir(own.c_str(), 0700) != 0) return fail(Error::last_os().context(fmt::format("cannot create {}", own.string())));
  if (!*real) return {};
  std::vector<std::string> taken;
  auto listed = fs::list_folder(std::move(**real), [&](const fs::FolderEntry& e) {
    taken.emplace_back(e.name);
    return true;
  });
  if (!listed) return fail(std::move(listed.error()).context(fmt::format("cannot read {}", (*frozen.common / name).string())));
  for (const auto& id : taken)
    if (::symlink((*frozen.common / name / id).c_str(), (own / id).c_str()) != 0)
      return fail(Error::last_os().context(fmt::format("cannot create {}", (own / id).string())));
  return {};
}

// A failure of the system that a prune of the user's beside the carry
// causes: the folder written in went meanwhile.
bool gone_meanwhile(const Error& error) { return error.code() == std::errc::no_such_file_or_directory; }

// A descriptor to list the folder `folder_fd` through from its start (a
// copy of the descriptor would share where an earlier listing stopped).
Result<fs::UniqueFd> listing_of(int folder_fd) {
  fs::UniqueFd fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  return fd;
}

// For a branch move, which points each worktree's HEAD that named the
// branch at the new name: the copy's own `worktrees`, an admin folder of
// its own per real one (a link per entry, but for its HEAD, a copy of what
// was judged, and its reflogs, which a move leaves alone), so that git
// moves those HEADs in the copy; an admin folder that is a link is left
// out. Where there is no `worktrees`, the copy's link stays.
Result<void> mirror_worktree_heads(const FrozenCommonDir& frozen, std::string_view doing, JudgedGitFolders& judged) {
  const std::string name = "worktrees";
  auto real = common_folder(*frozen.common, std::span(&name, 1), /*make=*/false, doing);
  if (!real) return fail(std::move(real.error()));
  if (!*real) return {};
  std::vector<std::string> ids;
  auto listed = fs::list_folder(std::move(**real), [&](const fs::FolderEntry& e) {
    if (e.type == fs::EntryType::folder) ids.emplace_back(e.name);
    return true;
  });
  if (!listed) return fail(std::move(listed.error()).context(fmt::format("cannot read {}", (*frozen.common / name).string())));
  const auto own = frozen.dir / name;
  if (::unlink(own.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os().context(fmt::format("cannot prepare {}", own.string())));
  if (::mkdir(own.c_str(), 0700) != 0)
    return fail(Error::last_os().context(fmt::format("cannot create {}", own.string())));
  for (const auto& id : ids) {
    const std::vector<std::string> names = {name, id};
    auto admin = common_folder(*frozen.common, names, /*make=*/false, doing);
    if (!admin || !*admin) continue;  // made a link, or gone, meanwhile: git sees no such worktree
    const int at = (*admin)->get();
    auto listing = listing_of(at);
    if (!listing) return fail(std::move(listing.error()));
    std::vector<std::string> entries;
    auto read = fs::list_folder(std::move(*listing), [&](const fs::FolderEntry& e) {
      if (e.name != "logs" && !e.name.ends_with(".lock")) entries.emplace_back(e.name);
      return true;
    });
    if (!read) return fail(std::move(read.error()));
    const auto own_admin = own / id;
    if (::mkdir(own_admin.c_str(), 0700) != 0)
      return fail(Error::last_os().context(fmt::format("cannot create {}", own_admin.string())));
    auto own_fd = fs::open_folder(own_admin);
    if (!own_fd) return fail(std::move(own_fd.error()));
    for (const auto& entry : entries) {
      if (entry == head_name) {
        auto head = fs::read_regular_beneath(at, entry, small_file_cap);
        if (!head) continue;  // no worktree git can read
        if (auto put = write_new_file(own_fd->get(), entry, *head); !put) return put;
        judged.worktree_heads.emplace_back(id, std::move(*head));
      } else if (::symlink((*frozen.common / name / id / entry).c_str(), (own_admin / entry).c_str()) != 0) {
        return fail(Error::last_os().context(fmt::format("cannot create {}", (own_admin / entry).string())));
      }
    }
  }
  return {};
}

// A file git wrote in a new admin folder, by its name there.
struct AdminFile {
  std::string name;  // "gitdir", "HEAD", "commondir", "logs/HEAD"
  std::string bytes;
};

// The one admin folder `worktree add` made for the new worktree, as the
// carry takes it: its name in the copy's `worktrees` and what it writes
// there, `gitdir` first (a prune keeps an admin folder whose `gitdir`
// names a worktree that is there).
struct NewAdmin {
  std::string id;
  std::vector<AdminFile> files;
};

bool is_oid_line(std::string_view bytes) {
  if (!bytes.ends_with('\n')) return false;
  bytes.remove_suffix(1);
  return (bytes.size() == 40 || bytes.size() == 64) &&
         bytes.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string head_naming(std::string_view branch) { return fmt::format("ref: refs/heads/{}\n", branch); }

// The entries of the admin folder `from` git wrote for the new worktree at
// `worktree`: only those `worktree add` writes, each as it must be (its
// `gitdir` naming the worktree's `.git`, its `commondir` the common folder
// above it, its HEAD the new branch, or a branch or commit without one);
// anything else in it is left out, named in `ignored`.
Result<std::vector<AdminFile>> read_admin_files(int from, const std::string& id, const std::filesystem::path& worktree,
                                                const std::optional<std::string>& branch,
                                                std::vector<std::string>& ignored) {
  const auto doing = fmt::format("register the new worktree {}", worktree.string());
  std::vector<AdminFile> files;
  auto expect = [&](const std::string& name, auto&& fits, bool required) -> Result<void> {
    auto bytes = fs::read_regular_beneath(from, name, small_file_cap);
    if (!bytes && bytes.error().kind == fs::RegularFailure::missing && !required) return {};
    if (!bytes) return fail(std::move(bytes.error().error).context(fmt::format("cannot {}: cannot read {}", doing, name)));
    if (!fits(std::string_view(*bytes)))
      return fail(fmt::format("cannot {}: git's {} of it is not what `worktree add` writes", doing, name));
    files.push_back({name, std::move(*bytes)});
    return {};
  };
  const auto gitdir = (canonical_or_same(worktree) / ".git").string() + "\n";
  if (auto got = expect("gitdir", [&](std::string_view b) { return b == gitdir; }, true); !got) return fail(std::move(got.error()));
  if (auto got = expect("commondir", [](std::string_view b) { return b == "../..\n"; }, true); !got)
    return fail(std::move(got.error()));
  auto head_fits = [&](std::string_view b) {
    if (branch) return b == head_naming(*branch);
    return is_oid_line(b) || (b.starts_with("ref: refs/heads/") && b.ends_with('\n') && b.find('\0') == b.npos);
  };
  if (auto got = expect(head_name, head_fits, true); !got) return fail(std::move(got.error()));
  // HEAD's own reflog, as git logged it.
  auto logs = fs::open_folder_beneath(from, std::vector<std::string>{"logs"});
  if (logs) {
    auto lines = fs::read_regular_beneath(logs->get(), head_name, small_file_cap);
    if (lines) files.push_back({"logs/HEAD", std::move(*lines)});
  }
  // Whatever else stands there is none of the command's.
  auto listing = listing_of(from);
  if (!listing) return fail(std::move(listing.error()));
  std::vector<std::string> names;
  auto listed = fs::list_folder(std::move(*listing), [&](const fs::FolderEntry& e) {
    names.emplace_back(e.name);
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  for (const auto& name : names) {
    const bool taken = std::any_of(files.begin(), files.end(), [&](const AdminFile& f) {
      return f.name == name || (name == "logs" && f.name.starts_with("logs/"));
    });
    if (!taken) ignored.push_back(fmt::format("worktrees/{}/{}", id, name));
  }
  return files;
}

// The admin folder the new worktree's `.git` file names in the copy's own
// `worktrees`, read (read_admin_files); none where git made no worktree
// there. A name that is no folder git made there (one of the links to the
// real admin folders, or any other) is refused. Every other folder git's
// run left in the copy's `worktrees` is left out, named in `ignored`.
Result<std::optional<NewAdmin>> read_new_admin(const FrozenCommonDir& frozen, const std::filesystem::path& worktree,
                                               const std::optional<std::string>& branch,
                                               std::vector<std::string>& ignored) {
  const auto doing = fmt::format("register the new worktree {}", worktree.string());
  const auto marker = worktree / ".git";
  auto text = fs::read_regular_file(marker, {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
  if (!text) return std::optional<NewAdmin>();  // git made no worktree there
  std::optional<std::string> named;
  for (const auto& copy : copy_spellings(frozen)) {
    const auto prefix = "gitdir: " + copy + "/worktrees/";
    if (!text->starts_with(prefix)) continue;
    auto rest = std::string_view(*text).substr(prefix.size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    named = std::string(rest);
  }
  if (!named || named->empty() || named->find('/') != std::string::npos || *named == "." || *named == "..")
    return fail(fmt::format("cannot {}: its .git file names no admin folder git made for it", doing));
  const std::string worktrees = "worktrees";
  auto copy = fs::open_folder(frozen.dir, fs::FolderAccess::resolve_only);
  if (!copy) return fail(std::move(copy.error()));
  auto own = fs::open_folder_beneath(copy->get(), std::span(&worktrees, 1));
  if (!own) return fail(std::move(own.error().error).context(fmt::format("cannot {}", doing)));
  auto listing = listing_of(own->get());
  if (!listing) return fail(std::move(listing.error()));
  std::vector<std::string> made;
  auto listed = fs::list_folder(std::move(*listing), [&](const fs::FolderEntry& e) {
    if (e.type == fs::EntryType::folder) made.emplace_back(e.name);
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  if (std::find(made.begin(), made.end(), *named) == made.end())
    return fail(fmt::format("cannot {}: its .git file names no admin folder git made for it", doing));
  for (const auto& id : made)
    if (id != *named) ignored.push_back(fmt::format("worktrees/{}", id));
  auto from = fs::open_folder_beneath(own->get(), std::span(&*named, 1));
  if (!from) return fail(std::move(from.error().error).context(fmt::format("cannot {}", doing)));
  auto files = read_admin_files(from->get(), *named, worktree, branch, ignored);
  if (!files) return fail(std::move(files.error()));
  return std::optional(NewAdmin{*named, std::move(*files)});
}

// Whether the admin folder `admin` is `name` in `worktrees` and holds all
// it was given: a prune that judged it before its `gitdir` was there
// removes what it then finds.
bool still_whole(int worktrees, const std::string& name, int admin, const std::vector<std::string>& made) {
  struct stat placed {}, opened {}, entry {};
  if (::fstatat(worktrees, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(admin, &opened) != 0 ||
      placed.st_dev != opened.st_dev || placed.st_ino != opened.st_ino)
    return false;
  return std::all_of(made.begin(), made.end(), [&](const std::string& rel) {
    return ::fstatat(admin, rel.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

// What the carry made under `name` in `folder_fd` (an admin folder it could
// not finish), removed with no link followed.
void remove_made(int folder_fd, const std::string& name) {
  if (auto inner = fs::open_folder_beneath(folder_fd, std::span(&name, 1))) {
    std::vector<std::pair<std::string, fs::EntryType>> held;
    if (auto listing = listing_of(inner->get()))
      (void)fs::list_folder(std::move(*listing), [&](const fs::FolderEntry& e) {
        held.emplace_back(std::string(e.name), e.type);
        return true;
      });
    for (const auto& [entry, type] : held)
      if (type == fs::EntryType::folder) remove_made(inner->get(), entry);
      else ::unlinkat(inner->get(), entry.c_str(), 0);
  }
  ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
}

// `name` in `worktrees` when it is the folder `admin` (the carry's own).
void remove_if_own(int worktrees, const std::string& name, int admin) {
  struct stat placed {}, opened {};
  if (::fstatat(worktrees, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(admin, &opened) == 0 &&
      placed.st_dev == opened.st_dev && placed.st_ino == opened.st_ino)
    remove_made(worktrees, name);
}

// A name no entry of `worktrees` had before, so that no prune of the user's
// still removing an entry of that name by it (one it judged half written,
// or one the user removed) takes the new admin folder with it.
std::string fresh_name(std::string_view id, std::string_view what) {
  static std::atomic<std::uint64_t> made{0};
  std::random_device random;
  return fmt::format("{}{}{:08x}{:x}", id, what, random(), made.fetch_add(1));
}

// `files` written in the new folder `to`, in order, each made anew (the
// folder of `logs/HEAD` too); `made` gets each name written.
Result<void> write_admin_files(int to, const std::vector<AdminFile>& files, std::vector<std::string>& made) {
  for (const auto& file : files) {
    int at = to;
    std::string name = file.name;
    std::optional<fs::UniqueFd> inner;
    if (const auto slash = name.find('/'); slash != std::string::npos) {
      const std::string folder = name.substr(0, slash);
      if (::mkdirat(to, folder.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(Error::last_os().context(fmt::format("cannot create {}", folder)));
      auto opened = fs::open_folder_beneath(to, std::span(&folder, 1));
      if (!opened) return fail(std::move(opened.error().error));
      inner = std::move(*opened);
      at = inner->get();
      name = name.substr(slash + 1);
    }
    if (auto put = write_new_file(at, name, file.bytes); !put) return put;
    made.push_back(file.name);
  }
  return {};
}

// One try (the `attempt`th) at writing the new admin folder in the real
// `worktrees`, made if missing. It is written whole under a name of its
// own there, then renamed to a fresh `id-<n>`: a prune removes by name what
// it judged, so the name it may have judged half written is gone by then,
// and it judges the new name whole. Of two entries for one worktree a prune
// keeps the first by name, and each try's name comes before those of the
// tries before it (and of every name it is written under). The name it
// took.
Result<std::string> place_admin_folder(const FrozenCommonDir& frozen, const NewAdmin& admin, int attempt) {
  const std::string name = "worktrees";
  auto real = common_folder(*frozen.common, std::span(&name, 1), /*make=*/true, "register the new worktree");
  if (!real) return fail(std::move(real.error()));
  const int worktrees = (*real)->get();
  const auto failed = [&](Error error) {
    return fail(std::move(error).context(fmt::format("cannot register the new worktree in {}",
                                                     (*frozen.common / name).string())));
  };
  const auto building = fresh_name(admin.id, ".new-");
  const auto rank = fmt::format("-{}", placing_tries - attempt);
  if (::mkdirat(worktrees, building.c_str(), 0777) != 0)
    return failed(Error::last_os().context(fmt::format("cannot create {}", building)));
  auto folder = fs::open_folder_beneath(worktrees, std::span(&building, 1));
  if (!folder) return failed(std::move(folder.error().error));
  std::vector<std::string> made;
  if (auto written = write_admin_files(folder->get(), admin.files, made); !written) {
    remove_if_own(worktrees, building, folder->get());
    return failed(std::move(written.error()));
  }
  auto taken = fresh_name(admin.id, rank);
  while (::renameat2(worktrees, building.c_str(), worktrees, taken.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) {
      auto error = Error::last_os().context(fmt::format("cannot name {}", taken));
      remove_if_own(worktrees, building, folder->get());
      return failed(std::move(error));
    }
    taken = fresh_name(admin.id, rank);
  }
  if (still_whole(worktrees, taken, folder->get(), made)) return taken;
  // What is left of it is the carry's own: a half admin folder would be a
  // second entry for the worktree.
  remove_if_own(worktrees, taken, folder->get());
  return failed(Error::os(ENOENT).context("pruned meanwhile"));
}

// The new admin folder placed in the real `worktrees`: the name it took.
Result<std::string> carry_admin_folder(const FrozenCommonDir& frozen, const NewAdmin& admin) {
  Result<std::string> taken = fail("");
  for (int i = 0; i < placing_tries; ++i) {
    taken = place_admin_folder(frozen, admin, i);
    if (taken || !gone_meanwhile(taken.error())) break;
  }
  return taken;
}

// The bytes of the file git left at `names` in the copy's tree; none where
// there is none, or only the link the copy was given.
Result<std::optional<std::string>> written_in_copy(const FrozenCommonDir& frozen, const std::vector<std::string>& names) {
  auto copy = fs::open_folder(frozen.dir, fs::FolderAccess::resolve_only);
  if (!copy) return fail(std::move(copy.error()));
  auto bytes = fs::read_regular_beneath(copy->get(), slashed(names), small_file_cap);
  if (bytes) return std::optional(std::move(*bytes));
  if (bytes.error().kind == fs::RegularFailure::missing || bytes.error().kind == fs::RegularFailure::link)
    return std::optional<std::string>();
  return fail(std::move(bytes.error().error).context(fmt::format("cannot read {}", own_path(frozen, names).string())));
}

// The real folder holding `names`, opened below the judged common folder
// (made where missing when `make`).
Result<std::optional<fs::UniqueFd>> real_folder_of(const FrozenCommonDir& frozen, const std::vector<std::string>& names,
                                                   bool make, std::string_view doing) {
  return common_folder(*frozen.common, folders_of(names), make, doing);
}

// A worktree HEAD git moved in the copy's own `worktrees`, with its real
// admin folder and, once taken, its lock.
struct MovedHead {
  std::filesystem::path path;  // the real HEAD
  std::string judged, moved;
  fs::UniqueFd at;
  std::optional<HeldLock> lock;
};

// What a branch's git wrote in the copy's tree that its command writes,
// checked against what was judged, and the real folders and locks its
// carry writes through and under, each opened and taken before anything is
// written: a link met on the way to any of them, a lock another holds, or a
// file that is no longer what was judged refuses the whole carry.
struct BranchCarry {
  std::vector<std::string> new_ref, new_log, old_ref, old_log;
  std::string ref_bytes;
  std::optional<std::string> log_lines;  // what git logged of a new branch
  bool removes_old = false;              // the old loose ref goes
  bool moves_log = false;                // the old reflog goes to the new name
  fs::UniqueFd root_at, new_ref_at;
  std::optional<fs::UniqueFd> new_log_at, old_ref_at, old_log_at;
  std::optional<HeldLock> new_lock, old_lock;
  // The packed refs as the move leaves them, worked out from what was
  // judged, under their lock; none where the move leaves them.
  std::optional<std::string> packed;
  std::optional<HeldLock> packed_lock;
  // The main worktree's HEAD moved, under its lock.
  std::optional<std::string> head;
  std::optional<HeldLock> head_lock;
  std::vector<MovedHead> heads;
};

// The commit the moved branch had as judged: its loose ref, else its line
// in the packed refs.
std::optional<std::string> judged_commit(const JudgedGitFolders& judged, const std::string& moved) {
  if (judged.moved_ref) return *judged.moved_ref;
  if (!judged.packed_refs) return std::nullopt;
  auto oid = packed_ref_oid(*judged.packed_refs, "refs/heads/" + moved);
  return oid ? std::optional(*oid + "\n") : std::nullopt;
}

// The new ref git wrote, checked (a move's holds the commit the branch had
// as judged; a new branch's a commit), and its real folder and lock: only
// where no ref of that name is, loose or packed.
Result<bool> lock_new_ref(const FrozenCommonDir& frozen, const JudgedGitFolders& judged, BranchCarry& c,
                          const std::string& made, const std::optional<std::string>& moved, std::string_view doing) {
  auto bytes = written_in_copy(frozen, c.new_ref);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return false;  // git wrote no branch
  c.ref_bytes = std::move(**bytes);
  const auto path = joined(*frozen.common, c.new_ref);
  if (moved ? c.ref_bytes != judged_commit(judged, *moved) : !is_oid_line(c.ref_bytes))
    return fail(fmt::format("cannot {}: git wrote it at {}, not at the commit it was given", doing,
                            std::string_view(c.ref_bytes).substr(0, c.ref_bytes.find('\n'))));
  if (judged.packed_refs && packed_ref_oid(*judged.packed_refs, "refs/heads/" + made))
    return fail(fmt::format("cannot {}: {} exists already", doing, path.string()));
  auto at = real_folder_of(frozen, c.new_ref, /*make=*/true, doing);
  if (!at) return fail(std::move(at.error()));
  c.new_ref_at = std::move(**at);
  auto lock = lock_as_judged(c.new_ref_at.get(), path, std::nullopt, doing);
  if (!lock) {
    // A ref there already is said as such, not as a change.
    struct stat st {};
    if (::fstatat(c.new_ref_at.get(), c.new_ref.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(fmt::format("cannot {}: {} exists already", doing, path.string()));
    return fail(std::move(lock.error()));
  }
  c.new_lock.emplace(std::move(*lock));
  auto lines = written_in_copy(frozen, c.new_log);
  if (!lines) return fail(std::move(lines.error()));
  c.log_lines = std::move(*lines);
  return true;
}

// A move's old loose ref, locked while it holds what was judged; the packed
// refs, where they hold the old branch's line, locked while they hold what
// was judged, with the text the move leaves (that line gone, every other
// byte as judged). What git left in the copy's packed refs beyond that is
// left out, each ref named in `ignored`.
Result<void> lock_old_ref(const FrozenCommonDir& frozen, const JudgedGitFolders& judged, BranchCarry& c,
                          const std::string& moved, std::vector<std::string>& ignored, std::string_view doing) {
  c.old_ref = branch_names({"refs"}, moved);
  c.old_log = branch_names({"logs", "refs"}, moved);
  const auto old_path = joined(*frozen.common, c.old_ref);
  if (judged.moved_ref) {
    auto at = real_folder_of(frozen, c.old_ref, /*make=*/false, doing);
    if (!at) return fail(std::move(at.error()));
    if (!*at) return fail(fmt::format("cannot {}: {} changed meanwhile, and is left as it is", doing, old_path.string()));
    c.old_ref_at = std::move(*at);
    auto locked = lock_as_judged(c.old_ref_at->get(), old_path, judged.moved_ref, doing);
    if (!locked) return fail(std::move(locked.error()));
    c.old_lock.emplace(std::move(*locked));
    c.removes_old = true;
  }
  const auto old_name = "refs/heads/" + moved;
  auto left = written_in_copy(frozen, {packed_refs});
  if (!left) return fail(std::move(left.error()));
  const auto packed_left = left->value_or("");
  if (judged.packed_refs && packed_ref_oid(*judged.packed_refs, old_name)) {
    c.packed = packed_refs_without(*judged.packed_refs, old_name);
    auto locked = lock_as_judged(c.root_at.get(), *frozen.common / packed_refs, judged.packed_refs, doing);
    if (!locked) return fail(std::move(locked.error()));
    c.packed_lock.emplace(std::move(*locked));
  }
  for (auto& ref : packed_refs_differing(c.packed.value_or(judged.packed_refs.value_or("")), packed_left))
    if (ref != old_name) ignored.push_back(fmt::format("{}: {}", packed_refs, ref));
  return {};
}

// The main worktree's HEAD and each linked worktree's, where git moved
// them from the old name to the new, locked while they hold what was
// judged. A HEAD git left otherwise is left out, named in `ignored`.
Result<void> lock_moved_heads(const FrozenCommonDir& frozen, const JudgedGitFolders& judged, BranchCarry& c,
                              const std::string& made, const std::string& moved, std::vector<std::string>& ignored,
                              std::string_view doing) {
  const auto from = head_naming(moved);
  const auto to = head_naming(made);
  auto main = written_in_copy(frozen, {head_name});
  if (!main) return fail(std::move(main.error()));
  if (*main && *main != judged.head) {
    if (judged.head != from || **main != to) {
      ignored.push_back(head_name);
    } else {
      auto locked = lock_as_judged(c.root_at.get(), *frozen.common / head_name, judged.head, doing);
      if (!locked) return fail(std::move(locked.error()));
      c.head = std::move(**main);
      c.head_lock.emplace(std::move(*locked));
    }
  }
  for (const auto& [id, was] : judged.worktree_heads) {
    auto now = written_in_copy(frozen, {"worktrees", id, head_name});
    if (!now) return fail(std::move(now.error()));
    if (!*now || **now == was) continue;
    if (was != from || **now != to) {
      ignored.push_back(fmt::format("worktrees/{}/{}", id, head_name));
      continue;
    }
    const std::vector<std::string> names = {"worktrees", id};
    auto admin = common_folder(*frozen.common, names, /*make=*/false, doing);
    if (!admin) return fail(std::move(admin.error()));
    const auto path = joined(*frozen.common, names) / head_name;
    if (!*admin) return fail(fmt::format("cannot {}: {} is gone", doing, path.parent_path().string()));
    MovedHead head{path, was, std::move(**now), std::move(**admin), std::nullopt};
    auto locked = lock_as_judged(head.at.get(), path, was, doing);
    if (!locked) return fail(std::move(locked.error()));
    head.lock.emplace(std::move(*locked));
    c.heads.push_back(std::move(head));
  }
  return {};
}

// The reflog's real folders: a move's old one (git kept it out of sight,
// and the carry renames it), a new branch's lines to add.
Result<void> open_reflogs(const FrozenCommonDir& frozen, BranchCarry& c, bool moves, std::string_view doing) {
  if (moves) {
    auto at = real_folder_of(frozen, c.old_log, /*make=*/false, doing);
    if (!at) return fail(std::move(at.error()));
    struct stat st {};
    c.moves_log = *at && ::fstatat((**at).get(), c.old_log.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (c.moves_log) c.old_log_at = std::move(*at);
  }
  if (c.moves_log || c.log_lines) {
    auto at = real_folder_of(frozen, c.new_log, /*make=*/true, doing);
    if (!at) return fail(std::move(at.error()));
    c.new_log_at = std::move(*at);
  }
  return {};
}

// Everything the carry of the branch `made` (moved from `moved`) needs,
// read, checked and locked; none when git wrote no branch in the copy.
Result<std::optional<BranchCarry>> lock_branch_carry(const FrozenCommonDir& frozen, const JudgedGitFolders& judged,
                                                     const std::string& made, const std::optional<std::string>& moved,
                                                     std::vector<std::string>& ignored, std::string_view doing) {
  BranchCarry c;
  c.new_ref = branch_names({"refs"}, made);
  c.new_log = branch_names({"logs", "refs"}, made);
  auto root = common_folder(*frozen.common, {}, /*make=*/false, doing);
  if (!root) return fail(std::move(root.error()));
  if (!*root) return fail(fmt::format("cannot {}: {} is gone", doing, frozen.common->string()));
  c.root_at = std::move(**root);
  auto wrote = lock_new_ref(frozen, judged, c, made, moved, doing);
  if (!wrote) return fail(std::move(wrote.error()));
  if (!*wrote) return std::optional<BranchCarry>();
  if (moved) {
    if (auto old = lock_old_ref(frozen, judged, c, *moved, ignored, doing); !old) return fail(std::move(old.error()));
    if (auto heads = lock_moved_heads(frozen, judged, c, made, *moved, ignored, doing); !heads)
      return fail(std::move(heads.error()));
  } else {
    // A new branch is written loose: its packed refs stay as they are.
    auto left = written_in_copy(frozen, {packed_refs});
    if (!left) return fail(std::move(left.error()));
    for (auto& ref : packed_refs_differing(judged.packed_refs.value_or(""), left->value_or("")))
      ignored.push_back(fmt::format("{}: {}", packed_refs, ref));
  }
  if (auto logs = open_reflogs(frozen, c, moved.has_value(), doing); !logs) return fail(std::move(logs.error()));
  return std::optional(std::move(c));
}

// The branch's reflog: the old one renamed to the new name (git kept it out
// of sight), or what git logged of the new branch added to its reflog as
// git adds to one (made where missing).
Result<void> carry_reflog(const FrozenCommonDir& frozen, const BranchCarry& c, std::string_view doing) {
  if (!c.new_log_at) return {};
  const int to = c.new_log_at->get();
  const auto path = joined(*frozen.common, c.new_log).string();
  if (c.moves_log && c.old_log_at) {
    if (::renameat2(c.old_log_at->get(), c.old_log.back().c_str(), to, c.new_log.back().c_str(), RENAME_NOREPLACE) == 0 ||
        errno == ENOENT)
      return {};
    return fail(Error::last_os().context(
        fmt::format("cannot {}: cannot rename {} to {}", doing, joined(*frozen.common, c.old_log).string(), path)));
  }
  if (!c.log_lines) return {};
  fs::UniqueFd fd(::openat(to, c.new_log.back().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::last_os().context(fmt::format("cannot {}: cannot open {}", doing, path)));
  if (auto written = fs::write_all(fd.get(), *c.log_lines); !written)
    return fail(std::move(written.error()).context(fmt::format("cannot {}: cannot write {}", doing, path)));
  return {};
}

// The branch's writes, in an order that leaves every HEAD naming a branch
// that is there: the new ref, the HEADs, the packed refs, the old loose
// ref's removal, the reflog. Each under the lock held since its check; the
// first that fails ends the carry.
Result<void> write_branch_carry(const FrozenCommonDir& frozen, BranchCarry& c, std::string_view doing,
                                const std::function<void(std::string_view)>& reached) {
  const auto take = [](std::optional<HeldLock>& held) {
    HeldLock lock = std::move(*held);
    held.reset();
    return lock;
  };
  if (auto put = place_locked(c.new_ref_at.get(), take(c.new_lock), joined(*frozen.common, c.new_ref), c.ref_bytes,
                              /*only_new=*/true, doing);
      !put)
    return put;
  reached("new-ref");
  if (c.head_lock)
    if (auto put = place_locked(c.root_at.get(), take(c.head_lock), *frozen.common / head_name, *c.head,
                                /*only_new=*/false, doing);
        !put)
      return put;
  reached("main-head");
  for (auto& head : c.heads)
    if (auto put = place_locked(head.at.get(), take(head.lock), head.path, head.moved, /*only_new=*/false, doing); !put)
      return put;
  reached("worktree-heads");
  if (c.packed_lock)
    if (auto put = place_locked(c.root_at.get(), take(c.packed_lock), *frozen.common / packed_refs, *c.packed,
                                /*only_new=*/false, doing);
        !put)
      return put;
  reached("packed-refs");
  if (c.removes_old) {
    if (::unlinkat(c.old_ref_at->get(), c.old_ref.back().c_str(), 0) != 0)
      return fail(Error::last_os().context(
          fmt::format("cannot {}: cannot remove {}", doing, joined(*frozen.common, c.old_ref).string())));
    c.old_lock.reset();
  }
  reached("old-ref");
  auto logged = carry_reflog(frozen, c, doing);
  if (logged) reached("reflog");
  return logged;
}

// The entries of the copy's top git's run left that no command the carry
// takes from writes there: each named in `ignored`. The copy's own (its
// config, its links, the trees made for git's writes) are not named; nor
// is HEAD, which a move's carry judges itself.
void top_level_ignored(const FrozenCommonDir& frozen, bool moves, std::vector<std::string>& ignored) {
  auto copy = fs::open_folder(frozen.dir);
  if (!copy) return;
  (void)fs::list_folder(std::move(*copy), [&](const fs::FolderEntry& e) {
    const bool own = e.type == fs::EntryType::link || e.name == "config" || e.name == packed_refs ||
                     (moves && e.name == head_name) ||
                     (e.type == fs::EntryType::folder &&
                      is_one_of(e.name, {"refs", "logs", "worktrees", std::string_view(own_git_dir)}));
    if (!own) ignored.emplace_back(e.name);
    return true;
  });
}

// The new worktree's `.git` file, which git wrote naming its admin folder
// through the copy, written again naming the real one, under the name it
// took there; refused where it no longer holds what git wrote.
Result<void> carry_worktree_link(const FrozenCommonDir& frozen, const std::filesystem::path& worktree,
                                 const NewAdmin& admin, const std::string& taken) {
  const auto marker = worktree / ".git";
  auto text = fs::read_regular_file(marker, {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
  const auto wrote = [&](const std::string& copy) { return "gitdir: " + copy + "/worktrees/" + admin.id + "\n"; };
  const auto spellings = copy_spellings(frozen);
  if (!text || std::none_of(spellings.begin(), spellings.end(), [&](const std::string& s) { return *text == wrote(s); }))
    return fail(fmt::format("cannot name the new worktree's git folder in {}: it changed meanwhile", marker.string()));
  const auto named = fmt::format("gitdir: {}\n", (*frozen.common / "worktrees" / taken).string());
  fs::ReplaceOptions how{.mode = 0666, .umask_applies = true, .temp_name = ".git.tmp-XXXXXX"};
  if (auto put = fs::replace_file(marker, named, how); !put)
    return fail(fmt::format("cannot name the new worktree's git folder in {}: {}", marker.string(),
                            put.error().error.message()));
  return {};
}

// The move's note (branch_moves.hpp), written before its first write: the
// judged common folder, the ref, and each HEAD it points at the new name.
Result<void> note_branch_move(const FrozenCommonDir& frozen, const JudgedGitFolders& judged,
                              const std::filesystem::path& folder, const std::string& moved, const std::string& made,
                              const BranchCarry& c) {
  auto moves = branch_moves();
  if (!moves) return {};
  BranchMoveNote note{.chat_id = {}, .folder = {}, .common = frozen.common->string(), .old_branch = moved,
                      .new_branch = made, .ref = c.ref_bytes, .heads = {}, .pid = 0, .start_ticks = 0};
  if (c.head) {
    if (!judged.head) return fail(fmt::format("cannot note the move of {}", moved));
    note.heads.push_back({"HEAD", *judged.head, *c.head});
  }
  for (const auto& head : c.heads)
    note.heads.push_back({head.path.lexically_relative(*frozen.common).string(), head.judged, head.moved});
  return moves->note(folder.string(), std::move(note));
}

}  // namespace

bool moves_git_folders(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args.front() == "branch") return moves_branch(args);
  return adds_worktree(args) && std::find(args.begin(), args.end(), "--no-checkout") != args.end();
}

bool reports_git_folders(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args.front() == "worktree") return args.size() >= 2 && args[1] == "list";
  if (args.front() != "rev-parse") return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--git-path" && i + 1 < args.size()) {
      ++i;
      continue;
    }
    if (!is_one_of(a, {"--path-format=absolute", "--path-format=relative", "--git-dir", "--absolute-git-dir",
                       "--git-common-dir", "--show-toplevel", "--show-prefix", "--show-cdup", "--is-inside-work-tree",
                       "--is-inside-git-dir", "--is-bare-repository", "--is-shallow-repository"}))
      return false;
  }
  return true;
}

Result<JudgedGitFolders> prepare_git_folder_writes(const FrozenCommonDir& frozen, const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& git_dir) {
  JudgedGitFolders judged;
  if (!frozen.common || !moves_git_folders(args)) return judged;
  if (moves_branch(args) && !moved_branch(args))
    return fail("refusing to move a branch: the engine's git names the branch and its new name");
  if (auto branch = written_branch(args))
    if (auto own = prepare_branch_writes(frozen, args, *branch, git_dir, judged); !own) return fail(std::move(own.error()));
  if (adds_worktree(args)) {
    if (auto own = make_private_worktrees(frozen); !own) return fail(std::move(own.error()));
    return judged;
  }
  auto heads = mirror_worktree_heads(frozen, fmt::format("write the branch {}", written_branch(args).value_or("")), judged);
  if (!heads) return fail(std::move(heads.error()));
  return judged;
}

GitFolderWritesStart git_folder_writes_start(const FrozenCommonDir& frozen, const std::vector<std::string>& args) {
  if (!frozen.common || !moves_git_folders(args) || !written_branch(args)) return {};
  GitFolderWritesStart start{.env = {{"GIT_DIR", (frozen.dir / own_git_dir).string()}}, .switches = {}};
  // The moved reflog is the carry's to rename (above).
  if (moves_branch(args)) start.switches = {"-c", "core.logAllRefUpdates=false"};
  return start;
}

Result<void> carry_git_folder_writes(const FrozenCommonDir& frozen, const JudgedGitFolders& judged,
                                     const std::filesystem::path& folder, const std::vector<std::string>& args) {
  if (!frozen.common || !moves_git_folders(args)) return {};
  const auto made = written_branch(args);
  const auto moved = moved_branch(args);
  const auto doing = fmt::format("write the branch {}", made.value_or(""));
  // A move's steps, where a crash test cuts it.
  const auto reached = [&](std::string_view step) {
    if (moved) branch_move_reached(step);
  };
  // What git's run left in the copy that its command does not write: left
  // out, and logged by name.
  std::vector<std::string> ignored;
  struct LogIgnored {
    const FrozenCommonDir& frozen;
    std::vector<std::string>& ignored;
    ~LogIgnored() {
      if (!ignored.empty())
        LOG_WARN(log_target, "what git's copy holds beyond what its command writes is left out of the repository",
                 {"copy", frozen.dir.string()}, {"repository", frozen.common->string()},
                 {"left out", fmt::format("{}", fmt::join(ignored, ", "))});
    }
  } log_ignored{frozen, ignored};
  top_level_ignored(frozen, moved.has_value(), ignored);
  // Every read, check and lock first, so that nothing is written where any
  // of them fails.
  std::optional<BranchCarry> branch;
  if (made) {
    auto locked = lock_branch_carry(frozen, judged, *made, moved, ignored, doing);
    if (!locked) return fail(std::move(locked.error()));
    if (*locked) branch.emplace(std::move(**locked));
  }
  std::optional<NewAdmin> admin;
  const auto worktree = adds_worktree(args) ? added_worktree(folder, args) : std::nullopt;
  if (worktree) {
    auto read = read_new_admin(frozen, *worktree, made, ignored);
    if (!read) return fail(std::move(read.error()));
    admin = std::move(*read);
  }
  // Every lock is held and every check made: from here on, only writes.
  // A move is noted first, so that a start after a kill finishes or undoes
  // it.
  if (branch && moved)
    if (auto noted = note_branch_move(frozen, judged, folder, *moved, *made, *branch); !noted) return noted;
  reached("noted");
  if (branch)
    if (auto written = write_branch_carry(frozen, *branch, doing, reached); !written) return written;
  if (admin) {
    auto taken = carry_admin_folder(frozen, *admin);
    if (!taken) return fail(std::move(taken.error()));
    return carry_worktree_link(frozen, *worktree, *admin, *taken);
  }
  return {};
}

namespace {

// The names of `file` below the common folder; none for a name with an
// empty, "." or ".." part.
std::optional<std::vector<std::string>> names_of(std::string_view file) {
  std::vector<std::string> names;
  for (;;) {
    const auto slash = file.find('/');
    auto name = file.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    if (slash == file.npos) return names;
    file.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<bool> rewrite_common_file(const std::filesystem::path& common, std::string_view file, std::string_view judged,
                                 const std::optional<std::string>& bytes) {
  const auto doing = fmt::format("settle a branch move in {}", common.string());
  const auto names = names_of(file);
  if (!names) return fail(fmt::format("cannot {}: {} names no file of it", doing, file));
  auto at = common_folder(common, folders_of(*names), /*make=*/false, doing);
  if (!at) return fail(std::move(at.error()));
  if (!*at) return false;
  const int folder = (*at)->get();
  const auto path = joined(common, *names);
  auto lock = take_lock(folder, path, doing);
  if (!lock) return fail(std::move(lock.error()));
  auto now = read_if_there(folder, names->back(), path);
  if (!now) return fail(std::move(now.error()));
  if (!*now || **now != judged) return false;
  if (bytes) {
    if (auto put = place_locked(folder, std::move(*lock), path, *bytes, /*only_new=*/false, doing); !put)
      return fail(std::move(put.error()));
    return true;
  }
  if (::unlinkat(folder, names->back().c_str(), 0) != 0)
    return fail(Error::last_os().context(fmt::format("cannot {}: cannot remove {}", doing, path.string())));
  return true;
}

Result<bool> rename_common_file(const std::filesystem::path& common, std::string_view from, std::string_view to) {
  const auto doing = fmt::format("settle a branch move in {}", common.string());
  const auto from_names = names_of(from);
  const auto to_names = names_of(to);
  if (!from_names || !to_names) return fail(fmt::format("cannot {}: {} or {} names no file of it", doing, from, to));
  auto from_at = common_folder(common, folders_of(*from_names), /*make=*/false, doing);
  if (!from_at) return fail(std::move(from_at.error()));
  struct stat st {};
  if (!*from_at || ::fstatat((*from_at)->get(), from_names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto to_at = common_folder(common, folders_of(*to_names), /*make=*/true, doing);
  if (!to_at) return fail(std::move(to_at.error()));
  if (::renameat2((*from_at)->get(), from_names->back().c_str(), (**to_at).get(), to_names->back().c_str(),
                  RENAME_NOREPLACE) == 0)
    return true;
  if (errno == ENOENT || errno == EEXIST) return false;
  return fail(Error::last_os().context(fmt::format("cannot {}: cannot rename {} to {}", doing,
                                                   joined(common, *from_names).string(),
                                                   joined(common, *to_names).string())));
}

}  // namespace tessarin::engine::git
