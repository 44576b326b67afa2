// Git pinned to one checkout for the commands source control runs in it:
// GIT_DIR and GIT_WORK_TREE on every git and gh run (gh's own git inherits
// them), and GIT_COMMON_DIR where the common folder was judged with them,
// so that whatever a `.git` found on the way says by then, they read the
// checkout that was judged, and the objects and configuration of its
// judged common folder whatever its `commondir` says.
//
// `PinnedRunner` wraps another runner for one request's runs and keeps no
// state of its own; the wrapped runner must outlive it.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/source_control/command_runner.hpp"

namespace tessarin::engine::source_control {

struct GitPin {
  std::filesystem::path root;     // the checkout's top level
  std::filesystem::path git_dir;  // its git folder
  // The common folder judged with it; empty where the reading did not say.
  std::filesystem::path common_dir = {};
  friend bool operator==(const GitPin&, const GitPin&) = default;
};

class PinnedRunner final : public CommandRunner {
public:
  // Without a pin every run goes through unchanged.
  PinnedRunner(CommandRunner& inner, std::optional<GitPin> pin) : inner_(inner), pin_(std::move(pin)) {}
  rt::Awaitable<RunResult> run(CommandRequest request) override;

private:
  CommandRunner& inner_;
  std::optional<GitPin> pin_;
};

}  // namespace tessarin::engine::source_control
