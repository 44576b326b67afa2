#include "engine/repos/frozen_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/log/log.hpp"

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

std::filesystem::path frozen_parent(const std::optional<std::string>& env_tmpdir) {
  std::lock_guard lock(folder_mu);
  if (configured_folder()) return *configured_folder();
  return env_tmpdir && !env_tmpdir->empty() ? std::filesystem::path(*env_tmpdir) : std::filesystem::path("/tmp");
}

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent) {
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    auto path = parent / fmt::format("git-config-{}-{}", ::getpid(), counter.fetch_add(1));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno == ENOENT && ::mkdir(parent.c_str(), 0700) == 0) continue;
    if (errno != EEXIST)
      return fail(Error::last_os().context(fmt::format("cannot create a folder for git's configuration in {}",
                                                       parent.string())));
  }
}

}  // namespace

JudgedConfig judged_config() { return form.load(); }
void set_judged_config(JudgedConfig f) { form.store(f); }

void set_frozen_config_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mu);
  configured_folder() = std::move(folder);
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
                                               const std::string& config_text,
                                               const std::optional<std::string>& env_tmpdir) {
  auto dir = make_private_folder(frozen_parent(env_tmpdir));
  if (!dir) return fail(std::move(dir.error()));
  FrozenCommonDir frozen{*dir, common};
  auto undo = [&](Error error) -> Result<FrozenCommonDir> {
    remove_frozen_common_dir(frozen);
    return fail(std::move(error));
  };
  const auto config = *dir / "config";
  fs::UniqueFd fd(::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return undo(Error::last_os().context("cannot write git's frozen configuration"));
  if (auto written = fs::write_all(fd.get(), config_text); !written)
    return undo(std::move(written.error()).context("cannot write git's frozen configuration"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return undo(Error::last_os().context("cannot write git's frozen configuration"));
  frozen.config_inode = st.st_ino;
  frozen.config_mtime = st.st_mtim;
  frozen.config_size = st.st_size;

  if (!common) return frozen;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*common, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return undo(Error::os(ec.value()).context(fmt::format("cannot read the git folder {}", common->string())));
  for (auto name : made_later)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  for (const auto& name : names) {
    if (left_out(name)) continue;
    if (::symlink((*common / name).c_str(), (*dir / name).c_str()) != 0)
      return undo(Error::last_os().context("cannot link git's frozen configuration to its repository"));
  }
  return frozen;
}

void remove_frozen_common_dir(const FrozenCommonDir& frozen) {
  std::error_code ec;
  std::filesystem::remove_all(frozen.dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_WARN(log_target, "could not remove git's frozen configuration", {"path", frozen.dir.string()},
             {"error", ec.message()});
}

std::vector<std::vector<std::string>> frozen_config_changes(const std::vector<GitSetting>& before,
                                                            const std::vector<GitSetting>& after) {
  // Each key's values in order, keys in the order they first come.
  using Values = std::vector<const GitSetting*>;
  auto gather = [](const std::vector<GitSetting>& list, bool frozen, std::vector<std::string>& order) {
    std::map<std::string, Values> out;
    for (const auto& s : list) {
      if (frozen && (!repository_scope(s.scope) || is_include(s.key))) continue;
      if (s.key == "extensions.worktreeconfig") continue;
      auto [it, added] = out.try_emplace(s.key);
      if (added && std::find(order.begin(), order.end(), s.key) == order.end()) order.push_back(s.key);
      it->second.push_back(&s);
    }
    return out;
  };
  std::vector<std::string> order;
  auto old_values = gather(before, true, order);
  auto new_values = gather(after, false, order);
  auto same = [](const GitSetting* a, const GitSetting* b) { return a->bare == b->bare && a->value == b->value; };

  std::vector<std::vector<std::string>> out;
  for (const auto& key : order) {
    const auto& was = old_values[key];
    const auto& now = new_values[key];
    if (was.size() == now.size() && std::equal(was.begin(), was.end(), now.begin(), same)) continue;
    std::size_t kept = 0;
    if (was.size() <= now.size() && std::equal(was.begin(), was.end(), now.begin(), same)) kept = was.size();
    else if (!was.empty()) out.push_back({"--unset-all", key});
    for (std::size_t i = kept; i < now.size(); ++i)
      if (!now[i]->bare) out.push_back({"--add", key, now[i]->value});
  }
  return out;
}

}  // namespace tessarin::engine::repos
