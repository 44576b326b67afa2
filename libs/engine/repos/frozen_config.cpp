#include "engine/repos/frozen_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <expected>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/log/log.hpp"
#include "engine/repos/copies_elsewhere.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

std::atomic<JudgedConfig> form{JudgedConfig::frozen_copy};

std::mutex folder_mu;
std::optional<std::filesystem::path>& configured_folder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

bool repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// An include directive: its content is listed after it already.
bool is_include(std::string_view key) {
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// A value or subsection between double quotes, as git's config parser reads
// it back byte for byte.
std::string config_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Entries git makes in a common folder as files, through a lock file that
// follows a link: a link to where they would be keeps them in the real
// folder even before they exist.
constexpr std::string_view made_later[] = {"packed-refs", "shallow", "gc.pid", "gc.log"};

// Entries that stay out of the copy: its own config, and what no git that
// reads the copy may read (a main worktree's config.worktree).
bool left_out(std::string_view name) { return name == "config" || name == "config.lock" || name == "config.worktree"; }

// Where copies are made, in order: the engine's folder (when set), and the
// temporary folder, where the gits before it is set make theirs and the
// others go when the engine's folder has no room.
std::vector<std::filesystem::path> frozen_places(const std::optional<std::string>& env_tmpdir) {
  std::vector<std::filesystem::path> places;
  {
    std::lock_guard lock(folder_mu);
    if (configured_folder()) places.push_back(*configured_folder());
  }
  places.push_back(env_tmpdir && !env_tmpdir->empty() ? std::filesystem::path(*env_tmpdir)
                                                      : std::filesystem::path("/tmp"));
  return places;
}

// A failure for want of room (or of quota) on the place's disk: the next
// place may have some.
bool no_room(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

// Why a copy could not be made in one place: the system's errno.
struct PlaceRefusal {
  int errnum = 0;
};

// The copy's folder in `parent`, noted first when `noted` (a copy made
// elsewhere than in the engine's folder).
std::expected<std::filesystem::path, PlaceRefusal> make_private_folder(const std::filesystem::path& parent, bool noted) {
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    auto path = parent / fmt::format("git-config-{}-{}", ::getpid(), counter.fetch_add(1));
    if (noted && copies_elsewhere::note(path) == copies_elsewhere::Noted::no_room)
      return std::unexpected(PlaceRefusal{ENOSPC});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    const int errnum = errno;
    if (noted) copies_elsewhere::forget(path);
    if (errnum == ENOENT) {
      // The folder is made here, or by another git's copy made at the same
      // moment: either way the copy is tried again.
      if (::mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST) continue;
      return std::unexpected(PlaceRefusal{errno});
    }
    if (errnum != EEXIST) return std::unexpected(PlaceRefusal{errnum});
  }
}

// The copy in `parent`: its folder, its config (owner-only) and a link per
// entry of the real common folder.
std::expected<FrozenCommonDir, PlaceRefusal> make_copy_in(const std::filesystem::path& parent,
                                                   const std::optional<std::filesystem::path>& common,
                                                   const std::vector<std::string>& names,
                                                   const std::string& config_text, bool elsewhere) {
  auto dir = make_private_folder(parent, elsewhere);
  if (!dir) return std::unexpected(dir.error());
  FrozenCommonDir frozen{*dir, common};
  frozen.elsewhere = elsewhere;
  auto undo = [&](int errnum) -> std::expected<FrozenCommonDir, PlaceRefusal> {
    remove_frozen_common_dir(frozen);
    return std::unexpected(PlaceRefusal{errnum});
  };
  const auto config = *dir / "config";
  fs::UniqueFd fd(::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return undo(errno);
  if (auto written = fs::write_all(fd.get(), config_text); !written) {
    const int errnum = written.error().code().value();
    return undo(errnum != 0 ? errnum : EIO);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return undo(errno);
  frozen.config_inode = st.st_ino;
  frozen.config_mtime = st.st_mtim;
  frozen.config_size = st.st_size;
  for (const auto& name : names)
    if (::symlink((*common / name).c_str(), (*dir / name).c_str()) != 0) return undo(errno);
  return frozen;
}

// Whether the last copy went to the fallback place, so that the change is
// logged once each way rather than for every git.
std::atomic<bool> falling_back{false};

}  // namespace

JudgedConfig judged_config() { return form.load(); }
void set_judged_config(JudgedConfig f) { form.store(f); }

void set_frozen_config_folder(std::optional<std::filesystem::path> folder) {
  if (folder) copies_elsewhere::open(folder->native() + std::string(elsewhere_note_suffix));
  else copies_elsewhere::close();
  std::lock_guard lock(folder_mu);
  configured_folder() = std::move(folder);
}

void sweep_frozen_copies_elsewhere() { copies_elsewhere::sweep_earlier(files_beside_copy); }

std::string frozen_config_text(const std::vector<GitSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    if (!repository_scope(s.scope) || is_include(s.key)) continue;
    auto k = split_setting_key(s.key);
    if (k.name.empty()) continue;
    out += k.has_subsection ? fmt::format("[{} {}]\n", k.section, config_quoted(k.subsection)) : fmt::format("[{}]\n", k.section);
    out += s.bare ? fmt::format("\t{}\n", k.name) : fmt::format("\t{} = {}\n", k.name, config_quoted(s.value));
  }
  // Its settings are above already; a live config.worktree stays unread.
  out += "[extensions]\n\tworktreeConfig = false\n";
  return out;
}

bool FrozenCommonDir::config_rewritten() const {
  struct stat st {};
  if (::stat((dir / "config").c_str(), &st) != 0) return true;
  return st.st_ino != config_inode || st.st_size != config_size || st.st_mtim.tv_sec != config_mtime.tv_sec ||
         st.st_mtim.tv_nsec != config_mtime.tv_nsec;
}

Result<FrozenCommonDir> make_frozen_common_dir(const std::optional<std::filesystem::path>& common,
                                               const std::string& config_text,
                                               const std::optional<std::string>& env_tmpdir) {
  // The entries to link, read before anything is made.
  std::vector<std::string> names;
  if (common) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*common, ec), end; !ec && it != end; it.increment(ec))
      if (auto name = it->path().filename().string(); !left_out(name)) names.push_back(std::move(name));
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("cannot read the git folder {}", common->string())));
    for (auto name : made_later)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  const auto places = frozen_places(env_tmpdir);
  std::string refusals;
  int last_errnum = 0;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const bool fallback = i > 0;
    auto made = make_copy_in(places[i], common, names, config_text, fallback);
    if (made) {
      if (places.size() > 1 && falling_back.exchange(fallback) != fallback) {
        if (fallback)
          LOG_WARN(log_target, "no room for git's frozen configuration in the data folder; copies go to the temporary folder",
                   {"folder", places.front().string()}, {"fallback", places[i].string()}, {"error", refusals});
        else
          LOG_INFO(log_target, "git's frozen configuration is made in the data folder again", {"folder", places.front().string()});
      }
      return std::move(*made);
    }
    last_errnum = made.error().errnum;
    refusals += fmt::format("{}{}: {}", refusals.empty() ? "" : "; nor in ", places[i].string(),
                            Error::os(last_errnum).message());
    // Only want of room sends the copy elsewhere.
    if (!no_room(last_errnum)) break;
  }
  if (no_room(last_errnum)) refusals += places.size() > 1 ? "; free space on their disks" : "; free space on its disk";
  return fail(Error(ErrorKind::Io, fmt::format("cannot write git's frozen configuration in {}", refusals),
                    std::error_code(last_errnum, std::generic_category())));
}

