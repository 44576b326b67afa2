#include "engine/git/config_carries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <git2.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/git/config_text.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/git_confinement.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/noted_locks.hpp"

namespace tessarin::engine::git {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "tessarin_engine::repos";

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

std::filesystem::path lock_of(const std::filesystem::path& file) { return file.native() + ".lock"; }
// Beside the file, so that it can be linked as the lock; named by the carry.
std::filesystem::path staged_of(const std::filesystem::path& file, std::string_view id) {
  return fmt::format("{}.carry-{}", file.native(), id);
}

std::string setting_names(const ConfigChanges& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes)
    if (change.size() > 1 && std::find(names.begin(), names.end(), change[1]) == names.end()) names.push_back(change[1]);
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

Error carry_failure(const std::filesystem::path& config, const ConfigChanges& changes, std::string_view why) {
  return Error(fmt::format("cannot carry the settings git wrote ({}) over to {}: {}", setting_names(changes),
                           config.string(), why));
}

// The file as it is now: its bytes and mode, none when it does not exist.
struct FileNow {
  std::optional<std::string> bytes;
  std::optional<mode_t> mode;
  friend bool operator==(const FileNow&, const FileNow&) = default;
};

Result<FileNow> read_now(const std::filesystem::path& target) {
  FileNow now;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) now.mode = st.st_mode;
  else if (errno != ENOENT) return fail(Error::last_os().context(fmt::format("cannot read {}", target.string())));
  auto text = fs::read_file_if_exists(target);
  if (!text) return fail(std::move(text.error()).context(fmt::format("cannot read {}", target.string())));
  now.bytes = std::move(*text);
  return now;
}

// What goes into the file, made from what it held.
struct Prepared {
  std::filesystem::path target;
  FileNow from;
  // What of the carried changes `from` does not hold yet, which `text`
  // makes; none left: the settings are there already.
  ConfigChanges changes;
  std::string text;
};

// `changes` made to `scratch` in the process, by libgit2's writer of
// config files (which keeps the rest of the file as git's does): quick
// enough that the real file seldom changes meanwhile, even beside a loop
// of the user's own `git config`. None when a change is not of the two
// forms a carry makes (`--unset-all <key>`, `--add <key> <value>`).
std::optional<Result<void>> edit_in_process(const std::filesystem::path& scratch, const ConfigChanges& changes) {
  for (const auto& change : changes)
    if (!(change.size() == 2 && change[0] == "--unset-all") && !(change.size() == 3 && change[0] == "--add"))
      return std::nullopt;
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  auto said = [] {
    const auto* last = git_error_last();
    return std::string(last && last->message ? last->message : "libgit2 gave no reason");
  };
  git_config* opened = nullptr;
  if (git_config_open_ondisk(&opened, scratch.c_str()) != 0) return fail(fmt::format("cannot read {}: {}", scratch.string(), said()));
  std::unique_ptr<git_config, decltype(&git_config_free)> config(opened, git_config_free);
  for (const auto& change : changes) {
    const bool unset = change[0] == "--unset-all";
    // "$^" matches no value: the value is added beside those there.
    const int rc = unset ? git_config_delete_multivar(config.get(), change[1].c_str(), ".*")
                         : git_config_set_multivar(config.get(), change[1].c_str(), "$^", change[2].c_str());
    // An `--unset-all` of a key the file does not hold (it came from an
    // include) leaves it as it is.
    if (rc == 0 || (unset && rc == GIT_ENOTFOUND)) continue;
    return fail(fmt::format("{}: {}", change[1], said()));
  }
  return Result<void>{};
}

// `key` as git lists it: section and name in lower case, a subsection as
// written.
std::string listed_key(std::string_view key) {
  const auto split = split_setting_key(key);
  auto out = text::ascii_lower(split.section);
  if (split.has_subsection) {
    out += '.';
    out += split.subsection;
  }
  if (!split.name.empty() || split.has_subsection) {
    out += '.';
    out += text::ascii_lower(split.name);
  }
  return out;
}

