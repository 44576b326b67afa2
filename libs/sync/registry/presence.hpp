// The devices heard in the registry room: device id to the time its last
// presence signal carried and the local monotonic instant it arrived.
// Written by the registry client task, read by the presence pass.
//
// Safe from any thread: one mutex held only for the copy or the write.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/runtime/clock.hpp"

namespace tessarin::sync::registry_room {

class Presence {
public:
  void record(std::string device, std::int64_t at, rt::Instant heard);
  // The devices heard less than 30 seconds before `now` (whole seconds
  // elapsed at most 29; an arrival after `now` counts too), each with the
  // time its signal carried.
  std::map<std::string, std::int64_t> recent(rt::Instant now) const;

private:
  struct Heard {
    std::int64_t at = 0;
    rt::Instant when{};
  };
  mutable std::mutex mutex_;
  std::map<std::string, Heard> heard_;
};

}  // namespace tessarin::sync::registry_room
