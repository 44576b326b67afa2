// The errors the runtime toolkit itself reports, and how to recognise them.
//
// Plain values; safe to use from any thread. Timeouts and cancellations carry
// a std::errc code so that callers can tell them apart from the errors of the
// work they wrapped without comparing texts.
#pragma once

#include <chrono>

#include "base/error.hpp"

namespace tessarin::rt {

// "timed out after 1500 ms"
Error timed_out_error(std::chrono::nanoseconds after);
// "cancelled"
Error cancelled_error();

bool is_timeout(const Error& error) noexcept;
bool is_cancelled(const Error& error) noexcept;

}  // namespace tessarin::rt
