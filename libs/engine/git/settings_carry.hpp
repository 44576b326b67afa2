// The settings a confined git wrote into its frozen copy (a new branch's
// tracking, a renamed branch's), carried back to the repository's own
// configuration.
//
// One git's settings reach the real `config` as one change of the file,
// written as git writes it, under git's own lock held only for the write
// (config_carries.hpp): the user's own edits kept, the file's mode kept, a
// symbolic link followed as git follows it. Nothing of it lands when any
// step fails; the failure names the settings. In the engine a lock another
// program holds is waited for in the background, the settings noted so that
// they land in this run or after a restart.
//
// A git that finishes alone may end when no call waits for it, or when no
// engine runs: the copy's carry-back is then its `then` (alone_children):
// beside the copy, what was judged for it is kept (`<copy>.judged`), so
// that only what git itself changed is carried, never the judged listing
// again over the user's later edits; the carry-back runs when git ends, in
// this run or at the next start, before the copies are swept.
//
// Coroutines on any executor; blocking steps go to the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/config_carries.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/git_confinement.hpp"
#include "engine/git/settings_writes.hpp"

namespace tessarin::engine::git {

// What a noted git's carry-back needs: its copy, the real common folder and
// the settings its command writes (none in a note of an older engine).
struct SettingsCarry {
  std::string copy;
  std::string common;
  std::optional<SettingsWrites> writes;
};
TESSARIN_JSON_RECORD(SettingsCarry, "SettingsCarry",
  (copy, "copy", required),
  (common, "common", required),
  (writes, "writes", optional));

// Writes `<copy>.judged`, the repository settings of `judged` (what the copy
// was made from), beside the copy in the data folder, and gives the note's
// text for the carry-back of a git whose command writes `writes`. Blocking.
Result<std::string> keep_judged_settings(const FrozenCommonDir& frozen, const std::vector<GitSetting>& judged,
                                         const SettingsWrites& writes);

// Carries what git changed in `frozen`'s copy against `judged` over to the
// real configuration: only the keys of `writes` (settings_writes.hpp);
// every other change is dropped and logged. Fails naming the settings it
// could not carry.
rt::Awaitable<Result<void>> carry_over_settings(const FrozenCommonDir& frozen, std::vector<GitSetting> judged,
                                                SettingsWrites writes, env::Environment base, const rt::Clock& clock);

// The carry-back of a noted git once it ended (`then` from
// keep_judged_settings): its copy's changes carried over, then the copy and
// what was kept beside it removed. A failure is logged with the settings.
// Only a copy the engine made for the repository named is acted on
// (is_frozen_copy_of): a note naming anything else leaves it all as it is.
rt::Awaitable<void> carry_back_noted(std::string then, env::Environment base, const rt::Clock& clock);

}  // namespace tessarin::engine::git
