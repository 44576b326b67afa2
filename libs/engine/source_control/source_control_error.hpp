// The failure kinds of every GitHub request of source control, with the
// message each shows and the code under which it reaches the RPC caller
// ("capability error: " and the code).
//
// Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::source_control {

enum class SourceControlErrorKind : std::uint8_t {
  RepositoryUnavailable,
  UnsupportedRepository,
  CliUnavailable,
  Authentication,
  RateLimited,
  Timeout,
  Decode,
  CommandFailed,
};

struct SourceControlError {
  SourceControlErrorKind kind = SourceControlErrorKind::CommandFailed;

  std::string_view message() const noexcept;
  std::string_view rpc_code() const noexcept;
  // As a handler's failure: of the Capability kind, its code the message
  // and the message below it (the caller receives "capability error: " and
  // the code).
  Error to_error() const;
  friend bool operator==(const SourceControlError&, const SourceControlError&) = default;
};

}  // namespace tessarin::engine::source_control
