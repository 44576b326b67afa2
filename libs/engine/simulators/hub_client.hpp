// The engine's requests to the running device hub over plain HTTP on
// loopback: the readiness probe, the device list, the actions (boot, shut
// down, stream) and the screenshot; the reply records and how they are
// judged; the texts of the failures. Nothing here retries: a caller that
// wants another try calls again.
//
// The requests run on the shared client of the simulator service and may be
// awaited from any task, any number at once; the endpoint is copied into
// each request, so a hub replaced meanwhile only fails the older ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/simulators/simulator_forms.hpp"
#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::engine::simulators {

using api::simulators::HubEndpoint;
using api::simulators::SimulatorDevice;
using api::simulators::SimulatorPlatform;

struct HubError {
  std::string message;
  std::optional<std::string> error;
};
TESSARIN_JSON_RECORD(HubError, "HubError", (message, "message", required), (error, "error", optional));

struct HubDevice {
  std::string id;
  std::string name;
  std::string version;
  SimulatorPlatform platform = SimulatorPlatform::Ios;
  bool booted = false;
  bool physical = false;
  SimulatorDevice device() const { return {id, name, platform, version, booted, physical}; }
};
TESSARIN_JSON_RECORD(HubDevice, "HubDevice", (id, "id", required), (name, "name", required),
                     (version, "version", defaulted), (platform, "platform", required),
                     (booted, "booted", defaulted), (physical, "physical", defaulted));

struct HubDeviceList {
  std::vector<HubDevice> simulators;
  std::vector<HubDevice> emulators;
  std::vector<HubError> errors;
};
TESSARIN_JSON_RECORD(HubDeviceList, "HubDeviceList", (simulators, "simulators", defaulted),
                     (emulators, "emulators", defaulted), (errors, "errors", defaulted));

struct HubActionResult {
  bool ok = false;
  std::optional<std::string> id;
  std::optional<std::string> serial;
  std::optional<std::string> error;
  std::vector<HubError> errors;
};
TESSARIN_JSON_RECORD(HubActionResult, "HubActionResult", (ok, "ok", required), (id, "id", optional),
                     (serial, "serial", optional), (error, "error", optional), (errors, "errors", defaulted));

struct HubAction {
  HubEndpoint endpoint;
  std::string path;
  json::Value body;
  std::chrono::milliseconds timeout{15'000};
};

inline constexpr std::chrono::seconds boot_limit{180};
inline constexpr std::chrono::seconds shutdown_limit{15};
inline constexpr std::chrono::seconds list_limit{15};
inline constexpr std::chrono::seconds screenshot_limit{20};
inline constexpr std::chrono::seconds probe_limit{2};

// A text of at most `limit` bytes whole; a longer one cut on a character
// boundary to at most `limit` - 1 bytes, with "…" after it.
std::string truncate_text(std::string_view text, std::size_t limit);
// ASCII letters, digits and "-._~" stay; every other byte is "%XX".
std::string percent_encode_unreserved(std::string_view text);
// "404 Not Found".
std::string status_text(long status);

Result<HubDeviceList> parse_hub_device_list(std::string_view body);
// The failure text of an action whose "ok" is false; may be empty.
std::string hub_action_error_text(const HubActionResult& result);
// The id a device is known by after a successful boot.
std::string booted_id(const HubActionResult& result, const std::string& sent_id);

// True when GET /readyz (no token) answered 2xx within 2 seconds.
rt::Awaitable<bool> probe_hub_ready(http::Client& client, std::string origin);
rt::Awaitable<Result<HubDeviceList>> list_hub_devices(http::Client& client, HubEndpoint endpoint);
rt::Awaitable<Result<HubActionResult>> send_hub_action(http::Client& client, HubAction action);

struct ScreenshotReply {
  long status = 0;
  std::string body;
};
// The reply whatever its status; a failure only when the hub did not answer.
rt::Awaitable<Result<ScreenshotReply>> hub_screenshot(http::Client& client, HubEndpoint endpoint,
                                                      SimulatorPlatform platform, std::string device_id);

}  // namespace tessarin::engine::simulators
