// The settings a git wrote, carried into a repository's config file as git
// itself writes that file, its lock held no longer than git holds it.
//
// What goes into the file is prepared first, without the lock: the file's
// bytes as they are now (the user's own edits kept) get the changes on a
// private scratch copy of them, in the process by libgit2's writer of
// config files (which keeps the rest of the file as git's does). Only then
// is the lock taken, as git takes it: `<file>.lock` made exclusively, as a
// hard link of a staged file beside the config that already holds the
// prepared text with the file's mode (so the lock is known as the engine's
// by its inode). Under the lock the file is read again: still the bytes it
// was prepared from, and the text reads (by libgit2) as exactly that file's
// settings with the changes made (the scratch may lie where others can
// write, and anything they put there is refused), the lock is renamed over
// it; changed, the lock goes and the text is prepared again. A symbolic
// link is followed as git's lock files follow one, so the link stays.
// Nothing lands half. A carry makes only what the file does not hold yet
// (each key's values as its changes leave them), so carried again it
// changes nothing: what a start cannot tell by the staged file's inode
// (landed before the kill, then the file rewritten by the user's git) it
// judges by what the file holds.
//
// In the engine every carry is noted in the data folder (`config-carries/
// <id>.json`: the config, the changes, the lock and staged file it takes,
// the engine's pid and start ticks) before its lock is taken, and the note
// goes once the settings landed. The next start frees what a note of a dead
// engine names (the lock only while it is still that staged file's link,
// the staged file) and carries its settings again; the note of a live
// process is left as it is. A lock that someone else holds is waited for in
// the background, by tasks of the carrier's own that its stop ends (their
// notes stay for the next start); the call answers, and the log says the
// settings wait.
//
// Coroutines on any executor; blocking steps go to the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"

namespace tessarin::engine::git {

// How long a carry waits in its call for another git's lock where no
// carrier runs (tools and tests that run git directly).
inline constexpr rt::Duration config_lock_wait = std::chrono::seconds(10);
// How long the engine's carry tries in its call before it waits in the
// background: enough for another git's write of the file.
inline constexpr rt::Duration config_lock_grace = std::chrono::milliseconds(200);

// The changes in the argument form of `git config --file <file>`
// (`--unset-all <key>`, `--add <key> <value>`), applied in order.
using ConfigChanges = std::vector<std::vector<std::string>>;

struct ConfigCarryNote {
  std::string config;  // the config file as the repository names it
  ConfigChanges changes;
  std::int64_t pid = 0;  // the engine that carries them
  std::uint64_t start_ticks = 0;
  // The lock it takes and the staged file linked as that lock; empty until
  // the first try.
  std::string lock;
  std::string staged;
  // The staged file's device and inode, noted before it is linked: the
  // lock while it is that file's link, the config once renamed.
  std::uint64_t staged_dev = 0;
  std::uint64_t staged_ino = 0;
  // What held these settings before the note (removed once it is written).
  std::optional<std::string> done;
  friend bool operator==(const ConfigCarryNote&, const ConfigCarryNote&) = default;
};
TESSARIN_JSON_RECORD(ConfigCarryNote, "ConfigCarryNote",
  (config, "config", required),
  (changes, "changes", required),
  (pid, "pid", required),
  (start_ticks, "startTicks", required),
  (lock, "lock", required),
  (staged, "staged", required),
  (staged_dev, "stagedDev", required),
  (staged_ino, "stagedIno", required),
  (done, "done", default_absent));

// What a note of a dead engine left: the settings still to carry, or
// landed already (the config is the staged file it renamed; the note goes
// only after the staged file's name). Pending ones that the file holds
// already (it was rewritten since they landed) change nothing when carried.
enum class LeftCarry { pending, landed };

// Frees what the dead engine of `note` took in the repository: its lock
// while that is still the staged file's link (a lock anyone else made
// stays), and the staged file. Blocking.
LeftCarry free_left_carry(const ConfigCarryNote& note);

class ConfigCarries {
public:
  ConfigCarries(std::filesystem::path folder, env::Environment env, const rt::Clock& clock);
  ~ConfigCarries();
  ConfigCarries(const ConfigCarries&) = delete;
  ConfigCarries& operator=(const ConfigCarries&) = delete;

  // Reads the notes earlier runs left: what a dead engine's note took is
  // freed now (blocking), and its settings are carried on `ex`, where the
  // carries that wait run from now on. Once; later calls do nothing.
  void resume(const rt::Executor& ex);

  // Carries `changes` into `config`: noted, then written at once when the
  // lock is free (or frees within config_lock_grace), else left waiting in
  // the background. Fails naming the settings when they cannot land (git
  // refuses a change, the file cannot be read or written). Where no note
  // can be written (the data folder's disk full) they are carried in the
  // call, prepared in `scratch`.
  rt::Awaitable<Result<void>> carry(std::filesystem::path config, ConfigChanges changes,
                                    std::optional<std::filesystem::path> done, std::filesystem::path scratch);

  // Ends the waits; their notes stay for the next start.
  rt::Awaitable<void> stop();

private:
  rt::Awaitable<void> land_later(std::string id, ConfigCarryNote note);
  std::filesystem::path note_path(const std::string& id) const;

  std::filesystem::path folder_;
  env::Environment env_;
  const rt::Clock& clock_;
  std::optional<rt::Executor> ex_;
  std::atomic<bool> resumed_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> next_id_{0};
  rt::TaskTracker tasks_;
};

// The carrier the engine's gits carry their settings through: set by the
// repositories service while it runs; none for tools and tests.
void set_config_carries(std::shared_ptr<ConfigCarries> carries);

// Called with the scratch file once the config's bytes are written there,
// before they are edited; none unless set. For tests that change the
// scratch meanwhile, as anyone who can write its folder could.
void set_scratch_written_hook(std::function<void(const std::filesystem::path&)> hook);

// Carries `changes` into `real_config`: through the carrier when one is
// set; otherwise in the call, waiting up to config_lock_wait for a lock
// another holds, the text prepared in `scratch`. `done`, when given, is
// removed once the carrier noted the settings, or here once they landed.
rt::Awaitable<Result<void>> carry_config_changes(std::filesystem::path real_config, std::filesystem::path scratch,
                                                 ConfigChanges changes, env::Environment base, const rt::Clock& clock,
                                                 std::optional<std::filesystem::path> done);

}  // namespace tessarin::engine::git
