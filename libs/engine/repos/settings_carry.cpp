#include "engine/repos/settings_carry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/repos/git_runner.hpp"

namespace tessarin::engine::repos {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "tessarin_engine::repos";

// Beside the copy, in the engine's own folder (never inside it, where every
// name may be a link into the repository).
std::filesystem::path judged_file(const std::filesystem::path& copy) { return copy.native() + std::string(judged_suffix); }
std::filesystem::path scratch_file(const std::filesystem::path& copy) { return copy.native() + std::string(scratch_suffix); }

// The repository settings of `settings` as `git config --list --show-scope
// -z` prints them, which parse_git_settings reads back as they were.
std::string listed_text(const std::vector<GitSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    if (s.scope != "local" && s.scope != "worktree") continue;
    out += s.scope;
    out += '\0';
    out += s.key;
    if (!s.bare) {
      out += '\n';
      out += s.value;
    }
    out += '\0';
  }
  return out;
}

// The file git locks and replaces for `path`: a symbolic link followed as
// git's lock files follow one (at most five deep, a relative target beside
// the link), so that the link itself stays.
std::filesystem::path replaced_file(std::filesystem::path path) {
  for (int depth = 0; depth < 5; ++depth) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) || ec) break;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
  }
  return path;
}

// Git's lock of a config file: `<file>.lock`, made exclusively, removed
// when dropped unless it was renamed over the file.
class ConfigLock {
public:
  explicit ConfigLock(std::filesystem::path path) : path_(std::move(path)) {}
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock() {
    if (fd_) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }

  // Whether it was taken now; false while another writer holds it.
  Result<bool> try_take() {
    fs::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
      if (errno == EEXIST) return false;
      return fail(Error::last_os().context(fmt::format("cannot create {}", path_.string())));
    }
    fd_ = std::move(fd);
    return true;
  }

  // Writes `text` into the lock and renames it over `target`, with the mode
  // `target` had (one made anew keeps the lock's, the umask's).
  Result<void> commit(const std::filesystem::path& target, std::string_view text, std::optional<mode_t> mode) {
    auto failed = [&](std::string_view step) {
      return fail(Error::last_os().context(fmt::format("cannot {} {}", step, path_.string())));
    };
    if (mode && ::fchmod(fd_.get(), *mode & 07777) != 0) return failed("set the mode of");
    if (auto written = fs::write_all(fd_.get(), text); !written)
      return fail(std::move(written.error()).context(fmt::format("cannot write {}", path_.string())));
    if (::fsync(fd_.get()) != 0) return failed("flush");
    if (::close(fd_.release()) != 0) {
      ::unlink(path_.c_str());
      return failed("close");
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      auto error = Error::last_os().context(fmt::format("cannot rename {} over {}", path_.string(), target.string()));
      ::unlink(path_.c_str());
      return fail(std::move(error));
    }
    return {};
  }

private:
  std::filesystem::path path_;
  fs::UniqueFd fd_;
};

// The real file as it is now, written to the scratch file the changes are
// made in.
struct Current {
  std::optional<mode_t> mode;  // none when the file does not exist yet
};

Result<Current> copy_to_scratch(const std::filesystem::path& target, const std::filesystem::path& scratch) {
  Current current;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) current.mode = st.st_mode;
  else if (errno != ENOENT) return fail(Error::last_os().context(fmt::format("cannot read {}", target.string())));
  auto text = fs::read_file_if_exists(target);
  if (!text) return fail(std::move(text.error()).context(fmt::format("cannot read {}", target.string())));
  if (auto written = fs::write_private_file(scratch, text->value_or(std::string())); !written)
    return fail(std::move(written.error()));
  return current;
}

