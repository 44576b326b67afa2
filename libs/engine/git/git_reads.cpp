#include "engine/git/git_reads.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs/regular_file.hpp"
#include "base/fs/walk_beneath.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/paths.hpp"

namespace tessarin::engine::git {

namespace {

// Git and libgit2 both stop reading alternates below this depth.
constexpr int deepest_alternates = 5;
// Far more than any alternates file holds; git reads one whole.
constexpr std::size_t alternates_cap = 1 << 20;

// A listing is kept once the folder's times lie this far behind the clock:
// more than any file system's tick, so that a change made in the same tick
// as the listing moves them.
constexpr std::time_t settled_seconds = 2;
// Far more folders than the git folders of the repositories one engine
// judges hold; past it the listings start again.
constexpr std::size_t most_kept = 200'000;

// File systems that move a folder's change time whenever an entry of it is
// made, removed or renamed, on every write through this machine.
bool keeps_folder_times(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlay
      return true;
    default:
      return false;
  }
}

FolderListings::Listing::Stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_mtim, st.st_ctim};
}

bool same_time(const std::timespec& a, const std::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_stamp(const FolderListings::Listing::Stamp& a, const FolderListings::Listing::Stamp& b) {
  return a.device == b.device && a.inode == b.inode && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

bool settled(const std::timespec& t, const std::timespec& now) { return t.tv_sec + settled_seconds < now.tv_sec; }

std::timespec wall_now() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The folder's subfolders and links as they are now; none when it cannot
// be listed (or a link in it read). `keep`: whether the listing may be
// used again while the folder's times stay as they are.
std::shared_ptr<const FolderListings::Listing> list_now(const std::filesystem::path& folder, const std::timespec& now,
                                                        bool& keep) {
  auto opened = fs::open_folder(folder, fs::FolderAccess::list);
  if (!opened) return nullptr;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto out = std::make_shared<FolderListings::Listing>();
  out->stamp = stamp_of(st);
  keep = settled(st.st_mtim, now) && settled(st.st_ctim, now) && keeps_folder_times(opened->get());
  fs::UniqueFd links_fd(::dup(opened->get()));
  if (!links_fd) return nullptr;
  std::vector<std::string> links;
  auto listed = fs::list_folder(std::move(*opened), [&](const fs::FolderEntry& e) {
    if (e.type == fs::EntryType::folder) out->folders.emplace_back(e.name);
    if (e.type == fs::EntryType::link) links.emplace_back(e.name);
    return true;
  });
  if (!listed) return nullptr;
  for (auto& name : links) {
    std::string target(PATH_MAX, '\0');
    const auto n = ::readlinkat(links_fd.get(), name.c_str(), target.data(), target.size());
    // A link removed since the folder was listed leads nowhere git goes.
    if (n < 0 && errno == ENOENT) continue;
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return nullptr;
    target.resize(static_cast<std::size_t>(n));
    std::filesystem::path to(std::move(target));
    out->links.push_back({std::move(name), to.is_relative() ? folder / to : std::move(to)});
  }
  return out;
}

struct Reading {
  FolderListings& listings;
  std::vector<std::filesystem::path> places;
  std::set<std::filesystem::path> walked;
  std::set<std::filesystem::path> alternates;
  bool complete = true;
};

// Whether nothing is there by that name now.
bool gone(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// What below a git or common folder is content git never opens as a link
// would lead: Git LFS's store.
bool content_of_git_folder(std::string_view name) { return name == "lfs"; }

// Every folder below `dir`, links followed where they lead to a folder;
// each link's target kept as a place. `git_folder`: `dir` is a git or
// common folder, whose content folders are not entered.
void walk(const std::filesystem::path& dir, Reading& r, bool git_folder = false) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(real, ec) || !r.walked.insert(real).second) return;
  std::vector<std::pair<std::filesystem::path, bool>> pending{{real, git_folder}};
  while (!pending.empty()) {
    const auto [here, top] = std::move(pending.back());
    pending.pop_back();
    const auto listing = r.listings.of(here);
    // A folder git may still open names in, but that cannot be listed. One
    // removed since its parent was listed (git drops empty ref folders, a
    // worktree's admin folder goes with it) holds nothing git reads.
    if (!listing) {
      if (!gone(here)) r.complete = false;
      continue;
    }
    for (const auto& link : listing->links) {
      r.places.push_back(link.target);
      std::error_code kind;
      auto leads = std::filesystem::canonical(link.target, kind);
      if (!kind && std::filesystem::is_directory(leads, kind) && r.walked.insert(leads).second)
        pending.emplace_back(std::move(leads), false);
    }
    for (const auto& name : listing->folders) {
      if (top && content_of_git_folder(name)) continue;
      auto below = here / name;
      if (r.walked.insert(below).second) pending.emplace_back(std::move(below), false);
    }
  }
}

void read_alternates(const std::filesystem::path& objects, int depth, Reading& r);

// One object folder an alternates line names, read with its own.
void add_alternate(const std::filesystem::path& named, int depth, Reading& r) {
  r.places.push_back(named);
  // Git reads the line's path with ".." taken away first, libgit2 as the
  // system resolves it.
  for (const auto& folder : {canonical_or_same(named.lexically_normal()), canonical_or_same(named)}) {
    if (!r.alternates.insert(folder).second) continue;
    walk(folder, r);
    read_alternates(folder, depth + 1, r);
  }
}

void read_alternates(const std::filesystem::path& objects, int depth, Reading& r) {
  if (depth > deepest_alternates || !r.complete) return;
  const auto file = objects / "info" / "alternates";
  auto text = fs::read_regular_file(file, {.cap = alternates_cap, .final_link = fs::FinalLink::follow});
  if (!text) {
    if (text.error().kind != fs::RegularFailure::missing) r.complete = false;
    return;
  }
  std::string_view rest = *text;
  while (!rest.empty() && r.complete) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::filesystem::path named{std::string(line)};
    const bool same_for_both = line.find('\r') == std::string_view::npos && line.front() != '"' &&
                               (named.is_absolute() || (depth == 0 && line.front() == '.'));
    if (!same_for_both) {
      r.complete = false;
      return;
    }
    if (named.is_relative()) named = canonical_or_same(objects) / named;
    add_alternate(named, depth, r);
  }
}

}  // namespace

