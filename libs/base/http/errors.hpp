// The failures the HTTP client reports itself, beside libcurl's own texts
// and the runtime's timeout ("timed out after N ms", is_timeout) and
// cancellation ("cancelled", is_cancelled).
//
// Plain values; safe to use from any thread. Each carries a code of the
// "http" category so that callers tell them apart without comparing texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::http {

enum class Failure {
  connect_timeout = 1,
  stalled,
  body_too_large,
  plain_http_refused,
};

const std::error_category& failure_category() noexcept;

// "no connection within N ms"
Error connect_timeout_error(std::chrono::milliseconds limit);
// "no data for N ms"
Error stalled_error(std::chrono::milliseconds limit);
// "response body exceeds N bytes"
Error body_too_large_error(std::size_t cap);
// `why` says which rule the address broke.
Error plain_http_refused_error(std::string_view why);

bool is_failure(const Error& error, Failure failure) noexcept;

}  // namespace tessarin::http
