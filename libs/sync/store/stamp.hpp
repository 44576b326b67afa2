#pragma once
// The wall time the store writes into its rows (saved_at, applied_at, ...):
// the clock's milliseconds since the Unix epoch, 0 when it reads before the
// epoch. Never fails; safe from any thread.

#include <cstdint>

#include "base/runtime/clock.hpp"

namespace tessarin::sync {

std::int64_t stamp_ms(const rt::Clock& clock);

}  // namespace tessarin::sync