// What of `changes` a file whose own settings are `held` does not hold yet.
// Each key's changes, as a carry makes them (an `--unset-all`, the values
// added after it), are done once the file holds what they make: after an
// unset, exactly the values added; without one, the values added at the end
// of the key's. So a carry made again (a start cannot tell whether a killed
// run's carry landed once the user's git rewrote the file since) changes
// nothing more: made twice it gives what it gives once. None for a change
// of another form than those two.
std::optional<ConfigChanges> pending_changes(const std::vector<GitSetting>& held, const ConfigChanges& changes) {
  struct KeyChanges {
    std::string listed;
    std::string written;  // the key as the change names it
    bool replaced = false;
    std::vector<std::string> values;
  };
  std::vector<KeyChanges> keys;
  for (const auto& change : changes) {
    const bool unset = change.size() == 2 && change[0] == "--unset-all";
    if (!unset && !(change.size() == 3 && change[0] == "--add")) return std::nullopt;
    auto listed = listed_key(change[1]);
    auto it = std::find_if(keys.begin(), keys.end(), [&](const KeyChanges& k) { return k.listed == listed; });
    if (it == keys.end()) it = keys.insert(keys.end(), KeyChanges{std::move(listed), change[1], false, {}});
    if (unset) {
      it->replaced = true;
      it->values.clear();
    } else {
      it->values.push_back(change[2]);
    }
  }
  ConfigChanges out;
  for (const auto& k : keys) {
    std::vector<const GitSetting*> now;
    for (const auto& s : held)
      if (s.key == k.listed) now.push_back(&s);
    const auto ends_with_values = [&] {
      if (now.size() < k.values.size()) return false;
      return std::equal(now.end() - static_cast<std::ptrdiff_t>(k.values.size()), now.end(), k.values.begin(),
                        [](const GitSetting* s, const std::string& v) { return !s->bare && s->value == v; });
    };
    if (ends_with_values() && (!k.replaced || now.size() == k.values.size())) continue;
    if (k.replaced) out.push_back({"--unset-all", k.written});
    for (const auto& v : k.values) out.push_back({"--add", k.written, v});
  }
  return out;
}

// What of `changes` the file as it is now does not hold yet
// (pending_changes); all of them when its text cannot be read as settings
// (the check before the rename then refuses it, naming why).
ConfigChanges still_to_make(const FileNow& now, const ConfigChanges& changes) {
  auto held = config_text_settings(now.bytes.value_or(std::string()));
  if (!held) return changes;
  auto pending = pending_changes(*held, changes);
  return pending ? std::move(*pending) : changes;
}

// Whether `now` is `from` with exactly `changes` made: the keys unset gone,
// each value added after those its key kept, in order, and every other
// setting as it was, where it was. Scopes aside (a listed text has none).
// None for a change of another form than the two a carry makes.
std::optional<bool> made_exactly(std::vector<GitSetting> from, std::vector<GitSetting> now,
                                 const ConfigChanges& changes) {
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& change : changes) {
    if (change.size() == 2 && change[0] == "--unset-all") {
      const auto key = listed_key(change[1]);
      std::erase_if(from, [&](const GitSetting& s) { return s.key == key; });
      std::erase_if(added, [&](const auto& a) { return a.first == key; });
    } else if (change.size() == 3 && change[0] == "--add") {
      added.emplace_back(listed_key(change[1]), change[2]);
    } else {
      return std::nullopt;
    }
  }
  for (auto a = added.rbegin(); a != added.rend(); ++a) {
    auto last = std::find_if(now.rbegin(), now.rend(), [&](const GitSetting& s) { return s.key == a->first; });
    if (last == now.rend() || last->bare || last->value != a->second) return false;
    now.erase(std::next(last).base());
  }
  return std::equal(from.begin(), from.end(), now.begin(), now.end(), [](const GitSetting& a, const GitSetting& b) {
    return a.key == b.key && a.bare == b.bare && a.value == b.value;
  });
}

