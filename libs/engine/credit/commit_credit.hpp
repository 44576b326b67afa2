// `CommitCredit`: the setting by which every commit an agent makes through git
// carries a "Co-authored-by:" trailer naming Tessarin. Nothing of the user's
// repositories or git configuration is touched: the engine keeps its own
// folder of git hook scripts ("git-hooks" in the data folder) and points only
// the agent's git at it, through git's environment-provided configuration
// (GIT_CONFIG_COUNT with a GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n pair). Each
// script runs the repository's own hook first, then, for "commit-msg", adds
// the trailer once.
//
// The flag lives in "commit-credit.json" ({"enabled": bool}, other keys
// ignored; missing or unreadable reads as off). A cloud machine always
// credits and cannot switch it off.
//
// Thread-safe: the flag is read and stored under a lock. `set_enabled`,
// `write_hooks` and `add_git_env` do blocking file I/O; hook files are
// written whole through a temporary file and a rename, so a git running a
// hook meanwhile sees the old script or the new one.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/replies/engine_info.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::engine::credit {

// The trailer the hook adds to an agent's commit message.
inline constexpr std::string_view credit_trailer = "Co-authored-by: Tessarin <noreply@tessarin.dev>";

// The refusal of switching credit off on a cloud machine.
inline constexpr std::string_view cloud_refusal = "Cloud machines always credit Tessarin in their commits.";

// Every hook git runs from its hooks path (githooks(5)), in the order they
// are written; each file holds the same script. The receiving side's are
// among them, for a receive-pack the agent runs itself (a push's own
// receive-pack on this machine starts without the agent's configuration
// pairs, and runs its repository's hooks). Left out: the fsmonitor sample,
// which git runs only where core.fsmonitor names it.
inline constexpr std::string_view hook_names[] = {
    "applypatch-msg",   "pre-applypatch",        "post-applypatch",       "pre-commit",
    "pre-merge-commit", "prepare-commit-msg",    "commit-msg",            "post-commit",
    "pre-rebase",       "post-checkout",         "post-merge",            "pre-push",
    "pre-receive",      "update",                "proc-receive",          "post-receive",
    "post-update",      "reference-transaction", "push-to-checkout",      "pre-auto-gc",
    "post-rewrite",     "sendemail-validate",    "p4-changelist",         "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",       "post-index-change"};

// The script every hook file holds.
std::string_view hook_script();

class CommitCredit {
public:
  // Reads the flag from `data_dir`/commit-credit.json. `cloud`: the engine
  // runs on a cloud machine. `env` is the engine's own environment, whose
  // GIT_CONFIG_* pairs an agent's start request may inherit.
  static std::shared_ptr<CommitCredit> load(const std::filesystem::path& data_dir, bool cloud, env::Environment env);

  // {enabled, cloud}: {true, true} on a cloud machine, else {the flag, false}.
  api::CommitCreditState state() const;

  // Stores the flag in the settings file, then takes it; refused on a cloud
  // machine (`cloud_refusal`). A failed store keeps the old flag.
  Result<api::CommitCreditState> set_enabled(bool enabled);

  // Writes every hook file that does not hold the script exactly (mode 0755),
  // creating the folder when missing.
  Result<void> write_hooks() const;

  // When credit is on: writes the hooks and adds the engine's pair to
  // `env` (an agent's start environment), after copying into it the pairs
  // below the count it inherits from the engine. A failure to write the
  // hooks is logged and leaves `env` unchanged: the run goes ahead without
  // credit. Nothing happens when credit is off.
  void add_git_env(std::map<std::string, std::string>& env) const;

  const std::filesystem::path& hooks_dir() const noexcept { return hooks_dir_; }
  const std::filesystem::path& settings_path() const noexcept { return settings_path_; }

  CommitCredit(std::filesystem::path settings_path, std::filesystem::path hooks_dir, bool enabled, bool cloud,
               env::Environment env);

private:
  std::filesystem::path settings_path_;
  std::filesystem::path hooks_dir_;
  bool cloud_;
  env::Environment env_;
  mutable std::mutex mutex_;  // guards enabled_ and orders stores of the file
  bool enabled_;
};

}  // namespace tessarin::engine::credit
