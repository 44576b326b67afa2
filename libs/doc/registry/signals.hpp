// How the registry replica wakes the tasks that follow it: a watch of its
// revision for readers of rows, and a nudge for the registry client when
// batches wait to be sent.
//
// Both ends are the runtime's thread-safe handles; the replica only sends.
#pragma once

#include <cstdint>
#include <optional>

#include "base/runtime/nudge.hpp"
#include "base/runtime/watch.hpp"

namespace tessarin::registry {

struct RegistrySignals {
  // Sent the new revision after every change of the replica.
  std::optional<rt::WatchSender<std::uint64_t>> revision;
  // Nudged whenever a batch was queued for the registry room.
  std::optional<rt::NudgeSender> unsent;
};

}  // namespace tessarin::registry