// Refuses a prepared text that reads as anything but the file's settings
// with exactly `changes` made: the scratch it was made in may lie where
// others can write, and what they added there would land in the
// repository. Blocking, quick.
Result<void> check_prepared(const Prepared& p) {
  const auto& changes = p.changes;
  auto from = config_text_settings(p.from.bytes.value_or(std::string()));
  if (!from) return fail(std::move(from.error()).context("cannot read the config file's settings"));
  auto now = config_text_settings(p.text);
  if (!now) return fail(std::move(now.error()).context("cannot read the settings prepared for it"));
  const auto made = made_exactly(std::move(*from), std::move(*now), changes);
  if (!made) return fail(Error("the changes are not of a form whose result can be checked"));
  if (!*made) return fail(Error("the text prepared for it holds other settings than those carried; it was changed meanwhile"));
  return {};
}

std::mutex scratch_hook_mu;
std::function<void(const std::filesystem::path&)>& scratch_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

void scratch_written(const std::filesystem::path& scratch) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(scratch_hook_mu);
    hook = scratch_hook();
  }
  if (hook) hook(scratch);
}

// `from`'s bytes with `changes` made in `scratch` in the process; none when
// a change is not of a form made there. Blocking, quick.
std::optional<Result<std::string>> edited_text(const std::filesystem::path& scratch, const ConfigChanges& changes,
                                               const FileNow& from) {
  if (auto written = fs::write_private_file(scratch, from.bytes.value_or(std::string())); !written)
    return fail(std::move(written.error()));
  scratch_written(scratch);
  auto edited = edit_in_process(scratch, changes);
  if (!edited) return std::nullopt;
  if (!*edited) return fail(std::move(edited->error()));
  auto text = fs::read_file(scratch);
  if (!text) return fail(std::move(text.error()));
  return std::move(*text);
}

// The file's bytes with `changes` made in `scratch`, in the process or by
// `git config --file`; no lock is held. The scratch may lie where others
// can write: the text is checked (check_prepared) before it lands.
rt::Awaitable<Result<Prepared>> prepare(std::filesystem::path config, std::filesystem::path scratch,
                                        const ConfigChanges& changes, const env::Environment& base,
                                        const rt::Clock& clock) {
  struct Read {
    Prepared prepared;
    bool edited = false;
  };
  auto read = [config, scratch, changes]() -> Result<Read> {
    Read r{Prepared{replaced_file(config), {}, {}, {}}, false};
    auto now = read_now(r.prepared.target);
    if (!now) return fail(std::move(now.error()));
    r.prepared.from = std::move(*now);
    r.prepared.changes = still_to_make(r.prepared.from, changes);
    // Nothing left to make: nothing is written.
    if (r.prepared.changes.empty()) {
      r.edited = true;
      return r;
    }
    auto text = edited_text(scratch, r.prepared.changes, r.prepared.from);
    if (!text) return r;
    if (!*text) return fail(std::move(text->error()));
    r.prepared.text = std::move(**text);
    r.edited = true;
    return r;
  };
  auto read_now_text = co_await rt::run_blocking(std::move(read));
  struct RemoveScratch {
    std::filesystem::path path;
    ~RemoveScratch() { ::unlink(path.c_str()); }
  } remove_scratch{scratch};
  if (!read_now_text) co_return fail(std::move(read_now_text.error()));
  if (read_now_text->edited) co_return std::move(read_now_text->prepared);
  auto prepared = std::move(read_now_text->prepared);
  for (const auto& change : prepared.changes) {
    auto args = git_args("config", "--file", scratch.string());
    args.insert(args.end(), change.begin(), change.end());
    auto ran = co_await run_git(std::nullopt, std::move(args), query_options(clock, base));
    if (!ran) co_return fail(std::move(ran.error()));
    // `--unset-all` of a key the file does not hold (it came from an
    // include) exits 5.
    if (ran->success() || (change.front() == "--unset-all" && WIFEXITED(ran->raw_status) &&
                           WEXITSTATUS(ran->raw_status) == 5))
      continue;
    auto said = git_text(ran->err);
    co_return fail(fmt::format("{}: {}", change.size() > 1 ? change[1] : std::string(),
                               said.empty() ? git_exit_status_text(ran->raw_status) : said));
  }
  auto read_back = [scratch] { return fs::read_file(scratch); };
  auto text = co_await rt::run_blocking(std::move(read_back));
  if (!text) co_return fail(std::move(text.error()));
  prepared.text = std::move(*text);
  co_return prepared;
}

