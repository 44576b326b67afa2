// How many calls that do work have come in through the device room: the
// activity hook in front of a Cloud runner's device-room door counts them,
// so the runner can tell activity from idleness. Only ever incremented. The
// runner's heartbeat does not carry it: its body is the active runs and the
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
