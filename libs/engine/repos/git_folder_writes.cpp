#include "engine/repos/git_folder_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
#include "engine/repos/branch_moves.hpp"
#include "engine/repos/noted_locks.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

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
// In it: the moved branch's loose ref and the packed refs as judged, for the
// carry to compare.
constexpr std::string_view judged_ref = "judged-ref";
constexpr std::string_view judged_packed_refs = "judged-packed-refs";
// Git rewrites the packed refs through a lock file that follows a link: a
// branch's git gets a copy of them.
const std::string packed_refs = "packed-refs";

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

// `bytes` written as new files, each `name` in its `folder` of the copy.
Result<void> write_copies(std::initializer_list<std::pair<std::filesystem::path, std::string>> places,
                          std::string_view bytes) {
  for (const auto& [folder, name] : places) {
    auto fd = fs::open_folder(folder);
    if (!fd) return fail(std::move(fd.error()));
    if (auto put = write_new_file(fd->get(), name, bytes); !put) return put;
  }
  return {};
}

// The bytes of `name` in the folder `at`; none where it is missing.
Result<std::optional<std::string>> read_if_there(int at, const std::string& name, const std::filesystem::path& path) {
  auto bytes = fs::read_regular_beneath(at, name);
  if (bytes) return std::optional(std::move(*bytes));
  if (bytes.error().kind == fs::RegularFailure::missing) return std::optional<std::string>();
  return fail(std::move(bytes.error().error).context(fmt::format("cannot read {}", path.string())));
}

// The moved branch's loose ref as judged, copied into the copy's tree and
// kept in its own git folder; nothing when it is packed only.
Result<void> copy_moved_ref(const FrozenCommonDir& frozen, const std::vector<std::string>& names,
                            std::string_view doing) {
  auto real = common_folder(*frozen.common, folders_of(names), /*make=*/false, doing);
  if (!real) return fail(std::move(real.error()));
  if (!*real) return {};
  auto bytes = read_if_there((*real)->get(), names.back(), joined(*frozen.common, names));
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("cannot {}", doing)));
  if (!*bytes) return {};
  return write_copies({{own_path(frozen, folders_of(names)), names.back()},
                       {frozen.dir / own_git_dir, std::string(judged_ref)}},
                      **bytes);
}

