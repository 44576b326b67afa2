// Which GitHub repository a checkout belongs to. Without a requested name:
// the repository the current branch pushes to (the remote "origin" when
// HEAD is detached). With one: that name, confirmed only when one of the
// checkout's remotes points to it, directly or under an older name that
// GitHub now reports as the requested one. Remote hosts count as GitHub's
// when they are GitHub's host or an SSH alias that `ssh -G` maps to it.
//
// Free coroutines over the command runner (git, ssh and gh run one at a
// time); every problem on the way is a missing answer, never an error.
// Rename lookups go through the shared request cache, and the 5-second
// limit on a lookup abandons only the wait, never the shared lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/pinned_runner.hpp"

namespace tessarin::engine::source_control {

class SourceControl;

// How long one candidate's rename lookup is waited for.
inline constexpr rt::Duration rename_lookup_limit = std::chrono::seconds(5);

// An SSH host alias that may be handed to `ssh -G`: 1 to 253 ASCII letters,
// digits, "-", "." or "_", not starting with "-".
bool is_ssh_alias(std::string_view host);

// The host of the first "hostname" line of `ssh -G` output, trimmed.
std::optional<std::string> ssh_hostname(std::string_view config_dump);

// owner/name when `url` points to a GitHub repository: its host is GitHub's,
// or an SSH alias (scp-like or ssh://) that `ssh -G` resolves to it.
rt::Awaitable<std::optional<std::string>> github_repository_of_url(CommandRunner& runner, std::string url);

rt::Awaitable<std::optional<std::string>> repository_of_checkout(CommandRunner& runner, std::filesystem::path cwd);

// `repository` as a remote URL or GitHub spells it, when a remote of the
// checkout reaches it; none otherwise (and without running anything when
// it is not an owner/name). Its remotes are read with git pinned to `pin`
// when given.
rt::Awaitable<std::optional<std::string>> confirm_checkout_repository(SourceControl& source_control,
                                                                      std::filesystem::path cwd,
                                                                      std::string repository,
                                                                      std::optional<GitPin> pin = std::nullopt);

}  // namespace tessarin::engine::source_control
