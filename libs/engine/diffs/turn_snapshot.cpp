/*
 * Turns a working tree into a git tree object stored in a throwaway object folder, leaving out
 * untracked material over budget. take_turn_snapshot drives the rest: it settles which object
 * folders the new store may read, makes the store, lists and weighs the untracked paths, then runs
 * read-tree (only with a base), add and write-tree through run_snapshot_git. Those git calls share
 * one private index, so their order is fixed. Each path found too large ends up both as an
 * exclusion for add and in the snapshot's left_out. Shared pointers to the store decide how long
 * its folder lives.
 */
#include "engine/diffs/turn_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/fs/private_folder.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "engine/diffs/diff_files.hpp"
#include "engine/diffs/discard.hpp"
#include "engine/git/git_runner.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::diffs {

namespace {

void remove_folder(const std::filesystem::path& folder) {
  // The error code form keeps a file that cannot be deleted from throwing out of ~SnapshotStore.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// One untracked candidate: a file, or a folder with the files listed under
// it, weighed against the budget as a whole.
struct Group {
  std::string path;  // as git printed it
  bool folder = false;
  // A plain file holds its own path here from the start; a folder's list is empty until
  // list_candidate_folders fills it.
  std::vector<std::string> files;
};

// What to leave out of the snapshot: files over 8 MiB, then the heaviest
// groups until the rest fit.
std::vector<std::string> untracked_left_out(const std::filesystem::path& root, std::vector<Group> groups) {
  std::vector<files::UntrackedGroup> candidates;
  candidates.reserve(groups.size());
  for (auto& g : groups) candidates.push_back({.name = std::move(g.path), .paths = std::move(g.files)});
  auto budget = files::budget_untracked_groups(root, candidates);
  // Large files and whole groups join one list because both become the same kind of exclusion for
  // add.
  budget.large_files.insert(budget.large_files.end(), budget.excluded_groups.begin(), budget.excluded_groups.end());
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(budget.large_files);
}

// Only line ends go, so a folder name that ends in a space survives.
std::string trim_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The candidate folder a listed file belongs to: the first "/"-ended prefix
// of its path that names one.
Group* group_of(std::map<std::string, Group*, std::less<>>& folders, std::string_view file) {
  // For "a/b/c.txt" this tries "a/", then "a/b/". The slash stays in the key because git prints
  // folders with it.
  for (std::size_t slash = file.find('/'); slash != std::string_view::npos; slash = file.find('/', slash + 1)) {
    auto it = folders.find(file.substr(0, slash + 1));
    if (it != folders.end()) return it->second;
  }
  return nullptr;
}

// Lists the files under each candidate folder (git honours the ignore
// rules). A folder is listed on its own within 1 MiB first, so a huge one
// stops git early: once more than 10,000 files are listed it is oversized
// and left out whole. Many folders are listed in batches; a batch whose
// listing passes its cap is listed folder by folder.
rt::Awaitable<Result<void>> list_candidate_folders(const rt::Clock& clock, const env::Environment& env,
                                                   std::filesystem::path root,
                                                   std::vector<Group>& groups, std::vector<std::string>& left_out) {
  constexpr std::size_t first_look = 1024 * 1024;
  constexpr std::size_t one_by_one = 64;
  std::map<std::string, Group*, std::less<>> folders;
  std::vector<std::string> folder_paths;
  for (auto& g : groups)
    if (g.folder) {
      // The map points into `groups`, so that vector must not grow or be reordered while files are
      // still being taken.
      folders.emplace(g.path, &g);
      folder_paths.push_back(g.path);
    }
  // A coroutine that uses its captures and `paths` by reference: await each call at once, while
  // both are alive.
  auto list = [&](const std::vector<std::string>& paths, std::size_t cap) -> rt::Awaitable<Result<CappedOutput>> {
    std::vector<std::string> args = git::git_args("ls-files", "--others", "--exclude-standard", "-z", "--");
    args.insert(args.end(), paths.begin(), paths.end());
    // Folder names are data here: without literal pathspecs a "*" or a leading ":" in a name would
    // be read as a pattern.
    GitCall call{clock, env, GitEnv{{"GIT_LITERAL_PATHSPECS", "1"}}};
    co_return co_await run_git_capped(root, std::move(args), cap, std::move(call));
  };
  auto take = [&](std::string_view bytes) {
    for (auto file : split_nul(bytes))
      if (auto* g = group_of(folders, file)) g->files.emplace_back(file);
  };
  // Once erased from the map, a folder takes no more files, and its group is dropped at the end.
  auto oversized = [&](const std::string& folder) {
    left_out.push_back(folder);
    folders.erase(folder);
  };
  std::vector<std::vector<std::string>> singles;
  if (folder_paths.size() <= one_by_one) {
    for (auto& p : folder_paths) singles.push_back({p});
  } else {
    auto batches = pathspec_batches(folder_paths);
    for (auto& batch : batches) {
      auto listed = co_await list(batch, untracked_listing_cap);
      if (!listed) co_return fail(std::move(listed.error()));
      // Nothing is taken from a truncated batch, so listing its folders again one by one adds no
      // file twice.
      if (!listed->truncated) {
        take(listed->bytes);
        continue;
      }
      for (auto& p : batch) singles.push_back({p});
    }
  }
  for (auto& single : singles) {
    const auto& folder = single.front();
    auto listed = co_await list(single, first_look);
    if (!listed) co_return fail(std::move(listed.error()));
    if (listed->truncated) {
      // With -z each path ends in a NUL, so this counts whole paths. At about 50 bytes a path, 1
      // MiB holds some 20,000 and the folder is oversized; at about 200 bytes it holds some 5,200,
      // which proves nothing, so the folder is listed again with the larger cap.
      if (std::count(listed->bytes.begin(), listed->bytes.end(), '\0') > static_cast<long>(untracked_file_budget)) {
        oversized(folder);
        continue;
      }
      listed = co_await list(single, untracked_listing_cap);
      if (!listed) co_return fail(std::move(listed.error()));
      if (listed->truncated) {
        oversized(folder);
        continue;
      }
    }
    auto before = folders[folder]->files.size();
    take(listed->bytes);
    // A complete listing can be over the file budget too: 10,001 paths of 50 bytes take only about
    // half of 1 MiB.
    if (folders[folder]->files.size() - before > untracked_file_budget) {
      // Cleared before oversized erases the map entry; afterwards folders[folder] would insert a
      // null pointer.
      folders[folder]->files.clear();
      oversized(folder);
    }
  }
  // The map's keys are copies of the paths, so these lookups hold while the erase shifts the
  // groups its values point at.
  std::erase_if(groups, [&](const Group& g) { return g.folder && !folders.contains(g.path); });
  co_return Result<void>{};
}

Result<void> git_step(const Result<GitProcessOutput>& ran, std::string_view what) {
  // Two failures are told apart: git gave no outcome at all, or it ran and exited badly, when its
  // own error text is used.
  if (!ran) return fail(fmt::format("git {} failed: {}", what, ran.error().message()));
  if (!ran->success) return fail(fmt::format("git {}: {}", what, git_error_text(ran->err)));
  return {};
}

}  // namespace

SnapshotStore::SnapshotStore(std::filesystem::path folder, std::string alternates, rt::Executor executor)
    : folder_(std::move(folder)), alternates_(std::move(alternates)), executor_(std::move(executor)) {}

SnapshotStore::~SnapshotStore() {
  if (executor_) {
    // The job gets a copy of the path, since this object is gone by the time the pool runs it.
    boost::asio::post(rt::detail::blocking_pool_of(executor_).executor(), [folder = folder_] { remove_folder(folder); });
  } else {
    remove_folder(folder_);
  }
}

// GIT_OBJECT_DIRECTORY replaces the checkout's object folder for reads as well as writes, so the
// alternates are what keep the checkout's own objects readable.
GitEnv SnapshotStore::object_env() const {
  return GitEnv{{"GIT_OBJECT_DIRECTORY", objects().string()}, {"GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates_}};
}

std::filesystem::path turn_snapshots_dir(const std::filesystem::path& data_dir) { return data_dir / "turn-snapshots"; }

const std::string& run_folder_name() {
  // Set once, on the first call, so all stores of this process share a folder that
  // prune_turn_snapshots can recognise. The time tells this run from an earlier one with the same
  // process id.
  static const std::string name = [] {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now_timestamp().time_since_epoch()).count();
    return fmt::format("{}-{}", ::getpid(), micros);
  }();
  return name;
}

void prune_turn_snapshots(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const auto& own = run_folder_name();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == own) continue;
    // Kept apart from `ec`, which ends the loop: an entry that cannot be removed does not stop the
    // others from being pruned.
    std::error_code rm;
    if (std::filesystem::remove_all(it->path(), rm) == static_cast<std::uintmax_t>(-1) || rm)
      std::filesystem::remove(it->path(), rm);
  }
}