FolderListings::FolderListings(std::function<std::timespec()> now) : now_(now ? std::move(now) : wall_now) {}
FolderListings::~FolderListings() = default;

FolderListings& FolderListings::shared() {
  static FolderListings listings;
  return listings;
}

std::shared_ptr<const FolderListings::Listing> FolderListings::of(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const auto key = folder.native();
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(key); it != kept_.end()) {
      if (same_stamp(it->second->stamp, stamp_of(st))) return it->second;
      kept_.erase(it);
    }
  }
  bool keep = false;
  auto listing = list_now(folder, now_(), keep);
  std::lock_guard lock(mu_);
  ++fresh_;
  if (listing && keep) {
    if (kept_.size() >= most_kept) kept_.clear();
    kept_[key] = listing;
  }
  return listing;
}

std::size_t FolderListings::fresh_reads() const {
  std::lock_guard lock(mu_);
  return fresh_;
}

std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir,
                                                                  FolderListings& listings) {
  return git_read_places(git_dir, common_git_dir(git_dir), listings);
}

std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir,
                                                                  const std::filesystem::path& common,
                                                                  FolderListings& listings) {
  Reading r{.listings = listings};
  for (const auto& folder : {git_dir, common}) {
    r.places.push_back(folder);
    walk(folder, r, true);
  }
  read_alternates(common / "objects", 0, r);
  if (!r.complete) return std::nullopt;
  return std::move(r.places);
}

}  // namespace tessarin::engine::git
