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
// The copies, and every file kept beside them, lie in the engine's own
// temporary folder in its data folder (`git` there, base/fs/engine_temp.hpp),
// whatever has started the git: the engine, or a tool or test that runs git
// directly. Agents may write the system's temporary folder, and a copy there
// could be changed while git runs as the live file could. Where the data
// folder's disk has no room, a git that writes is refused, the refusal
// naming the data folder and the system's cause; a read (a diff, the refs,
// the history) makes its copy in room the engine keeps there for itself
// (`room`, taken once the stores are open and given up a step at a time
// when the disk is full, taken again once a copy is gone). Blocking calls,
// except where noted; safe from any thread.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "engine/git/git_confinement.hpp"

namespace tessarin::engine::git {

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

// The place of the copies in the engine's temporary folder, and the room
// kept there for reads on a full disk, given up and taken again in steps.
inline constexpr std::string_view frozen_place = "git";
inline constexpr std::string_view kept_room_file = "room";
inline constexpr std::uint64_t kept_room_size = 4 * 1024 * 1024;
inline constexpr std::uint64_t kept_room_step = 512 * 1024;

// The files the carry-back keeps beside a copy: `<copy>.judged` (what was
// judged for a git that finishes alone) and `<copy>.carry` (its scratch).
inline constexpr std::string_view judged_suffix = ".judged";
inline constexpr std::string_view scratch_suffix = ".carry";

// The room kept for reads never costs a start: it is given back to the
// disk before the stores open (`free_frozen_copy_room`) and taken once they
// are open (`keep_frozen_copy_room`), only as much of it as leaves the
// disk's last `kept_room_size` bytes free; a room the disk is short of grows
// to its size as a later copy finds the disk has room again.
void free_frozen_copy_room(const env::Environment& env);
void keep_frozen_copy_room(const env::Environment& env);

// Removes what processes that are gone left in the place of the copies, and
// the files beside them. For a start with no git of an earlier run running.
void sweep_frozen_copies(const env::Environment& env);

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
  // Made while the disk was full, in the room the engine keeps for reads:
  // whatever its git adds beside it must go with it, or the room stays short.
  bool in_kept_room = false;
  bool config_rewritten() const;
};

// Whether a copy may be made in the room kept for reads when the disk is
// full: only a git that writes nothing of the repository's, and ends soon.
enum class CopyRoom { own, kept_for_reads };

// Makes the folder for `config_text` beside the real common folder's
// entries, `git-config-<pid>-<n>` in the place of the copies of the data
// folder `env` names. Where it has no room, the error names the data
// folder and the system's cause.
Result<FrozenCommonDir> make_frozen_common_dir(const std::optional<std::filesystem::path>& common,
                                               const std::string& config_text, const env::Environment& env,
                                               CopyRoom room = CopyRoom::own);

// Removes the folder and what is in it (its links, never what they name).
void remove_frozen_common_dir(const FrozenCommonDir& frozen);

// Whether `dir` is a copy made as make_frozen_common_dir makes one for the
// common folder `common`: named as copies are, in the place of the copies
// of the data folder `env` names (or where an older engine made them, in
// its `git-config`), a folder of this user's that nobody else may enter,
// whose links each name `common`'s entry of the same name. What a note of
// an earlier run names is acted on only then: a planted or damaged note
// could name any folder.
bool is_frozen_copy_of(const std::filesystem::path& dir, const std::filesystem::path& common,
                       const env::Environment& env);

// The `git config` argument lists (after `--file <config>`) that carry the
// settings git changed in the copy over to the real configuration: `before`
// is what was frozen, `after` what the copy holds once git ended. Keys set
// anew are added, keys git removed or rewrote are unset first. Pure.
std::vector<std::vector<std::string>> frozen_config_changes(const std::vector<GitSetting>& before,
                                                            const std::vector<GitSetting>& after);

}  // namespace tessarin::engine::git