std::string setting_names(const std::vector<std::vector<std::string>>& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes)
    if (change.size() > 1 && std::find(names.begin(), names.end(), change[1]) == names.end()) names.push_back(change[1]);
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// `changes` (frozen_config_changes) made to `real_config` as one change of
// the file under its lock, edited by `git config --file` in `scratch`.
// `done`, when given, is removed in the same step as the file is replaced:
// what tells a later run that nothing is left to carry.
rt::Awaitable<Result<void>> apply_changes(std::filesystem::path real_config, std::filesystem::path scratch,
                                          std::vector<std::vector<std::string>> changes, env::Environment base,
                                          const rt::Clock& clock, std::optional<std::filesystem::path> done) {
  auto failure = [&](const std::string& why) {
    return Error(fmt::format("cannot carry the settings git wrote ({}) over to {}: {}", setting_names(changes),
                             real_config.string(), why));
  };
  auto find = [real_config] { return replaced_file(real_config); };
  auto found = co_await rt::run_blocking(std::move(find));
  if (!found) co_return fail(failure(found.error().message()));
  const auto target = std::move(*found);
  ConfigLock lock(target.native() + ".lock");
  const auto until = clock.now() + config_lock_wait;
  for (auto pause = rt::Duration(1ms);; pause = std::min<rt::Duration>(pause * 2, 20ms)) {
    auto take = [&lock] { return lock.try_take(); };
    auto taken = co_await rt::run_blocking(std::move(take));
    if (taken && !*taken) {
      if (clock.now() >= until)
        co_return fail(failure(fmt::format("could not lock config file {}: another git held it for {} s",
                                           target.string(),
                                           std::chrono::duration_cast<std::chrono::seconds>(config_lock_wait).count())));
      co_await rt::sleep(clock, pause);
      continue;
    }
    if (!taken) co_return fail(failure(taken.error().message()));
    break;
  }
  auto copy = [target, scratch] { return copy_to_scratch(target, scratch); };
  auto current = co_await rt::run_blocking(std::move(copy));
  struct RemoveScratch {
    std::filesystem::path path;
    ~RemoveScratch() { ::unlink(path.c_str()); }
  } remove_scratch{scratch};
  if (!current) co_return fail(failure(current.error().message()));
  for (const auto& change : changes) {
    auto args = git_args("config", "--file", scratch.string());
    args.insert(args.end(), change.begin(), change.end());
    auto ran = co_await run_git(std::nullopt, std::move(args), query_options(clock, base));
    if (!ran) co_return fail(failure(ran.error().message()));
    // `--unset-all` of a key the file does not hold (it came from an
    // include) exits 5.
    if (ran->success() || (change.front() == "--unset-all" && WIFEXITED(ran->raw_status) &&
                           WEXITSTATUS(ran->raw_status) == 5))
      continue;
    auto said = git_text(ran->err);
    co_return fail(failure(fmt::format("{}: {}", change.size() > 1 ? change[1] : std::string(),
                                       said.empty() ? git_exit_status_text(ran->raw_status) : said)));
  }
  auto commit = [&lock, target, scratch, mode = current->mode, done]() -> Result<void> {
    auto text = fs::read_file(scratch);
    if (!text) return fail(std::move(text.error()));
    auto committed = lock.commit(target, *text, mode);
    if (committed && done) ::unlink(done->c_str());
    return committed;
  };
  auto committed = co_await rt::run_blocking(std::move(commit));
  if (!committed) co_return fail(failure(committed.error().message()));
  co_return Result<void>{};
}

// What git changed in the copy at `copy`, against `judged`: only the keys
// its command writes (`writes`); what else differs is dropped, and logged
// by name (a value may hold a credential).
rt::Awaitable<Result<std::vector<std::vector<std::string>>>> copy_changes(std::filesystem::path copy,
                                                                          const std::vector<GitSetting>& judged,
                                                                          const SettingsWrites& writes,
                                                                          env::Environment base,
                                                                          const rt::Clock& clock) {
  auto args = git_args("config", "--file", (copy / "config").string(), "--list", "--show-scope", "-z");
  auto listed = co_await run_git(std::nullopt, std::move(args), query_options(clock, base));
  if (!listed) co_return fail(std::move(listed.error()));
  if (!listed->success()) co_return fail(git_outcome("config", *listed).error());
  auto written = written_settings(judged, parse_git_settings(listed->out), writes);
  if (!written.dropped.empty()) {
    std::string keys;
    for (const auto& key : written.dropped) keys += (keys.empty() ? "" : ", ") + key;
    LOG_WARN(log_target, "settings in a git's copy of the configuration that its command does not write; dropped",
             {"copy", copy.string()}, {"settings", keys});
  }
  co_return frozen_config_changes(judged, written.after);
}

}  // namespace

