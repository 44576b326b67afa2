// What git says of a local checkout, for finding its pull request: the
// top-level folder, the current branch, its upstream, the remote the branch
// pushes to with that remote's URL split into host, owner and name, the
// names under which the branch may be known on GitHub, and the remote's
// default branch. A missing fact is absent; only a folder that is not a
// checkout on a named branch fails (RepositoryUnavailable).
//
// Free coroutines over the command runner, whose git runs are confined
// like the git runner's; the git commands of one inspection run one after
// another. Not cached.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/task.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/source_control_error.hpp"

namespace tessarin::engine::source_control {

struct CheckoutInspection {
  std::string root;
  std::string branch;       // never empty, never "HEAD"
  std::string head_branch;  // the upstream's branch part, else `branch`
  std::vector<std::string> head_candidates;
  std::optional<std::string> upstream;
  std::optional<std::string> remote;
  std::optional<std::string> remote_url;
  std::optional<std::string> host;  // host, owner and name: all or none
  std::optional<std::string> owner;
  std::optional<std::string> name;
  std::optional<std::string> default_branch;
  friend bool operator==(const CheckoutInspection&, const CheckoutInspection&) = default;
};

// git in `folder` (10 s, 64 KiB): its trimmed standard output when it ran
// to a successful end with whole, valid UTF-8 output; none otherwise.
rt::Awaitable<std::optional<std::string>> git_output(CommandRunner& runner, std::filesystem::path folder,
                                                     std::vector<std::string> args);

// The remote part of an upstream ("origin/main", "refs/remotes/origin/main").
std::optional<std::string> upstream_remote(std::string_view upstream);
// The branch part of an upstream, after `remote` and "/" when it starts so.
std::optional<std::string> upstream_branch(std::string_view upstream, const std::optional<std::string>& remote);

rt::Awaitable<std::expected<CheckoutInspection, SourceControlError>> inspect_checkout(CommandRunner& runner,
                                                                                      std::filesystem::path folder);

}  // namespace tessarin::engine::source_control
