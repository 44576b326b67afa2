/*
 * Builds the client's own errors, each pairing a text that carries the limit or reason with a code
 * from one shared category. is_failure() compares only the code, so the wording can change without
 * breaking such checks.
 */
#include "base/http/errors.hpp"

#include <string>

#include <fmt/format.h>

namespace tessarin::http {

namespace {

class FailureCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int code) const override {
    switch (static_cast<Failure>(code)) {
      case Failure::connect_timeout: return "no connection in time";
      case Failure::stalled: return "no data in time";
      case Failure::body_too_large: return "response body too large";
      case Failure::plain_http_refused: return "plain http refused";
    }
    // Reached for numbers outside the enum, such as 0.
    return "http failure";
  }
};

std::error_code code_of(Failure failure) { return {static_cast<int>(failure), failure_category()}; }

}  // namespace

const std::error_category& failure_category() noexcept {
  // Error codes compare their categories by address, so one object has to serve every code made
  // here.
  static const FailureCategory category;
  return category;
}

Error connect_timeout_error(std::chrono::milliseconds limit) {
  return Error(fmt::format("no connection within {} ms", limit.count()), code_of(Failure::connect_timeout));
}

Error stalled_error(std::chrono::milliseconds limit) {
  return Error(fmt::format("no data for {} ms", limit.count()), code_of(Failure::stalled));
}

Error body_too_large_error(std::size_t cap) {
  return Error(fmt::format("response body exceeds {} bytes", cap), code_of(Failure::body_too_large));
}

Error plain_http_refused_error(std::string_view why) {
  return Error(std::string(why), code_of(Failure::plain_http_refused));
}

// Number and category must both match: a system error numbered 2 is not taken for stalled, which
// is also 2.
bool is_failure(const Error& error, Failure failure) noexcept { return error.code() == code_of(failure); }

}  // namespace tessarin::http