std::string quote_alternate(const std::filesystem::path& folder) {
  const std::string& raw = folder.native();
  // A ":" separates entries in the list, and git unquotes an entry only when it begins with a
  // double quote. So /x/a\b stays as it is, while /x/a:b\c becomes "/x/a:b\\c" with the quotes.
  if (!text::is_valid_utf8(raw) || (raw.find(':') == std::string::npos && (raw.empty() || raw.front() != '"')))
    return raw;
  std::string out = "\"";
  for (char c : raw) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

rt::Awaitable<Result<GitProcessOutput>> run_snapshot_git(const SnapshotStore& store, const rt::Clock& clock,
                                                         const env::Environment& env, std::filesystem::path root,
                                                         std::vector<std::string> args,
                                                         std::optional<std::string> input) {
  GitEnv store_env = {{"GIT_INDEX_FILE", store.index().string()}};
  for (auto& kv : store.object_env()) store_env.push_back(std::move(kv));
  GitCall call{clock, env, std::move(store_env), std::move(input)};
  co_return co_await run_git_outcome(std::move(root), std::move(args), std::move(call));
}

rt::Awaitable<Result<TurnSnapshot>> take_turn_snapshot(SnapshotPlace place, std::filesystem::path root,
                                                       std::optional<TurnSnapshot> base) {
  const rt::Clock& clock = place.clock;
  const GitCall plain{.clock = clock, .base_env = place.env};
  // 1-2: the objects the new store reads.
  std::string alternates;
  if (base) {
    // With a base store S1 over a checkout R, the new list reads S1's objects, then R's. Only the
    // path is kept, not S1's shared pointer, so S1 needs another holder for as long as the new
    // tree is read.
    alternates = quote_alternate(base->store->objects()) + ":" + base->store->alternates();
  } else {
    auto args = git::git_args("rev-parse", "--path-format=absolute", "--git-path", "objects");
    auto objects = co_await run_git_capped(root, std::move(args), 16384, plain);
    if (!objects) co_return fail(std::move(objects.error()));
    auto folder = trim_line_ends(objects->bytes);
    if (folder.empty()) co_return fail("git object directory unknown");
    alternates = quote_alternate(folder);
    // Alternates git inherits from the engine stay readable.
    if (auto inherited = git::git_inherited_env(place.env, "GIT_ALTERNATE_OBJECT_DIRECTORIES");
        inherited && !inherited->empty())
      alternates += ":" + *inherited;
  }
  // 3: the store.
  auto folder = std::filesystem::absolute(turn_snapshots_dir(place.data_dir) / run_folder_name() /
                                          harness::new_uuid_string());
  {
    if (auto made = fs::create_private_folders(folder / "objects"); !made)
      co_return fail("turn snapshot store: " + made.error().code().message());
  }
  // From here on an early return lets go of the last pointer, and the destructor removes the
  // folder.
  auto store = std::make_shared<SnapshotStore>(folder, std::move(alternates), place.executor);

  // 4: the untracked listing. The data folder is never taken in.
  auto left_out_data = place.data_folder ? place.data_folder->git_exclusions(root) : std::vector<std::string>{};
  // --directory prints a wholly untracked folder as one entry ending in "/", which keeps this
  // listing short however much the folder holds.
  auto listing_args = git::git_args("ls-files", "--others", "--exclude-standard", "--directory", "-z");
  if (!left_out_data.empty()) {
    listing_args.emplace_back("--");
    listing_args.insert(listing_args.end(), left_out_data.begin(), left_out_data.end());
  }
  auto listing = co_await run_git_capped(root, std::move(listing_args), untracked_listing_cap, plain);
  if (!listing) co_return fail(std::move(listing.error()));
  // A partial listing cannot be used: add takes whatever is not excluded, so paths beyond the cut
  // would enter the tree unweighed.
  if (listing->truncated) co_return fail("too many untracked paths to snapshot");
  std::vector<Group> groups;
  for (auto entry : split_nul(listing->bytes)) {
    Group g;
    g.path = std::string(entry);
    g.folder = entry.back() == '/';
    if (!g.folder) g.files.push_back(g.path);
    groups.push_back(std::move(g));
  }
  // 5-7: the untracked budget.
  auto left_out = std::make_shared<std::vector<std::string>>();
  if (!groups.empty()) {
    auto listed = co_await list_candidate_folders(clock, place.env, root, groups, *left_out);
    if (!listed) co_return fail(std::move(listed.error()));
    // Weighing looks at files on disk, so it runs on the blocking pool. The lambda is mutable
    // because it gives its groups away, and can therefore run only once.
    auto weigh = [root, groups = std::move(groups)]() mutable { return untracked_left_out(root, std::move(groups)); };
    auto weighed = co_await rt::run_blocking(std::move(weigh));
    if (!weighed) co_return fail("untracked stat: " + weighed.error().message());
    left_out->insert(left_out->end(), weighed->begin(), weighed->end());
  }
  // 8-10: the tree.
  if (base) {
    // Seeds the private index with the base's entries, which add -A then updates, deletions
    // included. A path excluded from add keeps the entry the base had.
    auto args = git::git_args("read-tree", base->tree);
    auto read = co_await run_snapshot_git(*store, clock, place.env, root, std::move(args));
    if (auto ok = git_step(read, "read-tree"); !ok) co_return fail(std::move(ok.error()));
  }
  // The explicit length keeps the NUL; built from the literal alone, the string would be "." and
  // run into the next pathspec.
  std::string pathspecs(".\0", 2);
  for (const auto& spec : left_out_data) {
    pathspecs += spec;
    pathspecs += '\0';
  }
  for (const auto& path : *left_out) {
    // Anchors the path at the top of the checkout and takes it literally: "build/" is sent as
    // ":(top,exclude,literal)build/".
    pathspecs += ":(top,exclude,literal)";
    pathspecs += path;
    pathspecs += '\0';
  }
  // The pathspecs go through standard input because the list may outgrow a command line; NUL ends
  // allow names with line breaks.
  auto add_args = git::git_args("add", "-A", "--ignore-errors", "--pathspec-from-file=-", "--pathspec-file-nul");
  auto added = co_await run_snapshot_git(*store, clock, place.env, root, std::move(add_args), std::move(pathspecs));
  if (auto ok = git_step(added, "add"); !ok) {
    std::error_code ec;
    std::filesystem::remove(store->index(), ec);
    co_return fail(std::move(ok.error()));
  }
  auto write_args = git::git_args("write-tree");
  auto written = co_await run_snapshot_git(*store, clock, place.env, root, std::move(write_args));
  {
    std::error_code ec;
    // Done before the result is checked, so the index goes whether write-tree worked or not; the
    // tree no longer needs it.
    std::filesystem::remove(store->index(), ec);
  }
  if (auto ok = git_step(written, "write-tree"); !ok) co_return fail(std::move(ok.error()));
  TurnSnapshot snapshot;
  snapshot.root = root;
  snapshot.tree = git::git_text(written->out);
  snapshot.store = std::move(store);
  snapshot.left_out = std::move(left_out);
  co_return snapshot;
}

rt::Awaitable<Result<TurnSnapshot>> take_turn_snapshot_in_time(SnapshotPlace place, std::filesystem::path root,
                                                               std::optional<TurnSnapshot> base) {
  // Taken before `place` is moved from; it refers to the caller's clock, not to a part of `place`,
  // so it stays valid.
  const rt::Clock& clock = place.clock;
  auto taken = co_await rt::with_timeout(clock, snapshot_time_limit,
                                         take_turn_snapshot(std::move(place), std::move(root), std::move(base)));
  // Only a timeout is reworded; other errors pass through unchanged.
  if (!taken && rt::is_timeout(taken.error()))
    co_return fail(fmt::format("turn snapshot timed out after {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(snapshot_time_limit).count()));
  co_return taken;
}

}  // namespace tessarin::engine::diffs
