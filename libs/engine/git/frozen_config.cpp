#include "engine/git/frozen_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <expected>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/env/data_folder.hpp"
#include "base/fs/engine_temp.hpp"
#include "base/fs/kept_room.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/log/log.hpp"
#include "engine/git/older_copies.hpp"

namespace tessarin::engine::git {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

std::atomic<JudgedConfig> form{JudgedConfig::frozen_copy};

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

// A failure for want of room (or of quota) on the data folder's disk.
bool no_room(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

// Why a copy could not be made: the system's errno.
struct PlaceRefusal {
  int errnum = 0;
};

// The copy in `place`: its folder, its config (owner-only) and a link per
// entry of the real common folder.
std::expected<FrozenCommonDir, PlaceRefusal> make_copy_in(const std::filesystem::path& place,
                                                          const std::optional<std::filesystem::path>& common,
                                                          const std::vector<std::string>& names,
                                                          const std::string& config_text) {
  auto dir = fs::make_engine_temp_dir_in(place, "git-config");
  if (!dir) return std::unexpected(PlaceRefusal{dir.error().code() ? dir.error().code().value() : EIO});
  FrozenCommonDir frozen{*dir, common};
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

// Whether some of the room kept for reads was given up and is to be taken
// again once a copy is gone; logged once each way.
std::atomic<bool> room_given{false};
// What the room held before reads gave some of it up: taken back whole,
// down to the last block, once a copy is gone. Less than its size where the
// start found the disk short; the rest is taken only from room to spare.
std::atomic<std::uint64_t> room_held{kept_room_size};

// A room the start found the disk short of grown from room to spare, never
// from the disk's last `kept_room_size` bytes; true once it is whole.
bool grow_short_room(const std::filesystem::path& room_file) {
  if (room_held.load() >= kept_room_size) return true;
  const bool whole = fs::keep_room(room_file, kept_room_size, kept_room_step, kept_room_size);
  const auto kept = fs::kept_room(room_file);
  for (auto held = room_held.load(); held < kept && !room_held.compare_exchange_weak(held, kept);) {
  }
  if (whole) LOG_INFO(log_target, "the room the engine keeps for git's reads is whole", {"file", room_file.string()});
  return whole;
}

}  // namespace

JudgedConfig judged_config() { return form.load(); }
void set_judged_config(JudgedConfig f) { form.store(f); }

void free_frozen_copy_room(const env::Environment& env) {
  if (auto place = fs::engine_temp_place(frozen_place, env))
    (void)fs::give_up_room(*place / kept_room_file, kept_room_size);
}

void keep_frozen_copy_room(const env::Environment& env) {
  auto place = fs::engine_temp_place(frozen_place, env);
  if (!place) return;
  const auto room_file = *place / kept_room_file;
  (void)fs::keep_room(room_file, kept_room_size, kept_room_step, kept_room_size);
  room_held = fs::kept_room(room_file);
  if (room_held.load() < kept_room_size)
    LOG_WARN(log_target,
             "the data folder's disk has not the room the engine keeps for git's reads when it is full; it is taken "
             "once there is",
             {"folder", place->string()}, {"kept", room_held.load()});
}

void sweep_frozen_copies(const env::Environment& env) {
  if (auto place = fs::engine_temp_place(frozen_place, env)) (void)fs::sweep_engine_temp_place(*place);
}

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
                                               const std::string& config_text, const env::Environment& env,
                                               CopyRoom room) {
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
  auto data = env::data_dir_from(env);
  if (!data) return fail(std::move(data.error()).context("cannot write git's frozen configuration"));
  const auto refused = [&](int errnum) {
    return fail(Error(ErrorKind::Io,
                      fmt::format("cannot write git's frozen configuration in the data folder {}: {}{}", data->string(),
                                  Error::os(errnum).message(), no_room(errnum) ? "; free space on its disk" : ""),
                      std::error_code(errnum, std::generic_category())));
  };
  auto place = fs::engine_temp_place(frozen_place, env);
  if (!place) return refused(place.error().code() ? place.error().code().value() : EIO);
  const auto room_file = *place / kept_room_file;
  (void)grow_short_room(room_file);
  for (;;) {
    auto made = make_copy_in(*place, common, names, config_text);
    if (made) {
      // The room given up, by this copy or an earlier one not yet gone
      // (where the engine keeps any: tools and tests keep none).
      std::error_code ec;
      made->in_kept_room = std::filesystem::exists(room_file, ec) && fs::kept_room(room_file) < room_held.load();
      return std::move(*made);
    }
    const int errnum = made.error().errnum;
    // A read goes on in the room the engine keeps, a step at a time.
    if (!no_room(errnum) || room != CopyRoom::kept_for_reads ||
        fs::give_up_room(*place / kept_room_file, kept_room_step) == 0)
      return refused(errnum);
    if (!room_given.exchange(true))
      LOG_WARN(log_target, "the data folder's disk is full; git's reads use the room the engine keeps there",
               {"folder", data->string()});
  }
}

bool is_frozen_copy_of(const std::filesystem::path& dir, const std::filesystem::path& common,
                       const env::Environment& env) {
  // "git-config-<pid>-<n>", as make_copy_in names it.
  constexpr std::string_view prefix = "git-config-";
  const auto name = dir.filename().string();
  if (!name.starts_with(prefix) || fs::engine_temp_owner(name) == std::nullopt) return false;
  // A place named with a trailing separator is the same place.
  auto normal = [](const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  std::vector<std::filesystem::path> places;
  if (auto place = fs::engine_temp_place_path(frozen_place, env)) places.push_back(normal(*place));
  if (auto data = env::data_dir_from(env)) places.push_back(normal(*data / older_copies_folder));
  const auto parent = normal(dir.parent_path());
  if (std::none_of(places.begin(), places.end(), [&](const auto& p) { return p == parent; })) return false;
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
  // The room a read took on a full disk, taken again now that a copy is
  // gone (where the disk still has none, at the next one).
  if (frozen.dir.parent_path().filename() != frozen_place) return;
  const auto room_file = frozen.dir.parent_path() / kept_room_file;
  if (room_given.load() && fs::keep_room(room_file, room_held.load(), kept_room_step) && room_given.exchange(false))
    LOG_INFO(log_target, "the room the engine keeps for git's reads is whole again",
             {"folder", frozen.dir.parent_path().string()});
  (void)grow_short_room(room_file);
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

}  // namespace tessarin::engine::git
