// The forms the RPC side reads rather than writes: a design page's console
// entry (`ConsoleReport`), the answer of an agent sign-in started on another
// device or the Cloud machine (`AgentLoginStart`), and the params of the
// Cloud methods, whose absent params read as an empty object.
//
// Each reader takes the value as parsed from its frame and applies the
// text's rules: unknown keys are skipped, a key the text repeated fails
// ("duplicate field `level`"), a missing required key fails ("missing field
// `url`"). A caller reports a params reader's failure as bad params.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

struct ConsoleReport {
  std::optional<std::string> level;
  std::string message;  // the empty text when missing
  std::optional<std::string> source;
  std::optional<std::uint32_t> line;
  std::optional<std::string> stack;
  friend bool operator==(const ConsoleReport&, const ConsoleReport&) = default;
};
TESSARIN_JSON_RECORD(ConsoleReport, "ConsoleReport",
  (level, "level", default_absent),
  (message, "message", defaulted),
  (source, "source", default_absent),
  (line, "line", default_absent),
  (stack, "stack", default_absent));

inline Result<ConsoleReport> read_console_report(json::Value value) {
  return json::read_parsed<ConsoleReport>(std::move(value));
}

// An object, or an array of three or four values (`callbackPort` last and
// optional); `mode` is "paste-code" or "browser", exactly.
inline Result<AgentLoginStart> read_agent_login_start(json::Value value) {
  return json::read_parsed<AgentLoginStart>(std::move(value));
}

// The params value a Cloud method reads its params type from: an empty
// object for absent (null) params, anything else unchanged.
inline json::Value cloud_params(json::Value params) {
  if (params.is_null()) return json::Object{};
  return params;
}

template <class Params>
Result<Params> read_cloud_params(json::Value params) {
  return json::read_parsed<Params>(cloud_params(std::move(params)));
}

}  // namespace tessarin::api
