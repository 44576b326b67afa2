// How many calls that do work have come in through the device room: the
// activity hook in front of a Cloud runner's device-room door counts them
// (only ever incrementing), and the runner's heartbeat task reads it at each
// beat to tell activity from idleness ("runner: active", "runner: idle").
// The heartbeat's body does not carry it: that is the active runs and the
// connected clients ("activeRuns", "clients"), nothing more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessarin::engine::dispatch {

struct RunnerActivity {
  std::shared_ptr<std::atomic<std::uint64_t>> calls = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tessarin::engine::dispatch