// `locked`: held by this try, the file still what its text was made from;
// never the outcome of a whole try.
enum class Tried { landed, held, changed, locked };

// What a carry with a note does beside its write: `staged` notes the staged
// file by its name before it is made, given none, and with its inode
// before it is linked as the lock (a start knows the lock, and the file
// once renamed, by it), and by its name alone again before a try that did
// not land lets go of it (its freed inode may name another's file next);
// `landed` removes the note once it is all done.
struct WriteSteps {
  std::function<Result<void>(const struct stat*)> staged;
  std::function<void()> landed;
};

// The text made again from the file as it is now, once the lock is held,
// with what of the changes that does not hold yet; none when it can only
// be made by git (not in the process).
struct Remade {
  ConfigChanges changes;
  std::string text;
};
using PrepareAgain = std::function<std::optional<Result<Remade>>(const FileNow&)>;

// A try's write: the prepared text staged beside the file, linked as its
// lock, and renamed over the file if it still holds what the text was made
// from, or once the text is made again under the lock from what it holds
// then (in the process, as git makes its text under its lock). What has not
// landed is let go (the lock, the staged file and its note) when the try
// fails, or goes meanwhile. Blocking steps.
class LockedWrite {
public:
  LockedWrite(Prepared p, std::filesystem::path staged, WriteSteps steps, PrepareAgain again)
      : p_(std::move(p)), staged_(std::move(staged)), lock_(lock_of(p_.target)), steps_(std::move(steps)),
        again_(std::move(again)) {}
  ~LockedWrite() { let_go(); }
  LockedWrite(const LockedWrite&) = delete;
  LockedWrite& operator=(const LockedWrite&) = delete;

  const Prepared& prepared() const { return p_; }

