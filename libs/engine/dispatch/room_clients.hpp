// How many other devices' clients are connected through the device room
// now (0 while the engine is not in its room): the device room counts
// them, a Cloud runner's heartbeat reports them.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessarin::engine::dispatch {

struct RoomClients {
  std::atomic<std::uint32_t> count{0};
};

}  // namespace tessarin::engine::dispatch