bool is_frozen_copy_of(const std::filesystem::path& dir, const std::filesystem::path& common,
                       const std::optional<std::string>& env_tmpdir) {
  // "git-config-<pid>-<n>", as make_private_folder names it.
  constexpr std::string_view prefix = "git-config-";
  const auto name = dir.filename().string();
  auto number = [](std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == text.npos; };
  if (!name.starts_with(prefix)) return false;
  const auto numbers = std::string_view(name).substr(prefix.size());
  const auto dash = numbers.find('-');
  if (dash == numbers.npos || !number(numbers.substr(0, dash)) || !number(numbers.substr(dash + 1))) return false;
  // A place named with a trailing separator is the same place.
  auto place = [](const std::filesystem::path& p) {
    auto normal = p.lexically_normal();
    return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
  };
  const auto places = frozen_places(env_tmpdir);
  const auto parent = place(dir.parent_path());
  if (std::none_of(places.begin(), places.end(), [&](const auto& p) { return place(p) == parent; })) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return false;
  // Its config, and what git made in it, are its own; every link names the
  // common folder's entry.
  bool linked = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const auto target = std::filesystem::read_symlink(it->path(), ec);
    if (ec || target != common / it->path().filename()) return false;
    linked = true;
  }
  return !ec && linked;
}

void remove_frozen_common_dir(const FrozenCommonDir& frozen) {
  std::error_code ec;
  std::filesystem::remove_all(frozen.dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_WARN(log_target, "could not remove git's frozen configuration", {"path", frozen.dir.string()},
             {"error", ec.message()});
  else if (frozen.elsewhere)
    copies_elsewhere::forget(frozen.dir);
}

std::vector<std::vector<std::string>> frozen_config_changes(const std::vector<GitSetting>& before,
                                                            const std::vector<GitSetting>& after) {
  // Each key's values in order, frozen and now, keys in the order they
  // first come; one lookup per setting, however many keys there are.
  using Values = std::vector<const GitSetting*>;
  struct Both {
    Values was;
    Values now;
  };
  std::unordered_map<std::string_view, Both> values;
  std::vector<std::string_view> order;
  auto gather = [&](const std::vector<GitSetting>& list, bool frozen) {
    for (const auto& s : list) {
      if (frozen && (!repository_scope(s.scope) || is_include(s.key))) continue;
      if (s.key == "extensions.worktreeconfig") continue;
      auto [it, added] = values.try_emplace(s.key);
      if (added) order.push_back(s.key);
      (frozen ? it->second.was : it->second.now).push_back(&s);
    }
  };
  gather(before, true);
  gather(after, false);
  auto same = [](const GitSetting* a, const GitSetting* b) { return a->bare == b->bare && a->value == b->value; };

  std::vector<std::vector<std::string>> out;
  for (const auto& key : order) {
    const auto& [was, now] = values.at(key);
    if (was.size() == now.size() && std::equal(was.begin(), was.end(), now.begin(), same)) continue;
    std::size_t kept = 0;
    if (was.size() <= now.size() && std::equal(was.begin(), was.end(), now.begin(), same)) kept = was.size();
    else if (!was.empty()) out.push_back({"--unset-all", std::string(key)});
    for (std::size_t i = kept; i < now.size(); ++i)
      if (!now[i]->bare) out.push_back({"--add", std::string(key), now[i]->value});
  }
  return out;
}

}  // namespace tessarin::engine::repos