  // Stages the text and takes the lock: `locked` once held with the file
  // unchanged; `held` or `changed` with nothing kept.
  Result<Tried> take() {
    auto failed = [&](std::string what) {
      auto error = Error::last_os().context(std::move(what));
      let_go();
      return fail(std::move(error));
    };
    ::unlink(staged_.c_str());
    // Its name noted before it is made, so that no kill leaves a staged file
    // a start does not know of (its inode is noted once it is written).
    if (steps_.staged) {
      if (auto written = steps_.staged(nullptr); !written) return fail(std::move(written.error()));
      noted_ = true;
    }
    fs::UniqueFd fd(::open(staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail(Error::last_os().context(fmt::format("cannot create {}", staged_.string())));
    made_ = true;
    staged_made(staged_);
    // The mode the file had (one made anew keeps the umask's).
    if (p_.from.mode && ::fchmod(fd.get(), *p_.from.mode & 07777) != 0)
      return failed(fmt::format("cannot set the mode of {}", staged_.string()));
    if (auto written = fs::write_all(fd.get(), p_.text); !written) {
      let_go();
      return fail(std::move(written.error()).context(fmt::format("cannot write {}", staged_.string())));
    }
    if (::fsync(fd.get()) != 0) return failed(fmt::format("cannot flush {}", staged_.string()));
    // Kept open: the text is written again through it if the file changed
    // before the lock was taken.
    fd_ = std::move(fd);
    if (steps_.staged) {
      struct stat st {};
      if (::lstat(staged_.c_str(), &st) != 0) return failed(fmt::format("cannot read {}", staged_.string()));
      if (auto written = steps_.staged(&st); !written) {
        let_go();
        return fail(std::move(written.error()));
      }
      noted_ = true;
    }
    // Made exclusively, as git makes its lock.
    if (::link(staged_.c_str(), lock_.c_str()) != 0) {
      if (errno == EEXIST) {
        let_go();
        return Tried::held;
      }
      return failed(fmt::format("cannot create {}", lock_.string()));
    }
    locked_ = true;
    auto now = read_now(p_.target);
    if (!now) {
      let_go();
      return fail(std::move(now.error()));
    }
    if (*now == p_.from) return Tried::locked;
    // Changed before the lock was taken (a loop of `git config` beside it
    // changes it again each time the lock is free): made again from what
    // it holds now, under the lock, as git makes its text.
    auto remade = again_ ? again_(*now) : std::nullopt;
    if (!remade) {
      let_go();
      return Tried::changed;
    }
    if (!*remade) {
      let_go();
      return fail(std::move(remade->error()));
    }
    if ((*remade)->changes.empty()) {
      // What it holds now holds the settings already.
      let_go();
      if (steps_.landed) steps_.landed();
      return Tried::landed;
    }
    if (auto rewritten = rewrite(*now, (*remade)->text); !rewritten) {
      let_go();
      return fail(std::move(rewritten.error()));
    }
    p_.from = std::move(*now);
    p_.changes = std::move((*remade)->changes);
    p_.text = std::move((*remade)->text);
    return Tried::locked;
  }

  // The lock, taken, renamed over the file.
  Result<Tried> land() {
    if (::close(fd_.release()) != 0) {
      auto error = Error::last_os().context(fmt::format("cannot close {}", staged_.string()));
      let_go();
      return fail(std::move(error));
    }
    if (::rename(lock_.c_str(), p_.target.c_str()) != 0) {
      auto error = Error::last_os().context(fmt::format("cannot rename {} over {}", lock_.string(), p_.target.string()));
      let_go();
      return fail(std::move(error));
    }
    locked_ = false;
    made_ = false;
    ::unlink(staged_.c_str());
    if (steps_.landed) steps_.landed();
    return Tried::landed;
  }

  void let_go() {
    if (locked_) ::unlink(lock_.c_str());
    if (made_) {
      if (noted_) (void)steps_.staged(nullptr);
      ::unlink(staged_.c_str());
    }
    locked_ = made_ = noted_ = false;
    fd_.reset();
  }

private:
  // The staged file (the lock) holding `text` instead, with the mode `now`
  // has.
  Result<void> rewrite(const FileNow& now, const std::string& text) {
    const auto what = [&](std::string_view doing) { return fmt::format("cannot {} {}", doing, staged_.string()); };
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
      return fail(Error::last_os().context(what("rewrite")));
    if (now.mode && ::fchmod(fd_.get(), *now.mode & 07777) != 0) return fail(Error::last_os().context(what("set the mode of")));
    if (auto written = fs::write_all(fd_.get(), text); !written) return fail(std::move(written.error()).context(what("write")));
    if (::fsync(fd_.get()) != 0) return fail(Error::last_os().context(what("flush")));
    return {};
  }

  Prepared p_;
  std::filesystem::path staged_;
  std::filesystem::path lock_;
  WriteSteps steps_;
  PrepareAgain again_;
  fs::UniqueFd fd_;
  bool made_ = false;
  bool noted_ = false;
  bool locked_ = false;
};

// A note and its file, brought to name the lock and staged file a try takes
// before it takes them.
struct Noting {
  ConfigCarryNote* note;
  std::filesystem::path file;
};

// One try: prepared from the file as it is now, then written under its lock.
rt::Awaitable<Result<Tried>> try_carry(std::filesystem::path config, const ConfigChanges& changes,
                                       std::filesystem::path scratch, std::string id, std::optional<Noting> noting,
                                       const env::Environment& base, const rt::Clock& clock) {
  auto prepared = co_await prepare(std::move(config), scratch, changes, base, clock);
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto staged = staged_of(prepared->target, id);
  // Nothing left to make: landed already (a run killed after its rename,
  // or another carry of the same settings).
  if (prepared->changes.empty()) co_return Tried::landed;
  PrepareAgain again = [scratch, &changes](const FileNow& now) -> std::optional<Result<Remade>> {
    Remade remade{still_to_make(now, changes), {}};
    if (remade.changes.empty()) return Result<Remade>(std::move(remade));
    auto text = edited_text(scratch, remade.changes, now);
    ::unlink(scratch.c_str());
    if (!text) return std::nullopt;
    if (!*text) return fail(std::move(text->error()));
    remade.text = std::move(**text);
    return Result<Remade>(std::move(remade));
  };
  WriteSteps steps;
  if (noting) {
    steps.staged = [noting, lock = lock_of(prepared->target), staged](const struct stat* st) -> Result<void> {
      auto& note = *noting->note;
      note.lock = lock.native();
      note.staged = staged.native();
      note.staged_dev = st ? static_cast<std::uint64_t>(st->st_dev) : 0;
      note.staged_ino = st ? static_cast<std::uint64_t>(st->st_ino) : 0;
      if (auto written = fs::write_private_file(noting->file, json::write(note)); !written)
        return fail(std::move(written.error()).context("cannot note the lock it takes"));
      return {};
    };
    steps.landed = [file = noting->file] { ::unlink(file.c_str()); };
  }
  // Checked under the lock, as git reads the file under its lock before it
  // writes: checked before, even in the process, the file's read and its
  // lock lie so far apart that a loop of `git config` changes it in between.
  auto write = std::make_shared<LockedWrite>(std::move(*prepared), std::move(staged), std::move(steps), std::move(again));
  auto take = [write]() -> Result<Tried> {
    auto taken = write->take();
    if (!taken || *taken != Tried::locked) return taken;
    if (auto checked = check_prepared(write->prepared()); !checked) {
      write->let_go();
      return fail(std::move(checked.error()));
    }
    return write->land();
  };
  co_return co_await rt::run_blocking(std::move(take));
}

std::atomic<std::uint64_t> in_call_ids{0};

rt::Awaitable<Result<void>> carry_in_call(std::filesystem::path config, std::filesystem::path scratch,
                                          ConfigChanges changes, env::Environment base, const rt::Clock& clock,
                                          std::optional<std::filesystem::path> done) {
  const auto id = fmt::format("{}-{}", ::getpid(), in_call_ids.fetch_add(1));
  const auto until = clock.now() + config_lock_wait;
  // Named: GCC 12 destroys a temporary of an awaited call twice.
  const std::optional<Noting> unnoted;
  for (auto pause = rt::Duration(1ms);;) {
    auto tried = co_await try_carry(config, changes, scratch, id, unnoted, base, clock);
    if (!tried) co_return fail(carry_failure(config, changes, tried.error().message()));
    if (*tried == Tried::landed) {
      if (done) ::unlink(done->c_str());
      co_return Result<void>{};
    }
    if (*tried == Tried::changed) continue;
    if (clock.now() >= until)
      co_return fail(carry_failure(config, changes,
                                   fmt::format("could not lock config file {}: another git held it for {} s",
                                               config.string(),
                                               std::chrono::duration_cast<std::chrono::seconds>(config_lock_wait).count())));
    co_await rt::sleep(clock, pause);
    pause = std::min<rt::Duration>(pause * 2, 20ms);
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Only a reference: the repository context owns the carrier, and a static
// owner would outlive the runtime its executor belongs to.
std::mutex carries_mu;
std::weak_ptr<ConfigCarries>& current_carries() {
  static std::weak_ptr<ConfigCarries> carries;
  return carries;
}

}  // namespace

LeftCarry free_left_carry(const ConfigCarryNote& note) {
  const std::filesystem::path lock(note.lock);
  const std::filesystem::path staged(note.staged);
  // Only names a carry gives.
  if (!staged_beside(lock, staged)) return LeftCarry::pending;
  // The engine's file: the staged one while it stands (its note may name
  // the one of an earlier try), else the one noted, now the config or gone.
  auto ours = standing_file(staged);
  const bool standing = ours.has_value();
  if (!standing) {
    if (note.staged_ino == 0) return LeftCarry::pending;
    ours = FileId{note.staged_dev, note.staged_ino};
  }
  free_link_of(lock, *ours);
  const auto landed = standing_file(lock.parent_path() / lock.stem()) == ours;
  if (standing) ::unlink(staged.c_str());
  return landed ? LeftCarry::landed : LeftCarry::pending;
}

ConfigCarries::ConfigCarries(std::filesystem::path folder, env::Environment env, const rt::Clock& clock)
    : folder_(std::move(folder)), env_(std::move(env)), clock_(clock) {}

ConfigCarries::~ConfigCarries() { tasks_.abort_all(); }

std::filesystem::path ConfigCarries::note_path(const std::string& id) const { return folder_ / (id + ".json"); }

void ConfigCarries::resume(const rt::Executor& ex) {
  if (resumed_.exchange(true)) return;
  ex_ = ex;
  // What a kill cut in the middle of a note's or a scratch's write.
  fs::remove_left_temporaries(folder_);
  const auto pid = static_cast<std::int64_t>(::getpid());
  const auto ticks = own_start_ticks();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto loaded = fs::load_state_file<ConfigCarryNote>(it->path());
    if (loaded.set_aside)
      LOG_WARN(log_target, "an unreadable note of settings to carry was set aside", {"file", it->path().native()},
               {"error", loaded.set_aside->reason.message()});
    if (!loaded.found) continue;
    auto note = std::move(loaded.value);
    // A live engine's carry is its own.
    if (noted_by_live_process(note.pid, note.start_ticks)) continue;
    const auto id = it->path().stem().native();
    // The note holds the settings: what held them before is not read again.
    if (note.done && note.done->ends_with(judged_suffix)) remove_quietly(*note.done);
    // With the lock libgit2's writer left beside it when the run was killed
    // in an edit, which would refuse every edit of this carry again.
    remove_quietly(folder_ / (id + ".scratch"));
    remove_quietly(lock_of(folder_ / (id + ".scratch")));
    if (free_left_carry(note) == LeftCarry::landed) {
      remove_quietly(it->path());
      continue;
    }
    LOG_INFO(log_target, "settings an earlier run noted are carried now", {"settings", setting_names(note.changes)},
             {"config", note.config});
    note.pid = pid;
    note.start_ticks = ticks;
    note.lock.clear();
    note.staged.clear();
    note.staged_dev = 0;
    note.staged_ino = 0;
    note.done.reset();
    if (auto written = fs::write_private_file(it->path(), json::write(note)); !written)
      LOG_WARN(log_target, "the note of settings to carry was not rewritten", {"file", it->path().native()},
               {"error", written.error().message()});
    (void)tasks_.spawn(ex, land_later(id, std::move(note)));
  }
}

rt::Awaitable<Result<void>> ConfigCarries::carry(std::filesystem::path config, ConfigChanges changes,
                                                 std::optional<std::filesystem::path> done,
                                                 std::filesystem::path unnoted_scratch) {
  const auto ticks = own_start_ticks();
  const auto id = fmt::format("{}-{}-{}", ::getpid(), ticks, next_id_.fetch_add(1));
  const auto scratch = folder_ / (id + ".scratch");
  ConfigCarryNote note{.config = config.string(),
                       .changes = changes,
                       .pid = ::getpid(),
                       .start_ticks = ticks,
                       .lock = {},
                       .staged = {},
                       .done = done ? std::optional(done->string()) : std::nullopt};
  const auto file = note_path(id);
  auto write = [folder = folder_, file, note, done]() -> Result<void> {
    if (auto made = fs::create_private_folders(folder); !made) return made;
    if (auto written = fs::write_private_file(file, json::write(note)); !written) return written;
    if (done) ::unlink(done->c_str());
    return {};
  };
  auto noted = co_await rt::run_blocking(std::move(write));
  if (!noted) {
    // Still carried, as a tool carries them.
    LOG_WARN(log_target, "the settings git wrote could not be noted; they are carried in the call",
             {"settings", setting_names(changes)}, {"error", noted.error().message()});
    co_return co_await carry_in_call(std::move(config), std::move(unnoted_scratch), std::move(changes), env_, clock_,
                                     std::move(done));
  }
  auto forget = [file] { remove_quietly(file); };
  const auto until = clock_.now() + config_lock_grace;
  const std::optional<Noting> noting(Noting{&note, file});
  for (auto pause = rt::Duration(1ms); !stopped_;) {
    auto tried = co_await try_carry(config, changes, scratch, id, noting, env_, clock_);
    if (!tried || *tried == Tried::landed) {
      (void)co_await rt::run_blocking(std::move(forget));
      if (!tried) co_return fail(carry_failure(config, changes, tried.error().message()));
      co_return Result<void>{};
    }
    if (*tried == Tried::changed) continue;
    if (clock_.now() >= until) break;
    co_await rt::sleep(clock_, pause);
    pause = std::min<rt::Duration>(pause * 2, 20ms);
  }
  LOG_WARN(log_target,
           "the settings git wrote are waiting for the repository's config lock, which another program holds; they "
           "land once it goes",
           {"settings", setting_names(changes)}, {"lock", lock_of(replaced_file(config)).string()});
  // A stopping carrier leaves them to the next start, by their note.
  if (!stopped_ && ex_) (void)tasks_.spawn(*ex_, land_later(id, std::move(note)));
  co_return Result<void>{};
}

rt::Awaitable<void> ConfigCarries::land_later(std::string id, ConfigCarryNote note) {
  const auto file = note_path(id);
  const std::filesystem::path config(note.config);
  const auto scratch = folder_ / (id + ".scratch");
  const std::optional<Noting> noting(Noting{&note, file});
  for (auto pause = rt::Duration(10ms);; pause = std::min<rt::Duration>(pause * 2, 250ms)) {
    auto tried = co_await try_carry(config, note.changes, scratch, id, noting, env_, clock_);
    if (tried && *tried == Tried::changed) continue;
    if (tried && *tried == Tried::held) {
      co_await rt::sleep(clock_, pause);
      continue;
    }
    if (tried)
      LOG_INFO(log_target, "the settings git wrote have landed, the config lock gone",
               {"settings", setting_names(note.changes)}, {"config", note.config});
    else
      LOG_WARN(log_target, "cannot carry the settings a git wrote over to the repository", {"config", note.config},
               {"error", carry_failure(config, note.changes, tried.error().message()).message()});
    auto forget = [file] { remove_quietly(file); };
    (void)co_await rt::run_blocking(std::move(forget));
    co_return;
  }
}

rt::Awaitable<void> ConfigCarries::stop() {
  stopped_ = true;
  tasks_.abort_all();
  co_await tasks_.wait();
}

void set_scratch_written_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(scratch_hook_mu);
  scratch_hook() = std::move(hook);
}

void set_config_carries(std::shared_ptr<ConfigCarries> carries) {
  std::lock_guard lock(carries_mu);
  current_carries() = std::move(carries);
}

rt::Awaitable<Result<void>> carry_config_changes(std::filesystem::path real_config, std::filesystem::path scratch,
                                                 ConfigChanges changes, env::Environment base, const rt::Clock& clock,
                                                 std::optional<std::filesystem::path> done) {
  std::shared_ptr<ConfigCarries> carries;
  {
    std::lock_guard lock(carries_mu);
    carries = current_carries().lock();
  }
  if (carries)
    co_return co_await carries->carry(std::move(real_config), std::move(changes), std::move(done), std::move(scratch));
  co_return co_await carry_in_call(std::move(real_config), std::move(scratch), std::move(changes), std::move(base),
                                   clock, std::move(done));
}

}  // namespace tessarin::engine::git
