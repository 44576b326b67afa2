// Which programs of git's configuration a confined git may start. Agents can
// write to a repository's own configuration (its .git/config, a worktree's
// config.worktree, a submodule's config and the files they include), so no
// program named there runs; the same settings from the user's system and
// global configuration, and from the engine's own environment, keep working
// (the LFS filter a user installed, a credential helper, an SSH command).
//
// Which setting comes from where is git's to say: the runner lists the
// configuration with `git config --list --show-scope -z` and gives git, on
// top of it, the settings built here (read last, they win). Plain functions
// without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::engine::git {

// One setting as git lists it.
struct GitSetting {
  // "system", "global", "local", "worktree" or "command".
  std::string scope;
  // Section and name in lower case, a subsection as written.
  std::string key;
  std::string value;
  // Listed without a value (a bare `key` line, true as a boolean), unlike
  // an empty one (`key =`).
  bool bare = false;
};

// A listed key's section, subsection and name, split as git splits it
// (first and last dot); `has_subsection` tells "a..b" from "a.b".
struct SettingKey {
  std::string_view section;
  std::string_view subsection;
  std::string_view name;
  bool has_subsection = false;
};
SettingKey split_setting_key(std::string_view key);

// The output of `git config --list --show-scope -z`.
std::vector<GitSetting> parse_git_settings(std::string_view listed);

// A boolean setting as git reads it (`git config --type=bool`): true, yes
// and on in any case, a bare key and a nonzero integer (with a k, m or g
// unit) are true; false, no, off, the empty text and zero are false. None
// for a value git refuses.
std::optional<bool> git_bool(const GitSetting& setting);

// A scope the user made: their system and global files, and what the engine
// itself was started with (GIT_CONFIG_COUNT, GIT_CONFIG_PARAMETERS). An
// include file counts as its includer's scope.
bool user_scope(std::string_view scope);

// What happens to content filters (clean, smudge, process).
enum class FilterUse {
  // Every driver is emptied: the command reads work tree files as they are.
  none,
  // The drivers of the user's scopes run (Git LFS); the repository's are
  // emptied.
  users,
};

struct GitConfinement {
  // Settings git reads after all others.
  std::vector<std::pair<std::string, std::string>> config;
  // Variables added to git's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// What git is given so that nothing the repository's own scopes name runs,
// and no file they name is written, or read and sent (the http.* cookie
// file and TLS files: the user's value or none).
// `reaches_remotes` (fetch, ls-remote): a URL rewrite (url.<base>.insteadOf)
// or an upload-pack program (remote.<name>.uploadpack) that only the
// repository names cannot be undone and is refused by name; in a partial
// clone, whose commands fetch the objects they lack, the upload-pack program
// is refused for every command, and in any other repository the transports
// that would start it are turned off. `base` is the environment git starts
// from.
Result<GitConfinement> confine_settings(const std::vector<GitSetting>& settings, FilterUse filters,
                                        bool reaches_remotes, const env::Environment& base);

}  // namespace tessarin::engine::git