// The packed refs in the copy in place of its link, and kept as judged in
// its own git folder; none where the real folder has none.
Result<void> copy_packed_refs(const FrozenCommonDir& frozen, std::string_view doing) {
  auto root = common_folder(*frozen.common, {}, /*make=*/false, doing);
  if (!root) return fail(std::move(root.error()));
  auto bytes = read_if_there((*root)->get(), packed_refs, *frozen.common / packed_refs);
  if (!bytes) return fail(std::move(bytes.error()));
  const auto own = frozen.dir / packed_refs;
  if (::unlink(own.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os().context(fmt::format("cannot prepare {}", own.string())));
  if (!*bytes) return {};
  return write_copies({{frozen.dir, packed_refs}, {frozen.dir / own_git_dir, std::string(judged_packed_refs)}}, **bytes);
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

// The copy's own tree for the branch `args` writes (above).
Result<void> prepare_branch_writes(const FrozenCommonDir& frozen, const std::vector<std::string>& args,
                                   const std::string& made, const std::optional<std::filesystem::path>& git_dir) {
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
  if (auto packed = copy_packed_refs(frozen, doing); !packed) return packed;
  if (moved) return copy_moved_ref(frozen, leaves[2], doing);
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

// What git wrote in `from` (files and folders), written again in the new
// folder `to`, `gitdir` first (a prune keeps an admin folder whose `gitdir`
// names a worktree that is there); `made` gets each name written, below
// `below`.
Result<void> copy_admin_files(int from, int to, const std::string& below, std::vector<std::string>& made) {
  auto source = listing_of(from);
  if (!source) return fail(std::move(source.error()));
  std::vector<std::pair<std::string, fs::EntryType>> entries;
  auto listed = fs::list_folder(std::move(*source), [&](const fs::FolderEntry& e) {
    entries.emplace_back(std::string(e.name), e.type);
    return true;
  });
  if (!listed) return listed;
  std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.first == "gitdir"; });
  for (const auto& [name, type] : entries) {
    if (type == fs::EntryType::link) continue;
    made.push_back(below + name);
    if (type == fs::EntryType::file) {
      auto bytes = fs::read_regular_beneath(from, name, small_file_cap);
      if (!bytes) return fail(std::move(bytes.error().error).context(fmt::format("cannot read {}", name)));
      if (auto put = write_new_file(to, name, *bytes); !put) return put;
      continue;
    }
    if (::mkdirat(to, name.c_str(), 0777) != 0) return fail(Error::last_os().context(fmt::format("cannot create {}", name)));
    auto inner_from = fs::open_folder_beneath(from, std::span(&name, 1));
    auto inner_to = fs::open_folder_beneath(to, std::span(&name, 1));
    if (!inner_from) return fail(std::move(inner_from.error().error));
    if (!inner_to) return fail(std::move(inner_to.error().error));
    if (auto copied = copy_admin_files(inner_from->get(), inner_to->get(), below + name + "/", made); !copied)
      return copied;
  }
  return {};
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

// One try (the `attempt`th) at writing the admin folder `id` of the copy
// (`from`) in the real `worktrees`, made if missing. It is written whole
// under a name of its own there, then renamed to a fresh `id-<n>`: a prune
// removes by name what it judged, so the name it may have judged half
// written is gone by then, and it judges the new name whole. Of two entries
// for one worktree a prune keeps the first by name, and each try's name
// comes before those of the tries before it (and of every name it is
// written under). The name it took.
Result<std::string> place_admin_folder(const FrozenCommonDir& frozen, int from, const std::string& id,
                                       int attempt) {
  const std::string name = "worktrees";
  auto real = common_folder(*frozen.common, std::span(&name, 1), /*make=*/true, "register the new worktree");
  if (!real) return fail(std::move(real.error()));
  const int worktrees = (*real)->get();
  const auto failed = [&](Error error) {
    return fail(std::move(error).context(fmt::format("cannot register the new worktree in {}",
                                                     (*frozen.common / name).string())));
  };
  const auto building = fresh_name(id, ".new-");
  const auto rank = fmt::format("-{}", placing_tries - attempt);
  if (::mkdirat(worktrees, building.c_str(), 0777) != 0)
    return failed(Error::last_os().context(fmt::format("cannot create {}", building)));
  auto admin = fs::open_folder_beneath(worktrees, std::span(&building, 1));
  if (!admin) return failed(std::move(admin.error().error));
  std::vector<std::string> made;
  if (auto copied = copy_admin_files(from, admin->get(), "", made); !copied) {
    remove_if_own(worktrees, building, admin->get());
    return failed(std::move(copied.error()));
  }
  auto taken = fresh_name(id, rank);
  while (::renameat2(worktrees, building.c_str(), worktrees, taken.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) {
      auto error = Error::last_os().context(fmt::format("cannot name {}", taken));
      remove_if_own(worktrees, building, admin->get());
      return failed(std::move(error));
    }
    taken = fresh_name(id, rank);
  }
  if (still_whole(worktrees, taken, admin->get(), made)) return taken;
  // What is left of it is the carry's own: a half admin folder would be a
  // second entry for the worktree.
  remove_if_own(worktrees, taken, admin->get());
  return failed(Error::os(ENOENT).context("pruned meanwhile"));
}

// The admin folders git made in the copy's own `worktrees`, each moved to
// the real one: the names they took there, by the copy's.
Result<std::vector<std::pair<std::string, std::string>>> carry_admin_folders(const FrozenCommonDir& frozen) {
  const std::string name = "worktrees";
  const auto real_place = (*frozen.common / name).string();
  auto copy = fs::open_folder(frozen.dir, fs::FolderAccess::resolve_only);
  if (!copy) return fail(std::move(copy.error()));
  auto own = fs::open_folder_beneath(copy->get(), std::span(&name, 1));
  if (!own) return fail(fmt::format("cannot register the new worktree in {}: {}", real_place, own.error().error.message()));
  auto listing = listing_of(own->get());
  if (!listing) return fail(std::move(listing.error()).context(fmt::format("cannot register the new worktree in {}", real_place)));
  std::vector<std::string> made;
  auto listed = fs::list_folder(std::move(*listing), [&](const fs::FolderEntry& e) {
    if (e.type == fs::EntryType::folder) made.emplace_back(e.name);
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  std::vector<std::pair<std::string, std::string>> placed;
  for (const auto& id : made) {
    auto from = fs::open_folder_beneath(own->get(), std::span(&id, 1));
    if (!from) return fail(std::move(from.error().error));
    Result<std::string> taken = fail("");
    for (int i = 0; i < placing_tries; ++i) {
      taken = place_admin_folder(frozen, from->get(), id, i);
      if (taken || !gone_meanwhile(taken.error())) break;
    }
    if (!taken) return fail(std::move(taken.error()));
    placed.emplace_back(id, std::move(*taken));
  }
  return placed;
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

// A lock file the carry holds, as git takes one (`<name>.lock`, made
// exclusively): removed when it goes, unless it was renamed over its name;
// then what stands for it (noted_locks.hpp) goes too.
class HeldLock {
public:
  HeldLock(int folder_fd, std::string name, TakenLock taken)
      : folder_(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)), taken_(std::move(taken)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock() {
    if (!folder_) return;
    if (!placed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
    NotedLocks::forget(folder_.get(), taken_);
  }
  int fd() const { return taken_.fd.get(); }
  void close() { taken_.fd.reset(); }
  void placed() { placed_ = true; }

private:
  fs::UniqueFd folder_;
  std::string name_;
  TakenLock taken_;
  bool placed_ = false;
};

// The lock of `path` in its folder `folder_fd`, noted where the engine
// notes its locks; a lock there already is another git's at work (or one a
// killed git left).
Result<HeldLock> take_lock(int folder_fd, const std::filesystem::path& path, std::string_view doing) {
  const auto lock = path.filename().string() + ".lock";
  Result<TakenLock> taken = TakenLock{};
  if (auto notes = noted_locks()) {
    taken = notes->take(folder_fd, path.parent_path(), lock);
  } else {
    taken->fd = fs::UniqueFd(::openat(folder_fd, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!taken->fd) taken = fail(Error::last_os());
  }
  if (taken) return HeldLock(folder_fd, lock, std::move(*taken));
  if (taken.error().code() == std::errc::file_exists)
    return fail(fmt::format("cannot {}: {}.lock exists: another git seems to be writing it; once it ended (or, "
                            "if none runs, once the file is removed), try again",
                            doing, path.string()));
  return fail(std::move(taken.error()).context(fmt::format("cannot {}: cannot create {}.lock", doing, path.string())));
}

// `bytes` written at `path` (in its folder `at`) as git writes a ref: in
// its lock file, renamed over the name (only where none is when
// `only_new`).
Result<void> place_locked(int at, HeldLock lock, const std::filesystem::path& path, std::string_view bytes,
                          bool only_new, std::string_view doing) {
  const auto name = path.filename().string();
  auto written = fs::write_all(lock.fd(), bytes);
  lock.close();
  if (written && ::renameat2(at, (name + ".lock").c_str(), at, name.c_str(), only_new ? RENAME_NOREPLACE : 0) == 0) {
    lock.placed();
    return {};
  }
  auto error = written ? Error::last_os() : std::move(written.error());
  if (error.code() == std::errc::file_exists) return fail(fmt::format("cannot {}: {} exists already", doing, path.string()));
  return fail(std::move(error).context(fmt::format("cannot {}: cannot write {}", doing, path.string())));
}

// The files git wrote in the copy in place of a link (a moved HEAD), put in
// the real folder's place through git's own lock file (noted, as the
// carry's other locks), which a git at work there holds.
Result<void> carry_replaced_files(const FrozenCommonDir& frozen) {
  const auto doing = fmt::format("carry what git wrote of {} over", frozen.common->string());
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> replaced;
  std::vector<std::string> failed;
  for (std::filesystem::directory_iterator it(frozen.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == "config" || name.starts_with("config.") || name == packed_refs) continue;
    std::error_code kind_ec;
    if (std::filesystem::symlink_status(it->path(), kind_ec).type() != std::filesystem::file_type::regular) continue;
    auto bytes = fs::read_regular_file(it->path(), {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
    if (!bytes) failed.push_back(fmt::format("{}: {}", name, bytes.error().error.message()));
    else replaced.emplace_back(name, std::move(*bytes));
  }
  if (ec) failed.push_back(fmt::format("{}: {}", frozen.dir.string(), ec.message()));
  if (!replaced.empty()) {
    auto root = common_folder(*frozen.common, {}, /*make=*/false, doing);
    if (!root || !*root) return fail(root ? Error(fmt::format("cannot {}: it is gone", doing)) : std::move(root.error()));
    const int at = (*root)->get();
    for (const auto& [name, bytes] : replaced) {
      const auto path = *frozen.common / name;
      auto lock = take_lock(at, path, doing);
      auto put = lock ? place_locked(at, std::move(*lock), path, bytes, /*only_new=*/false, doing)
                      : Result<void>(fail(std::move(lock.error())));
      if (!put) failed.push_back(put.error().chain_text());
    }
  }
  if (failed.empty()) return {};
  return fail(fmt::format("cannot carry what git wrote of {} over: {}", frozen.common->string(),
                          fmt::join(failed, "; ")));
}

// The real folder holding `names`, opened below the judged common folder
// (made where missing when `make`).
Result<std::optional<fs::UniqueFd>> real_folder_of(const FrozenCommonDir& frozen, const std::vector<std::string>& names,
                                                   bool make, std::string_view doing) {
  return common_folder(*frozen.common, folders_of(names), make, doing);
}

// In the copy's own git folder: each worktree's HEAD as judged, by the name
// of its admin folder.
constexpr std::string_view judged_heads = "worktree-heads";

// For a branch move, which points each worktree's HEAD that named the
// branch at the new name: the copy's own `worktrees`, an admin folder of
// its own per real one (a link per entry, but for its HEAD, a copy kept as
// judged too, and its reflogs, which a move leaves alone), so that git
// moves those HEADs in the copy; an admin folder that is a link is left
// out. Where there is no `worktrees`, the copy's link stays.
Result<void> mirror_worktree_heads(const FrozenCommonDir& frozen, std::string_view doing) {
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
  const auto heads = frozen.dir / own_git_dir / judged_heads;
  if (::unlink(own.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os().context(fmt::format("cannot prepare {}", own.string())));
  for (const auto& folder : {own, heads})
    if (::mkdir(folder.c_str(), 0700) != 0)
      return fail(Error::last_os().context(fmt::format("cannot create {}", folder.string())));
  auto heads_fd = fs::open_folder(heads);
  if (!heads_fd) return fail(std::move(heads_fd.error()));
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
      if (entry == "HEAD") {
        auto head = fs::read_regular_beneath(at, entry, small_file_cap);
        if (!head) continue;  // no worktree git can read
        if (auto put = write_new_file(own_fd->get(), entry, *head); !put) return put;
        if (auto put = write_new_file(heads_fd->get(), id, *head); !put) return put;
      } else if (::symlink((*frozen.common / name / id / entry).c_str(), (own_admin / entry).c_str()) != 0) {
        return fail(Error::last_os().context(fmt::format("cannot create {}", (own_admin / entry).string())));
      }
    }
  }
  return {};
}

// A worktree HEAD git moved in the copy's own `worktrees`, with its real
// admin folder.
struct MovedHead {
  std::filesystem::path path;  // the real HEAD
  std::string judged, moved;
  fs::UniqueFd at;
};

Result<std::vector<MovedHead>> open_moved_heads(const FrozenCommonDir& frozen, std::string_view doing) {
  std::vector<MovedHead> out;
  auto heads = fs::open_folder(frozen.dir / own_git_dir / judged_heads);
  if (!heads) return out;  // no worktree HEAD was given to git
  auto listing = listing_of(heads->get());
  if (!listing) return fail(std::move(listing.error()));
  std::vector<std::string> ids;
  auto listed = fs::list_folder(std::move(*listing), [&](const fs::FolderEntry& e) {
    ids.emplace_back(e.name);
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  for (const auto& id : ids) {
    auto judged = fs::read_regular_beneath(heads->get(), id, small_file_cap);
    auto now = written_in_copy(frozen, {"worktrees", id, "HEAD"});
    if (!judged) return fail(std::move(judged.error().error));
    if (!now) return fail(std::move(now.error()));
    if (!*now || *judged == **now) continue;
    const std::vector<std::string> names = {"worktrees", id};
    auto admin = common_folder(*frozen.common, names, /*make=*/false, doing);
    if (!admin) return fail(std::move(admin.error()));
    const auto path = joined(*frozen.common, names) / "HEAD";
    if (!*admin) return fail(fmt::format("cannot {}: {} is gone", doing, path.parent_path().string()));
    out.push_back({path, std::move(*judged), std::move(**now), std::move(**admin)});
  }
  return out;
}

// What a branch's git wrote in the copy's tree, and the real folders its
// carry writes through, each opened before anything is written: a link met
// on the way to any of them refuses the whole carry, and once open, a link
// swapped in for one leads nowhere.
struct BranchCarry {
  std::vector<std::string> new_ref, new_log, old_ref, old_log;
  std::string ref_bytes;
  std::optional<std::string> log_lines;  // git logged the new branch
  std::optional<std::string> judged_old;  // the old loose ref as judged, when git removed it
  bool moves_log = false;                 // the old reflog goes to the new name
  fs::UniqueFd new_ref_at;
  std::optional<fs::UniqueFd> new_log_at, old_ref_at, old_log_at;
  std::vector<MovedHead> heads;  // of a move
  // The packed refs git rewrote, under their lock from the start (holding
  // what was judged); none where it left them.
  std::optional<fs::UniqueFd> packed_at;
  std::optional<std::string> packed;  // none: git removed them
  std::optional<HeldLock> packed_lock;
  // The old loose ref's lock, held from the start while it holds what was
  // judged.
  std::optional<HeldLock> old_lock;
};

// The lock of `path` in `at`, taken while the file holds `judged`; refused,
// and the lock let go, where it changed or went (packed, or removed).
Result<HeldLock> lock_as_judged(int at, const std::filesystem::path& path, std::string_view judged,
                                std::string_view doing) {
  auto lock = take_lock(at, path, doing);
  if (!lock) return fail(std::move(lock.error()));
  auto now = read_if_there(at, path.filename().string(), path);
  if (!now) return fail(std::move(now.error()));
  if (!*now || **now != judged)
    return fail(fmt::format("cannot {}: {} changed meanwhile, and is left as it is", doing, path.string()));
  return std::move(*lock);
}

// The packed refs git rewrote in the copy, with the real ones' lock taken
// while they hold what was judged; nothing where git left them.
Result<void> open_packed_refs(const FrozenCommonDir& frozen, BranchCarry& c, std::string_view doing) {
  auto own = fs::open_folder(frozen.dir / own_git_dir, fs::FolderAccess::resolve_only);
  auto copy = fs::open_folder(frozen.dir, fs::FolderAccess::resolve_only);
  if (!own || !copy) return fail(std::move(own ? copy.error() : own.error()));
  auto judged = read_if_there(own->get(), std::string(judged_packed_refs), frozen.dir / own_git_dir / judged_packed_refs);
  auto now = read_if_there(copy->get(), packed_refs, frozen.dir / packed_refs);
  if (!judged || !now) return fail(std::move(judged ? now.error() : judged.error()));
  if (*judged == *now) return {};
  auto root = common_folder(*frozen.common, {}, /*make=*/false, doing);
  if (!root) return fail(std::move(root.error()));
  const auto path = *frozen.common / packed_refs;
  if (*judged) {
    auto locked = lock_as_judged((*root)->get(), path, **judged, doing);
    if (!locked) return fail(std::move(locked.error()));
    c.packed_lock.emplace(std::move(*locked));
  } else {
    auto lock = take_lock((*root)->get(), path, doing);
    if (!lock) return fail(std::move(lock.error()));
    struct stat st {};
    if (::fstatat((*root)->get(), packed_refs.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(fmt::format("cannot {}: {} changed meanwhile, and is left as it is", doing, path.string()));
    c.packed_lock.emplace(std::move(*lock));
  }
  c.packed = std::move(*now);
  c.packed_at = std::move(**root);
  return {};
}

// None when git wrote no new branch in the copy.
Result<std::optional<BranchCarry>> open_branch_carry(const FrozenCommonDir& frozen, const std::string& made,
                                                     const std::optional<std::string>& moved, std::string_view doing) {
  BranchCarry c;
  c.new_ref = branch_names({"refs"}, made);
  c.new_log = branch_names({"logs", "refs"}, made);
  auto bytes = written_in_copy(frozen, c.new_ref);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<BranchCarry>();
  c.ref_bytes = std::move(**bytes);
  auto lines = written_in_copy(frozen, c.new_log);
  if (!lines) return fail(std::move(lines.error()));
  c.log_lines = std::move(*lines);
  if (moved) {
    c.old_ref = branch_names({"refs"}, *moved);
    c.old_log = branch_names({"logs", "refs"}, *moved);
    auto kept = written_in_copy(frozen, c.old_ref);
    if (!kept) return fail(std::move(kept.error()));
    auto own = fs::open_folder(frozen.dir / own_git_dir, fs::FolderAccess::resolve_only);
    if (!own) return fail(std::move(own.error()));
    auto judged = fs::read_regular_beneath(own->get(), judged_ref, small_file_cap);
    if (!judged && judged.error().kind != fs::RegularFailure::missing) return fail(std::move(judged.error().error));
    if (judged && !*kept) c.judged_old = std::move(*judged);
    c.moves_log = !*kept;
    auto heads = open_moved_heads(frozen, doing);
    if (!heads) return fail(std::move(heads.error()));
    c.heads = std::move(*heads);
  }
  auto new_ref_at = real_folder_of(frozen, c.new_ref, /*make=*/true, doing);
  if (!new_ref_at) return fail(std::move(new_ref_at.error()));
  c.new_ref_at = std::move(**new_ref_at);
  if (c.judged_old) {
    auto at = real_folder_of(frozen, c.old_ref, /*make=*/false, doing);
    if (!at) return fail(std::move(at.error()));
    c.old_ref_at = std::move(*at);
    if (*c.old_ref_at) {
      auto locked = lock_as_judged(c.old_ref_at->get(), joined(*frozen.common, c.old_ref), *c.judged_old, doing);
      if (!locked) return fail(std::move(locked.error()));
      c.old_lock.emplace(std::move(*locked));
    } else {
      return fail(fmt::format("cannot {}: {} changed meanwhile, and is left as it is", doing,
                              joined(*frozen.common, c.old_ref).string()));
    }
  }
  if (auto packed = open_packed_refs(frozen, c, doing); !packed) return fail(std::move(packed.error()));
  if (c.moves_log) {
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
  return std::optional(std::move(c));
}

// The new ref written in the real folder: only where no ref is.
Result<void> carry_new_ref(const FrozenCommonDir& frozen, const BranchCarry& c, std::string_view doing) {
  const auto path = joined(*frozen.common, c.new_ref);
  auto lock = take_lock(c.new_ref_at.get(), path, doing);
  if (!lock) return fail(std::move(lock.error()));
  return place_locked(c.new_ref_at.get(), std::move(*lock), path, c.ref_bytes, /*only_new=*/true, doing);
}

// The packed refs as git left them in the copy, put in the real folder's
// place under the lock held since they were found as judged.
Result<void> carry_packed_refs(const FrozenCommonDir& frozen, BranchCarry& c, std::string_view doing) {
  if (!c.packed_lock || !c.packed_at) return {};
  const auto path = *frozen.common / packed_refs;
  HeldLock lock = std::move(*c.packed_lock);
  c.packed_lock.reset();
  if (c.packed) return place_locked(c.packed_at->get(), std::move(lock), path, *c.packed, /*only_new=*/false, doing);
  if (::unlinkat(c.packed_at->get(), packed_refs.c_str(), 0) != 0)
    return fail(Error::last_os().context(fmt::format("cannot {}: cannot remove {}", doing, path.string())));
  return {};
}

// Each worktree HEAD git moved, put in its real admin folder under git's
// lock while it holds what was judged; the others are carried all the same.
Result<void> carry_moved_heads(BranchCarry& c, std::string_view doing) {
  std::vector<std::string> failed;
  for (auto& head : c.heads) {
    const int at = head.at.get();
    auto lock = take_lock(at, head.path, doing);
    if (!lock) {
      failed.push_back(lock.error().chain_text());
      continue;
    }
    auto real = fs::read_regular_beneath(at, "HEAD", small_file_cap);
    if (!real || *real != head.judged) {
      failed.push_back(fmt::format("cannot {}: {} changed meanwhile, and is left as it is", doing, head.path.string()));
      continue;
    }
    if (auto put = place_locked(at, std::move(*lock), head.path, head.moved, /*only_new=*/false, doing); !put)
      failed.push_back(put.error().chain_text());
  }
  if (failed.empty()) return {};
  return fail(fmt::format("{}", fmt::join(failed, "; ")));
}

// The old loose ref removed, under the lock held since it was found as
// judged.
Result<void> remove_old_ref(const FrozenCommonDir& frozen, BranchCarry& c, std::string_view doing) {
  if (!c.old_lock || !c.old_ref_at || !*c.old_ref_at) return {};
  Result<void> removed;
  if (::unlinkat(c.old_ref_at->get(), c.old_ref.back().c_str(), 0) != 0)
    removed = fail(Error::last_os().context(
        fmt::format("cannot {}: cannot remove {}", doing, joined(*frozen.common, c.old_ref).string())));
  c.old_lock.reset();
  return removed;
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

// The new worktree's `.git` file, which git wrote naming its admin folder
// through the copy, written again naming the real one (under the name it
// took there).
Result<void> carry_worktree_link(const FrozenCommonDir& frozen, const std::filesystem::path& worktree,
                                 const std::vector<std::pair<std::string, std::string>>& placed) {
  const auto marker = worktree / ".git";
  auto text = fs::read_regular_file(marker, {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
  if (!text) return {};  // git made no worktree there
  for (const auto& copy : copy_spellings(frozen)) {
    const auto prefix = "gitdir: " + copy + "/worktrees/";
    if (!text->starts_with(prefix)) continue;
    auto rest = std::string_view(*text).substr(prefix.size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    auto id = std::string(rest);
    for (const auto& [made, taken] : placed)
      if (made == id) id = taken;
    const auto named = fmt::format("gitdir: {}\n", (*frozen.common / "worktrees" / id).string());
    fs::ReplaceOptions how{.mode = 0666, .umask_applies = true, .temp_name = ".git.tmp-XXXXXX"};
    if (auto put = fs::replace_file(marker, named, how); !put)
      return fail(fmt::format("cannot name the new worktree's git folder in {}: {}", marker.string(),
                              put.error().error.message()));
    return {};
  }
  return {};
}

// The move's note (branch_moves.hpp), written before its first write: the
// judged common folder, the ref, and each HEAD it points at the new name.
Result<void> note_branch_move(const FrozenCommonDir& frozen, const std::filesystem::path& folder,
                              const std::string& moved, const std::string& made, const BranchCarry& c) {
  auto moves = branch_moves();
  if (!moves) return {};
  BranchMoveNote note{.chat_id = {}, .folder = {}, .common = frozen.common->string(), .old_branch = moved,
                      .new_branch = made, .ref = c.ref_bytes, .heads = {}, .pid = 0, .start_ticks = 0};
  std::error_code ec;
  if (std::filesystem::symlink_status(frozen.dir / "HEAD", ec).type() == std::filesystem::file_type::regular) {
    auto after = fs::read_regular_file(frozen.dir / "HEAD", {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
    auto root = common_folder(*frozen.common, {}, /*make=*/false, "note the branch move");
    if (!after || !root || !*root) return fail(fmt::format("cannot note the move of {}", moved));
    auto before = read_if_there((*root)->get(), "HEAD", *frozen.common / "HEAD");
    if (!before || !*before) return fail(fmt::format("cannot note the move of {}", moved));
    note.heads.push_back({"HEAD", std::move(**before), std::move(*after)});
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

Result<void> prepare_git_folder_writes(const FrozenCommonDir& frozen, const std::vector<std::string>& args,
                                       const std::optional<std::filesystem::path>& git_dir) {
  if (!frozen.common || !moves_git_folders(args)) return {};
  if (moves_branch(args) && !moved_branch(args))
    return fail("refusing to move a branch: the engine's git names the branch and its new name");
  if (auto branch = written_branch(args))
    if (auto own = prepare_branch_writes(frozen, args, *branch, git_dir); !own) return own;
  if (adds_worktree(args)) return make_private_worktrees(frozen);
  return mirror_worktree_heads(frozen, fmt::format("write the branch {}", written_branch(args).value_or("")));
}

GitFolderWritesStart git_folder_writes_start(const FrozenCommonDir& frozen, const std::vector<std::string>& args) {
  if (!frozen.common || !moves_git_folders(args) || !written_branch(args)) return {};
  GitFolderWritesStart start{.env = {{"GIT_DIR", (frozen.dir / own_git_dir).string()}}, .switches = {}};
  // The moved reflog is the carry's to rename (above).
  if (moves_branch(args)) start.switches = {"-c", "core.logAllRefUpdates=false"};
  return start;
}

Result<void> carry_git_folder_writes(const FrozenCommonDir& frozen, const std::filesystem::path& folder,
                                     const std::vector<std::string>& args) {
  if (!frozen.common) return {};
  const auto made = written_branch(args);
  const auto moved = moved_branch(args);
  const auto doing = fmt::format("write the branch {}", made.value_or(""));
  // A move's steps, where a crash test cuts it.
  const auto reached = [&](std::string_view step) {
    if (moved) branch_move_reached(step);
  };
  std::optional<BranchCarry> branch;
  if (made) {
    // The new branch before anything that names it; nothing at all where
    // any folder it goes through is refused.
    auto opened = open_branch_carry(frozen, *made, moved, doing);
    if (!opened) return fail(std::move(opened.error()));
    if (*opened) branch.emplace(std::move(**opened));
    if (branch && moved)
      if (auto noted = note_branch_move(frozen, folder, *moved, *made, *branch); !noted) return noted;
    reached("noted");
    if (branch)
      if (auto put = carry_new_ref(frozen, *branch, doing); !put) return put;
    reached("new-ref");
  }
  auto carried = carry_replaced_files(frozen);
  reached("main-head");
  if (branch) {
    auto old = carry_packed_refs(frozen, *branch, doing);
    if (old) reached("packed-refs");
    if (old) old = carry_moved_heads(*branch, doing);
    if (old) reached("worktree-heads");
    if (old) old = remove_old_ref(frozen, *branch, doing);
    if (old) reached("old-ref");
    if (old) old = carry_reflog(frozen, *branch, doing);
    if (old) reached("reflog");
    if (!old) return carried ? old : fail(std::move(carried.error()).caused_by(old.error()));
  }
  if (adds_worktree(args)) {
    auto placed = carry_admin_folders(frozen);
    if (!placed) return fail(std::move(placed.error()));
    if (auto worktree = added_worktree(folder, args))
      if (auto named = carry_worktree_link(frozen, *worktree, *placed); !named) return named;
  }
  return carried;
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

}  // namespace tessarin::engine::repos
