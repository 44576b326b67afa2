// `CommandsCache`: coalesces an adapter's probes for the slash commands its
// agent advertises. A stored list is reused only by calls that began before
// it was stored (they waited while the probe ran); a later call probes anew.
//
// Shared by the callers of one adapter; its async mutex is held for a whole
// probe, so concurrent calls run one probe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::skills {

struct CommandsEntry {
  std::filesystem::path cwd;
  rt::Instant stored_at;
  std::vector<doc::SlashCommand> commands;
};

class CommandsCache {
public:
  CommandsCache() = default;
  CommandsCache(const CommandsCache&) = delete;
  CommandsCache& operator=(const CommandsCache&) = delete;

  rt::AsyncMutex mutex;
  std::optional<CommandsEntry> entry;  // under `mutex`
};

using CommandsProbe = std::function<rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>>()>;

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> cached_commands(
    CommandsCache& cache, std::filesystem::path cwd, CommandsProbe probe, const rt::Clock& clock);

}  // namespace tessarin::harness::skills
