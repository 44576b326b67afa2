// The records a chat document keeps as JSON text in its "meta" map: the
// provider's own session per agent provider (`ProviderSessionMark`, in a map
// keyed by provider name) and the last known use of the context window
// (`ContextUsage`).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::doc {

struct ProviderSessionMark {
  std::string session_id;
  std::string cwd;
  std::optional<std::string> seen;
  friend bool operator==(const ProviderSessionMark&, const ProviderSessionMark&) = default;
};
TESSARIN_JSON_RECORD(ProviderSessionMark, "ProviderSessionMark",
  (session_id, "sessionId", required),
  (cwd, "cwd", defaulted),
  (seen, "seen", default_absent));

// Keyed by provider name, in ascending byte order.
using ProviderSessions = std::map<std::string, ProviderSessionMark>;

struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};
TESSARIN_JSON_RECORD(ContextUsage, "ContextUsage",
  (tokens, "tokens", default_absent, write_null),
  (window, "window", default_absent, write_null));

}  // namespace tessarin::doc
