// The params of the Cloud methods: usage periods, the GitHub connection
// flow, vault credentials and their devices, and billing checkouts. A null
// params value reads as an empty object (read_cloud_params in
// api/reads/read_forms.hpp).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

enum class CredentialProvider : std::uint8_t { Codex, Claude, Github, AnthropicKey, OpenaiKey };
TESSARIN_JSON_ENUM(CredentialProvider, (Codex, "codex"), (Claude, "claude"), (Github, "github"),
                   (AnthropicKey, "anthropic-key"), (OpenaiKey, "openai-key"));

struct UsageParams {
  std::optional<std::string> from;
  std::optional<std::string> to;
};
TESSARIN_JSON_RECORD(UsageParams, "UsageParams", (from, "from", default_absent), (to, "to", default_absent));

struct FlowParams {
  std::string flow_id;
};
TESSARIN_JSON_RECORD(FlowParams, "FlowParams", (flow_id, "flowId", required));

struct DeviceParams {
  std::string device_id;
};
TESSARIN_JSON_RECORD(DeviceParams, "DeviceParams", (device_id, "deviceId", required));

struct PutKeyParams {
  CredentialProvider provider = CredentialProvider::AnthropicKey;
  std::string key;  // a secret: never logged or written back
  std::vector<std::string> authorized_devices;
};
TESSARIN_JSON_RECORD(PutKeyParams, "PutKeyParams", (provider, "provider", required), (key, "key", required),
                     (authorized_devices, "authorizedDevices", defaulted));

struct DevicesParams {
  std::vector<std::string> authorized_devices;
};
TESSARIN_JSON_RECORD(DevicesParams, "DevicesParams", (authorized_devices, "authorizedDevices", defaulted));

struct ProviderParams {
  CredentialProvider provider = CredentialProvider::Codex;
  std::vector<std::string> authorized_devices;
};
TESSARIN_JSON_RECORD(ProviderParams, "ProviderParams", (provider, "provider", required),
                     (authorized_devices, "authorizedDevices", defaulted));

struct CheckoutParams {
  std::string kind;
  std::optional<std::string> plan;
  std::optional<std::uint32_t> packs;
};
TESSARIN_JSON_RECORD(CheckoutParams, "CheckoutParams", (kind, "kind", required), (plan, "plan", default_absent),
                     (packs, "packs", default_absent));

}  // namespace tessarin::api
