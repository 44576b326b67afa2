#include "engine/git/private_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/engine_temp.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::engine::git {

namespace {

// A name git never gives an entry of a common folder, whose entries the
// frozen copy links.
constexpr std::string_view copy_name = "tessarin-diff-index";

Error os_failure(const std::filesystem::path& path, std::string_view what) {
  return Error::last_os().context(std::string(what) + " " + path.string());
}

// All of `from` from its start into `to`.
bool copy_all(int from, int to) {
  for (;;) {
    const auto n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // Where the kernel cannot copy between these files, read and write.
    char chunk[64 * 1024];
    for (;;) {
      const auto got = ::read(from, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0;
      if (!fs::write_all(to, std::string_view(chunk, static_cast<std::size_t>(got)))) return false;
    }
  }
}

// The kept copies of one checkout's index: the index they are of, the one
// diffs are given now, what it was copied from, how many diffs still read
// each copy, and when a diff last used it.
struct KeptEntry {
  std::filesystem::path index;
  std::optional<std::uint64_t> current;
  bytes::Sha256Digest source{};
  std::map<std::uint64_t, int> readers;
  std::uint64_t used = 0;
};

struct Kept {
  std::mutex mu;
  // By the temporary folder they were made for: this process's folder of
  // kept copies in it.
  std::unordered_map<std::string, std::filesystem::path> folders;
  // By each checkout's folder of copies.
  std::unordered_map<std::string, KeptEntry> entries;
  std::uint64_t next_generation = 0;
  std::uint64_t next_use = 0;
};

Kept& kept() {
  // Never destroyed: a diff's use may end as the process goes.
  static Kept* const instance = new Kept();
  return *instance;
}

std::filesystem::path generation_file(const std::filesystem::path& entry, std::uint64_t generation) {
  return entry / fmt::format("index-{}", generation);
}

void remove_generation(const std::filesystem::path& entry, std::uint64_t generation) {
  const auto file = generation_file(entry, generation);
  ::unlink(file.c_str());
  ::unlink((file.native() + ".lock").c_str());
}

bool read_by_none(const KeptEntry& e) {
  return std::all_of(e.readers.begin(), e.readers.end(), [](const auto& r) { return r.second == 0; });
}

// Whether the checkout whose index this is was removed (its worktree's
// admin folder, or the repository).
bool index_gone(const std::filesystem::path& index) {
  struct stat st {};
  return ::lstat(index.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A checkout's copies, none of which a diff reads, removed with their
// folder. Under the lock.
void drop_entry(Kept& k, std::unordered_map<std::string, KeptEntry>::iterator it) {
  const std::filesystem::path entry(it->first);
  if (it->second.current) remove_generation(entry, *it->second.current);
  ::rmdir(entry.c_str());
  k.entries.erase(it);
}

// The copies no diff reads of checkouts that are gone, then the least
// recently used of the rest beyond `kept_indexes_at_once`; never `keep`'s.
// Under the lock.
void let_go(Kept& k, const std::string& keep) {
  for (auto it = k.entries.begin(); it != k.entries.end();) {
    auto next = std::next(it);
    if (it->first != keep && read_by_none(it->second) && index_gone(it->second.index)) drop_entry(k, it);
    it = next;
  }
  while (k.entries.size() > kept_indexes_at_once) {
    auto oldest = k.entries.end();
    for (auto it = k.entries.begin(); it != k.entries.end(); ++it)
      if (it->first != keep && read_by_none(it->second) && (oldest == k.entries.end() || it->second.used < oldest->second.used))
        oldest = it;
    // Every other one is read now: the one whose last reader ends first goes.
    if (oldest == k.entries.end()) return;
    drop_entry(k, oldest);
  }
}

// This process's folder of kept copies in the engine's temporary folder.
// Under the lock.
Result<std::filesystem::path> kept_folder(Kept& k, const env::Environment& env) {
  auto root = fs::engine_temp_root(env);
  if (!root) return fail(std::move(root.error()));
  if (auto found = k.folders.find(root->native()); found != k.folders.end()) return found->second;
  auto made = fs::make_engine_temp_dir("diff-indexes", env);
  if (!made) return fail(std::move(made.error()));
  k.folders.emplace(root->native(), *made);
  return std::move(*made);
}

// `bytes` (with the index's times) as a new file `to`.
Result<void> write_copy(const std::filesystem::path& to, std::string_view bytes, const struct stat& from) {
  fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail(os_failure(to, "cannot copy the index to"));
  if (auto written = fs::write_all(out.get(), bytes); !written)
    return fail(std::move(written.error()).context("cannot copy the index to " + to.string()));
  const struct timespec times[2] = {from.st_atim, from.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(os_failure(to, "cannot keep the index's times on"));
  return {};
}

}  // namespace

bool refreshes_index(const std::vector<std::string>& args) {
  return !args.empty() && (args.front() == "diff" || args.front() == "status");
}

KeptIndex::KeptIndex(std::filesystem::path copy, std::string entry, std::uint64_t generation)
    : copy_(std::move(copy)), entry_(std::move(entry)), generation_(generation) {}

KeptIndex::KeptIndex(KeptIndex&& other) noexcept
    : copy_(std::move(other.copy_)), entry_(std::exchange(other.entry_, std::string())),
      generation_(other.generation_) {}

KeptIndex::~KeptIndex() {
  if (entry_.empty()) return;
  auto& k = kept();
  std::lock_guard lock(k.mu);
  auto found = k.entries.find(entry_);
  if (found == k.entries.end()) return;
  auto& e = found->second;
  if (--e.readers[generation_] > 0) return;
  e.readers.erase(generation_);
  // A copy made out of date meanwhile goes with its last reader.
  if (e.current != generation_) remove_generation(entry_, generation_);
  // So do all of a removed checkout's, and those kept beyond the bound
  // while every one was read.
  if (read_by_none(e) && index_gone(e.index)) drop_entry(k, found);
  else if (k.entries.size() > kept_indexes_at_once) let_go(k, {});
}

Result<std::optional<KeptIndex>> use_kept_index(const std::filesystem::path& index, const env::Environment& env) {
  auto opened = fs::open_regular_file(index, fs::FinalLink::follow);
  if (!opened) return std::optional<KeptIndex>();
  auto bytes = fs::read_up_to(opened->fd.get(), static_cast<std::size_t>(opened->meta.st_size) + 1);
  if (!bytes) return fail(std::move(bytes.error()).context("cannot read " + index.string()));
  const auto source = bytes::sha256(*bytes);
  auto& k = kept();
  std::lock_guard lock(k.mu);
  auto folder = kept_folder(k, env);
  if (!folder) return fail(std::move(folder.error()));
  // One folder per checkout's index, by the index's path.
  const auto entry = *folder / bytes::sha256_hex(index.native()).substr(0, 32);
  auto& e = k.entries[entry.native()];
  e.index = index;
  e.used = ++k.next_use;
  if (e.current && e.source == source) {
    const auto file = generation_file(entry, *e.current);
    // A lock no git of this process holds: one a killed git left.
    if (e.readers[*e.current] == 0) ::unlink((file.native() + ".lock").c_str());
    ++e.readers[*e.current];
    let_go(k, entry.native());
    return std::optional<KeptIndex>(KeptIndex(file, entry.native(), *e.current));
  }
  if (::mkdir(entry.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_failure(entry, "cannot create"));
  const auto generation = ++k.next_generation;
  const auto file = generation_file(entry, generation);
  if (auto written = write_copy(file, *bytes, opened->meta); !written) {
    ::unlink(file.c_str());
    return fail(std::move(written.error()));
  }
  // The copy out of date goes now, unless a diff still reads it.
  if (e.current && e.readers[*e.current] == 0) {
    e.readers.erase(*e.current);
    remove_generation(entry, *e.current);
  }
  e.current = generation;
  e.source = source;
  ++e.readers[generation];
  let_go(k, entry.native());
  return std::optional<KeptIndex>(KeptIndex(file, entry.native(), generation));
}

void let_go_gone_kept_indexes() {
  auto& k = kept();
  std::lock_guard lock(k.mu);
  let_go(k, {});
}

Result<std::optional<std::filesystem::path>> make_private_index(const std::filesystem::path& index,
                                                                const std::filesystem::path& folder) {
  auto opened = fs::open_regular_file(index, fs::FinalLink::follow);
  // No index, or none git could read without waiting on it: git reads what
  // it finds, as it would anyway.
  if (!opened) return std::optional<std::filesystem::path>();
  const auto copy = folder / copy_name;
  fs::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // A name taken by an entry of the real common folder: git reads the live
  // index, as before.
  if (!out && errno == EEXIST) return std::optional<std::filesystem::path>();
  if (!out) return fail(os_failure(copy, "cannot copy the index to"));
  if (!copy_all(opened->fd.get(), out.get())) return fail(os_failure(copy, "cannot copy the index to"));
  const struct timespec times[2] = {opened->meta.st_atim, opened->meta.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(os_failure(copy, "cannot keep the index's times on"));
  const auto lock = folder / (std::string(copy_name) + ".lock");
  fs::UniqueFd taken(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!taken) return fail(os_failure(lock, "cannot take the lock of the index copy"));
  return std::optional(copy);
}

}  // namespace tessarin::engine::git
