// The engine's settings, read once from the environment at start, and the
// rules that choose the data folder and parse the IPC port.
//
// Pure functions over an `Environment` (base/env), so tests give their own
// variables; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/data_folder.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/text/unicode.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine {

// The agent kinds an engine can default to: the shared vocabulary's, so the
// default handed to the chat documents is the same type they store.
using proto::HarnessKind;

using env::Environment;

inline constexpr std::uint16_t default_ipc_port = 28654;
inline constexpr std::uint16_t default_callback_port = 27641;
inline constexpr std::string_view default_edge_url = "https://edge.tessarin.dev";
inline constexpr std::string_view default_workos_client_id = "client_tessarin_desktop";
inline constexpr std::string_view default_workos_api_base = "https://api.workos.com";

// An optional "+", then decimal digits, 0 to 65535; nullopt otherwise.
std::optional<std::uint16_t> parse_u16(std::string_view text);
// TESSARIN_IPC_PORT, or 28654 when missing or invalid.
std::uint16_t ipc_port_from(const Environment& env);

// TESSARIN_DATA_DIR when non-empty, else `.tessarin` under HOME; fails with
// "HOME not set" when neither is there (base/env/data_folder.hpp).
using env::data_dir_from;

struct EngineSettings {
  std::filesystem::path data_dir;
  std::string edge_url;
  std::optional<std::string> edge_token;
  std::optional<std::string> org_id;
  std::optional<std::string> workos_client_id;
  std::uint16_t ipc_port = default_ipc_port;
  HarnessKind harness = HarnessKind::ClaudeCode;
};

// Reads the settings in their fixed order; fails only without a data folder.
Result<EngineSettings> read_engine_settings(const Environment& env);
// TESSARIN_EDGE_URL when set and not blank, else the built-in edge.
std::string edge_url_from(const Environment& env);

}  // namespace tessarin::engine
