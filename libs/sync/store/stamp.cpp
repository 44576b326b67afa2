/*
 * Clamps the given clock's wall time at zero, keeping stamps non-negative.
 */
#include "sync/store/stamp.hpp"

#include <algorithm>

namespace tessarin::sync {

std::int64_t stamp_ms(const rt::Clock& clock) { return std::max<std::int64_t>(0, clock.wall_ms()); }

}  // namespace tessarin::sync
