// The JSON forms of the simulator methods: the params (`SettingsPatch` of
// `ConfigureSimulators`, `DeviceParams` of the device methods,
// `AgentParams` of `RefreshSimulators`) and the published status with
// its parts (`SimulatorStatus`, the `WatchSimulators` item and the reply of
// `SimulatorsStatus` and `ConfigureSimulators`; `SimulatorDevice`, the reply
// of `OpenSimulator`; the replies of `RefreshSimulators` and
// `SimulatorScreenshot`). Keys are written in declaration order; optional
// members are left out when absent. Keys not listed are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api::simulators {

enum class SimulatorPlatform : std::uint8_t { Ios = 0, Android = 1 };
TESSARIN_JSON_ENUM(SimulatorPlatform, (Ios, "ios"), (Android, "android"));

// "iOS" or "Android", as messages name the platform.
inline const char* platform_word(SimulatorPlatform p) { return p == SimulatorPlatform::Ios ? "iOS" : "Android"; }

enum class HubState : std::uint8_t { Stopped = 0, Installing = 1, Starting = 2, Ready = 3, Failed = 4 };
TESSARIN_JSON_ENUM(HubState, (Stopped, "stopped"), (Installing, "installing"), (Starting, "starting"),
                   (Ready, "ready"), (Failed, "failed"));

// The user's switches, as `simulators.json` holds them.
struct SimulatorSettings {
  bool enabled = false;
  bool agent_access = false;
  bool onboarding_completed = false;
  friend bool operator==(const SimulatorSettings&, const SimulatorSettings&) = default;
};
TESSARIN_JSON_RECORD(SimulatorSettings, "SimulatorSettings", (enabled, "enabled", defaulted),
                     (agent_access, "agentAccess", defaulted),
                     (onboarding_completed, "onboardingCompleted", defaulted));

struct SettingsPatch {
  std::optional<bool> enabled;
  std::optional<bool> agent_access;
  std::optional<bool> onboarding_completed;
};
TESSARIN_JSON_RECORD(SettingsPatch, "SettingsPatch", (enabled, "enabled", optional),
                     (agent_access, "agentAccess", optional),
                     (onboarding_completed, "onboardingCompleted", optional));

struct DeviceParams {
  SimulatorPlatform platform = SimulatorPlatform::Ios;
  std::string id;
  std::optional<std::string> caller;
  bool agent = false;
};
TESSARIN_JSON_RECORD(DeviceParams, "DeviceParams", (platform, "platform", required), (id, "id", required),
                     (caller, "caller", optional), (agent, "agent", defaulted));

// Null params are a call without `agent` (the method reads an optional one).
struct AgentParams {
  bool agent = false;
};
TESSARIN_JSON_RECORD(AgentParams, "AgentParams", (agent, "agent", defaulted));

struct PlatformStatus {
  SimulatorPlatform platform = SimulatorPlatform::Ios;
  bool available = false;
  std::optional<std::string> reason;
  friend bool operator==(const PlatformStatus&, const PlatformStatus&) = default;
};
TESSARIN_JSON_RECORD(PlatformStatus, "PlatformStatus", (platform, "platform", required),
                     (available, "available", required), (reason, "reason", optional));

// Where the window reaches the running device hub; the token is the hub's
// credential and travels nowhere else.
struct HubEndpoint {
  std::string origin;
  std::string token;
  friend bool operator==(const HubEndpoint&, const HubEndpoint&) = default;
};
TESSARIN_JSON_RECORD(HubEndpoint, "HubEndpoint", (origin, "origin", required), (token, "token", required));

struct AgentOpened {
  std::string device_id;
  SimulatorPlatform platform = SimulatorPlatform::Ios;
  std::optional<std::string> caller;
  std::uint64_t seq = 0;
  friend bool operator==(const AgentOpened&, const AgentOpened&) = default;
};
TESSARIN_JSON_RECORD(AgentOpened, "AgentOpened", (device_id, "deviceId", required),
                     (platform, "platform", required), (caller, "caller", optional), (seq, "seq", required));

struct SimulatorDevice {
  std::string id;
  std::string name;
  SimulatorPlatform platform = SimulatorPlatform::Ios;
  std::string version;
  bool booted = false;
  bool physical = false;
  friend bool operator==(const SimulatorDevice&, const SimulatorDevice&) = default;
};
TESSARIN_JSON_RECORD(SimulatorDevice, "SimulatorDevice", (id, "id", required), (name, "name", required),
                     (platform, "platform", required), (version, "version", required),
                     (booted, "booted", required), (physical, "physical", required));

inline constexpr const char* hub_version = "0.19.0-canary-20261023-1357114";

struct SimulatorStatus {
  SimulatorSettings settings;
  std::vector<PlatformStatus> platforms;
  HubState hub = HubState::Stopped;
  bool hub_installed = false;
  std::string hub_version = simulators::hub_version;
  std::optional<std::string> detail;
  std::vector<SimulatorDevice> simulators;
  bool listed = false;
  std::optional<std::string> warning;
  std::vector<std::string> busy;
  std::optional<HubEndpoint> endpoint;
  std::optional<AgentOpened> agent_opened;
  friend bool operator==(const SimulatorStatus&, const SimulatorStatus&) = default;
};
TESSARIN_JSON_RECORD(SimulatorStatus, "SimulatorStatus", (settings, "settings", required),
                     (platforms, "platforms", required), (hub, "hub", required),
                     (hub_installed, "hubInstalled", required), (hub_version, "hubVersion", required),
                     (detail, "detail", optional), (simulators, "simulators", required),
                     (listed, "listed", required), (warning, "warning", optional), (busy, "busy", required),
                     (endpoint, "endpoint", optional), (agent_opened, "agentOpened", optional));

// The device list reply: {"simulators": [...]}.
struct DeviceListReply {
  std::vector<SimulatorDevice> simulators;
};
TESSARIN_JSON_RECORD(DeviceListReply, "DeviceListReply", (simulators, "simulators", required));

// The screenshot reply: {"image": {"data": <PNG in Base64>, "mimeType": "image/png"}}.
struct SimulatorImage {
  std::string data;
  std::string mime_type = "image/png";
};
TESSARIN_JSON_RECORD(SimulatorImage, "SimulatorImage", (data, "data", required), (mime_type, "mimeType", required));

struct SimulatorScreenshotReply {
  SimulatorImage image;
};
TESSARIN_JSON_RECORD(SimulatorScreenshotReply, "SimulatorScreenshotReply", (image, "image", required));

}  // namespace tessarin::api::simulators
