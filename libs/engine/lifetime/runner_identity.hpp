// The runner identity of an engine on a machine provisioned in the
// product's cloud: `runner.json` (organisation, user, device, edge) and the
// Ed25519 key pair in `runner-key` (PKCS#8 version 2, DER, public key
// included). A desktop installation has none.
//
// load() is a blocking call, safe from any thread; the identity is a plain
// value (the key is held as its raw 32-byte seed and public key).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine {

struct RunnerConfig {
  std::string org_id;
  std::string user_id;
  std::string device_id;
  std::string edge_url;
};
TESSARIN_JSON_RECORD(RunnerConfig, "RunnerConfig", (org_id, "orgId", required), (user_id, "userId", required),
                     (device_id, "deviceId", required), (edge_url, "edgeUrl", required));

struct Ed25519KeyPair {
  std::array<std::byte, 32> seed{};
  std::array<std::byte, 32> public_key{};
};

// Reads a PKCS#8 version 2 Ed25519 document and checks that its public key
// belongs to its private key; the error is the reason.
Result<Ed25519KeyPair> parse_ed25519_pkcs8_v2(std::span<const std::byte> der);

struct RunnerIdentity {
  RunnerConfig config;
  Ed25519KeyPair key;

  // None when `runner.json` does not exist; an error when it or the key is
  // unusable.
  static Result<std::optional<RunnerIdentity>> load(const std::filesystem::path& data_dir);
};

}  // namespace tessarin::engine
