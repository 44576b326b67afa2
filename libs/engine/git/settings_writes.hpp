// Which settings a git's command writes into the repository's
// configuration, known from its arguments before it runs, and what of a
// frozen copy's settings that lets through once it ended.
//
// What lands in the repository is what the command writes, not whatever
// the copy holds once git ended: a difference between the copy and what
// was judged is git's only where the command writes that key, and, where
// the engine can work out the value git must write (the remote and merge
// ref a new branch follows, the settings a renamed branch takes along),
// only with that value. Anything else is dropped. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "engine/git/git_confinement.hpp"

namespace tessarin::engine::git {

// The settings a command may write.
struct SettingsWrites {
  // A branch the command makes following another (`checkout --track`,
  // `checkout -b`, `switch --track`, `switch -c`, `branch <new> <start>`,
  // `worktree add -b`, and the branch `checkout <name>` or `switch <name>`
  // makes after a remote's of that name): its
  // `branch.<name>.remote`, `.merge` and `.rebase`.
  std::optional<std::string> tracking;
  // What it starts from, as the command names it; empty for the branch
  // `checkout <name>` makes, which follows a remote's `refs/heads/<name>`.
  std::string start;
  // A rename (`branch -m <from> <to>`): `branch.<from>`'s settings moved
  // to `branch.<to>`.
  std::optional<std::string> renamed_from;
  std::optional<std::string> renamed_to;
  // Branches deleted (`branch -d`/`-D`): their `branch.<name>` settings go.
  std::vector<std::string> deleted;
};
TESSARIN_JSON_RECORD(SettingsWrites, "SettingsWrites",
  (tracking, "tracking", optional),
  (start, "start", defaulted),
  (renamed_from, "renamedFrom", optional),
  (renamed_to, "renamedTo", optional),
  (deleted, "deleted", defaulted));

// What `args` (subcommand first) writes; nothing for a command that writes
// no setting (a diff, a status, a plain switch).
SettingsWrites settings_writes(const std::vector<std::string>& args);

// What of a copy's settings reaches the repository.
struct WrittenSettings {
  // The copy's settings, those of the keys dropped as they were judged:
  // what frozen_config_changes compares with `judged`.
  std::vector<GitSetting> after;
  // The keys the copy changed that the command does not write, or not so.
  std::vector<std::string> dropped;
};

// `copy` (the copy's listing once git ended) judged against `judged` (what
// it was made from) and `writes`.
WrittenSettings written_settings(const std::vector<GitSetting>& judged, const std::vector<GitSetting>& copy,
                                 const SettingsWrites& writes);

}  // namespace tessarin::engine::git
