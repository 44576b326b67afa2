// One input line of the bridge, classified: skipped, answered at once (a
// parse error, not an object, no method), a request to dispatch in its own
// task, or a notification (logged at debug, never dispatched or answered).
//
// A pure function.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"

namespace tessarin::mcp::bridge {

struct SkipLine {};
struct ReplyLine {
  std::string text;  // one compact JSON-RPC error, without its line end
};
struct RequestLine {
  std::string method;
  json::Value id;
  json::Value params;  // null when absent
};
struct NotificationLine {
  std::string method;
};
using LineAction = std::variant<SkipLine, ReplyLine, RequestLine, NotificationLine>;

// `line` without its "\n" (and one "\r" before it).
LineAction classify_line(std::string_view line);

}  // namespace tessarin::mcp::bridge
