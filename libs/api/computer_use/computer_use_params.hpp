// The computer-use methods' params: the caller on whose behalf a look or an
// action runs, the three switches, one app, a desktop tool request, and the
// two action requests (whole screen, inside one app), whose unknown keys are
// refused. The readers only read; the computer-use service checks kinds,
// targets and bounds when it converts an action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

struct LookParams {
  std::optional<std::string> caller;
};
TESSARIN_JSON_RECORD(LookParams, "LookParams", (caller, "caller", optional));

struct SetEnabledParams {
  bool enabled = false;
};
TESSARIN_JSON_RECORD(SetEnabledParams, "SetEnabledParams", (enabled, "enabled", required));

struct AppParams {
  std::optional<std::string> caller;
  std::string app;
};
TESSARIN_JSON_RECORD(AppParams, "AppParams", (caller, "caller", optional), (app, "app", required));

struct ActionRequest {
  std::string action;
  std::optional<double> x, y, to_x, to_y;
  std::optional<std::string> button;
  std::optional<std::uint8_t> clicks;
  std::optional<std::string> direction;
  std::optional<std::uint32_t> amount;
  std::optional<std::string> text, keys;
  std::optional<double> seconds, width, height;
};
TESSARIN_JSON_RECORD_WITH(ActionRequest, "ActionRequest", deny_unknown, (action, "action", required),
                          (x, "x", optional), (y, "y", optional), (to_x, "to_x", optional), (to_y, "to_y", optional),
                          (button, "button", optional), (clicks, "clicks", optional),
                          (direction, "direction", optional), (amount, "amount", optional), (text, "text", optional),
                          (keys, "keys", optional), (seconds, "seconds", optional), (width, "width", optional),
                          (height, "height", optional));

struct AppActionRequest {
  std::string action;
  std::optional<json::Value> element_index;
  std::optional<double> x, y;
  std::optional<std::string> button;
  std::optional<std::uint8_t> clicks;
  std::optional<std::string> secondary_action;
  std::optional<json::Value> value;
  std::optional<std::string> text, key, direction;
  std::optional<std::uint32_t> amount;
};
TESSARIN_JSON_RECORD_WITH(AppActionRequest, "AppActionRequest", deny_unknown, (action, "action", required),
                          (element_index, "element_index", optional), (x, "x", optional), (y, "y", optional),
                          (button, "button", optional), (clicks, "clicks", optional),
                          (secondary_action, "secondary_action", optional), (value, "value", optional),
                          (text, "text", optional), (key, "key", optional), (direction, "direction", optional),
                          (amount, "amount", optional));

struct AppActParams {
  std::optional<std::string> caller;
  std::string app;
  AppActionRequest action;
};
TESSARIN_JSON_RECORD(AppActParams, "AppActParams", (caller, "caller", optional), (app, "app", required),
                     (action, "action", required));

struct ActParams {
  std::optional<std::string> caller;
  std::optional<std::uint64_t> frame;
  ActionRequest action;
};
TESSARIN_JSON_RECORD(ActParams, "ActParams", (caller, "caller", optional), (frame, "frame", optional),
                     (action, "action", required));

// `request` is handed on as sent (null included); the service reads it.
struct DesktopParams {
  std::optional<std::string> caller;
  json::Value request;
};
TESSARIN_JSON_RECORD(DesktopParams, "DesktopParams", (caller, "caller", optional), (request, "request", required));

}  // namespace tessarin::api
