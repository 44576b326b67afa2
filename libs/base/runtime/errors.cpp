/*
 * Builds the timeout and cancellation errors, and recognises them by code alone, whatever the
 * message says.
 */
#include "base/runtime/errors.hpp"

#include <fmt/format.h>

namespace tessarin::rt {

Error timed_out_error(std::chrono::nanoseconds after) {
  // Truncates: 1,999,999 ns reads as 1 ms, and a with_deadline() called past its deadline as 0 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  return Error(fmt::format("timed out after {} ms", ms), std::make_error_code(std::errc::timed_out));
}

Error cancelled_error() {
  return Error("cancelled", std::make_error_code(std::errc::operation_canceled));
}

bool is_timeout(const Error& error) noexcept {
  return error.code() == std::make_error_code(std::errc::timed_out);
}

bool is_cancelled(const Error& error) noexcept {
  return error.code() == std::make_error_code(std::errc::operation_canceled);
}

}  // namespace tessarin::rt
