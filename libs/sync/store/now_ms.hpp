#pragma once
// The sync layer's wall clock: milliseconds since the Unix epoch, 0 when the
// clock reads before the epoch. Never fails; safe from any thread.

#include <cstdint>

namespace tessarin::sync {

std::int64_t now_ms();

}  // namespace tessarin::sync