Result<std::string> keep_judged_settings(const FrozenCommonDir& frozen, const std::vector<GitSetting>& judged,
                                         const SettingsWrites& writes) {
  if (!frozen.common) return std::string();
  if (frozen.elsewhere)
    return fail(Error(ErrorKind::Io, "cannot note a git that finishes alone: the data folder has no room for its "
                                     "copy of the configuration"));
  if (auto written = fs::write_private_file(judged_file(frozen.dir), listed_text(judged)); !written)
    return fail(std::move(written.error()).context("cannot keep the settings judged for git"));
  return json::write(SettingsCarry{frozen.dir.string(), frozen.common->string(), writes});
}

rt::Awaitable<Result<void>> carry_over_settings(const FrozenCommonDir& frozen, std::vector<GitSetting> judged,
                                                SettingsWrites writes, env::Environment base, const rt::Clock& clock) {
  if (!frozen.common) co_return Result<void>{};
  auto check = [&frozen] { return frozen.config_rewritten(); };
  auto rewritten = co_await rt::run_blocking(std::move(check));
  if (!rewritten || !*rewritten) co_return Result<void>{};
  auto changes = co_await copy_changes(frozen.dir, judged, writes, base, clock);
  if (!changes) co_return fail(std::move(changes.error()).context("cannot read the settings git wrote"));
  if (changes->empty()) co_return Result<void>{};
  co_return co_await apply_changes(*frozen.common / "config", scratch_file(frozen.dir), std::move(*changes),
                                   std::move(base), clock, std::nullopt);
}

rt::Awaitable<void> carry_back_noted(std::string then, env::Environment base, const rt::Clock& clock) {
  auto carry = json::read<SettingsCarry>(std::string_view(then));
  if (!carry) {
    LOG_WARN(log_target, "a git's note names no carry-back that can be read", {"error", carry.error().message()});
    co_return;
  }
  const std::filesystem::path copy(carry->copy);
  const auto judged_at = judged_file(copy);
  enum class Found { gone, ours, other };
  auto judge = [copy, common = std::filesystem::path(carry->common), tmp = base.raw("TMPDIR")] {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(copy, ec))) return Found::gone;
    return is_frozen_copy_of(copy, common, tmp) ? Found::ours : Found::other;
  };
  auto found = co_await rt::run_blocking(std::move(judge));
  // Gone: carried and removed by a run killed before its note went.
  if (found && *found == Found::gone) co_return;
  if (!found || *found != Found::ours) {
    // Nothing of it is touched: not the folder, nor the repository it names.
    LOG_WARN(log_target, "a git's note names a copy of its configuration the engine did not make; left as it is",
             {"copy", carry->copy}, {"repository", carry->common});
    co_return;
  }
  auto read = [judged_at] { return fs::read_file_if_exists(judged_at); };
  auto kept = co_await rt::run_blocking(std::move(read));
  // None left: carried already (by a run killed before the note went).
  if (kept && *kept) {
    const auto judged = parse_git_settings(**kept);
    // Named first: GCC 12 destroys a temporary of a co_await twice.
    const auto writes = carry->writes.value_or(SettingsWrites{});
    auto changes = co_await copy_changes(copy, judged, writes, base, clock);
    Result<void> carried;
    if (!changes) carried = fail(std::move(changes.error()).context("cannot read the settings git wrote"));
    else if (!changes->empty())
      carried = co_await apply_changes(std::filesystem::path(carry->common) / "config", scratch_file(copy),
                                       std::move(*changes), std::move(base), clock, judged_at);
    if (!carried)
      LOG_WARN(log_target, "cannot carry the settings a git wrote over to the repository",
               {"repository", carry->common}, {"error", carried.error().message()});
  } else if (!kept) {
    LOG_WARN(log_target, "cannot read the settings judged for a git", {"path", judged_at.string()},
             {"error", kept.error().message()});
  }
  auto remove = [copy, judged_at] {
    std::error_code ec;
    std::filesystem::remove(judged_at, ec);
    remove_frozen_common_dir(FrozenCommonDir{copy, std::nullopt});
  };
  (void)co_await rt::run_blocking(std::move(remove));
}

}  // namespace tessarin::engine::repos
