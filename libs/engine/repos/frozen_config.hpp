// The repository configuration a confined git reads: a frozen copy of the
// one the runner judged. Agents can replace a checkout's .git/config (or a
// worktree's config.worktree, or a file they include) at any moment, so a
// second git that read the files again could act on settings nobody judged.
//
// The runner lists the configuration and builds a private common git
// folder in a folder of the engine's own: its `config` holds exactly the
// repository-scope settings of that listing (includes already inlined, the
// worktree's settings after the local ones, worktreeConfig off so that no
// live config.worktree is read), and every other entry is a link to the
// real common folder (objects, refs, packed-refs, worktrees, ...). Git is
// started with GIT_COMMON_DIR naming it, which neither a `.git` file nor a
// `commondir` overrides; the programs it starts (filters, Git LFS, remote
// helpers) inherit it. A setting git writes (a new branch's tracking) lands
// in the copy and is carried over to the real configuration once git ended
// (settings_carry.hpp).
//
// The copies live in a folder that only the engine writes: agents may write
// the temporary folder, and a copy there could be swapped like the live
// file. Only when that folder's disk has no room does a copy go to the
// temporary folder (owner-only, as those of the gits before the folder is
// set): a full data folder stops no git. Such a copy is noted by its path
// in the data folder, in room taken beforehand (copies_elsewhere.hpp), so
// that the next start or stop removes one a killed engine left; and what
// git changed in it is carried back only where its command writes that
// setting (settings_writes.hpp). Blocking calls, except where noted; safe
// from any thread.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/repos/git_confinement.hpp"

namespace tessarin::engine::repos {

// How a confined git gets the configuration the runner judged.
enum class JudgedConfig {
  // It reads a frozen copy (above).
  frozen_copy,
  // It reads the live files again, with the overrides built from the
  // listing: what holds only while nothing changes them in between. For
  // measuring and testing the frozen copy against.
  listing_only,
};

JudgedConfig judged_config();
void set_judged_config(JudgedConfig form);

// Where the frozen copies are made: the engine sets a folder of its data
// folder at start; until then (tools and tests that run git directly), and
// once set to none, the temporary folder. Setting one opens the note of the
// copies made elsewhere, `<folder>.elsewhere`, beside it.
void set_frozen_config_folder(std::optional<std::filesystem::path> folder);
inline constexpr std::string_view elsewhere_note_suffix = ".elsewhere";

// The files the carry-back keeps beside a copy: `<copy>.judged` (what was
// judged for a git that finishes alone) and `<copy>.carry` (its scratch).
inline constexpr std::string_view judged_suffix = ".judged";
inline constexpr std::string_view scratch_suffix = ".carry";
inline constexpr std::string_view files_beside_copy[] = {judged_suffix, scratch_suffix};

// Removes the copies an earlier run made outside the engine's folder and
// left (killed, or while a git it left still ran), each by the path noted,
// with the files beside it. For a start or a stop with no git of an
// earlier run running.
void sweep_frozen_copies_elsewhere();

// The text of a config file that git reads as exactly the repository-scope
// settings ("local", "worktree") of `settings`, in their order; include
// directives are left out (what they brought in is listed already).
std::string frozen_config_text(const std::vector<GitSetting>& settings);

// A frozen common git folder: `dir` is what GIT_COMMON_DIR names.
struct FrozenCommonDir {
  std::filesystem::path dir;
  // The real common git folder, absent when the folder was in no
  // repository (the copy then has no objects or refs, so git finds none).
  std::optional<std::filesystem::path> common;
  // The copy's config as written: a git that wrote settings replaced it.
  ino_t config_inode = 0;
  struct timespec config_mtime {};
  off_t config_size = 0;
  // Made outside the engine's folder, where agents may write (its note
  // cleared when it is removed).
  bool elsewhere = false;
  bool config_rewritten() const;
};

// Makes the folder for `config_text` beside the real common folder's
// entries, `git-config-<pid>-<n>` in the frozen folder, or in the temporary
// folder (`env_tmpdir`, else /tmp) when none is set or its disk has no room;
// `dir` names it wherever it was made, so a git left to finish alone
// finds its copy by the path it was given. Where no place can take it, the
// error's message names each folder tried and the system's cause.
Result<FrozenCommonDir> make_frozen_common_dir(const std::optional<std::filesystem::path>& common,
                                               const std::string& config_text,
                                               const std::optional<std::string>& env_tmpdir);

// Removes the folder and what is in it (its links, never what they name).
void remove_frozen_common_dir(const FrozenCommonDir& frozen);

// Whether `dir` is a copy made as make_frozen_common_dir makes one for the
// common folder `common`: named as copies are, in a place copies are made
// (`env_tmpdir` as there), a folder of this user's that nobody else may
// enter, whose links each name `common`'s entry of the same name. What a
// note of an earlier run names is acted on only then: a planted or damaged
// note could name any folder.
bool is_frozen_copy_of(const std::filesystem::path& dir, const std::filesystem::path& common,
                       const std::optional<std::string>& env_tmpdir);

// The `git config` argument lists (after `--file <config>`) that carry the
// settings git changed in the copy over to the real configuration: `before`
// is what was frozen, `after` what the copy holds once git ended. Keys set
// anew are added, keys git removed or rewrote are unset first. Pure.
std::vector<std::vector<std::string>> frozen_config_changes(const std::vector<GitSetting>& before,
                                                            const std::vector<GitSetting>& after);

}  // namespace tessarin::engine::repos
