// How many calls that do work have come in through the device room: the
// activity hook in front of a Cloud runner's device-room door counts them,
// so the runner can tell activity from idleness. Only ever incremented.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessarin::engine::dispatch {

struct RunnerActivity {
  std::shared_ptr<std::atomic<std::uint64_t>> calls = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tessarin::engine::dispatch
