/*
 * Clamps the base clock's reading at zero; the qualified call avoids recursion.
 */
#include "sync/store/now_ms.hpp"

#include <algorithm>

#include "base/time/clock.hpp"

namespace tessarin::sync {

std::int64_t now_ms() { return std::max<std::int64_t>(0, tessarin::now_ms()); }

}  // namespace tessarin::sync
