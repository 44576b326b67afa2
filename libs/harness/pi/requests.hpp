// The request layer over `PiRpc`: the next inbound frame while the child is
// watched (frames Pi wrote before it exited still come for 100 ms after the
// exit is seen, then "Pi exited"), a command and its matching response with
// dialog requests answered on the way and every other frame kept for the
// caller, and a response read as data or an error.
//
// Used by the one task that owns the `PiProcess`; never by two at once.
#pragma once

#include <chrono>
#include <vector>

#include "base/json/value.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/pi/process.hpp"

namespace tessarin::harness::pi {

inline constexpr std::chrono::milliseconds exit_grace{100};

rt::Awaitable<HarnessResult<json::Value>> next_frame(PiProcess& process);
// Sends `command` and returns its response's "data"; frames that are neither
// the response nor a dialog request are appended to `backlog` in order.
rt::Awaitable<HarnessResult<json::Value>> request(PiProcess& process, json::Object command,
                                                  std::vector<json::Value>& backlog);
// "success": true gives "data" (null when absent); anything else the error
// "Pi <command>: <error>".
HarnessResult<json::Value> parse_response(const json::Value& frame);

// True when `value` is an object whose "id" is the text `id` (a missing or
// non-text "id" reads as empty).
bool has_id(const json::Value& value, std::string_view id);

}  // namespace tessarin::harness::pi
