/*
 * Answers a caller from the entry stored while it waited for the lock, or else runs the probe
 * itself and stores the list.
 */
#include "harness/skills/commands_cache.hpp"

namespace tessarin::harness::skills {

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> cached_commands(CommandsCache& cache,
                                                                             std::filesystem::path cwd,
                                                                             CommandsProbe probe,
                                                                             const rt::Clock& clock) {
  // Taken before the lock wait, so an entry stored during that wait is not older than `started`.
  const auto started = clock.now();
  auto guard = co_await cache.mutex.lock();
  if (cache.entry && (cache.entry->cwd == cwd || cache.entry->cwd.native() == cwd.native()) &&
      cache.entry->stored_at >= started)
    co_return cache.entry->commands;
  // A failed probe leaves the earlier entry in place.
  auto probed = co_await probe();
  if (!probed) co_return harness_fail(std::move(probed.error()));
  cache.entry = CommandsEntry{cwd, clock.now(), *probed};
  co_return std::move(*probed);
}

}  // namespace tessarin::harness::skills
