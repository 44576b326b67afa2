// The launch contract as the owner reads it: the five launch variables, the
// build tag and nonce checks, and taking the payload from the inherited
// descriptor.
//
// Plain functions; read_launch_environment reads the given environment once.
// take_payload closes the descriptor it is handed, so it runs once per launch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "selection-owner/payload.hpp"

namespace tessarin::selection_owner {

// "1.0.2:" and the payload generation.
inline constexpr std::string_view build_tag = "1.0.2:1";

// Each variable is absent when unset or not valid UTF-8.
struct LaunchEnvironment {
  std::optional<std::string> owner;       // QUINDESK_SELECTION_OWNER
  std::optional<std::string> build;       // QUINDESK_SELECTION_BUILD
  std::optional<std::string> payload_fd;  // QUINDESK_SELECTION_PAYLOAD_FD
  std::optional<std::string> display;     // QUINDESK_SELECTION_DISPLAY
  std::optional<std::string> nonce;       // QUINDESK_SELECTION_NONCE
};

LaunchEnvironment read_launch_environment(const env::Environment& env);

// The marker, the build tag and the presence of display and nonce (the
// nonce's form is tested later, once the home folder resolved).
bool launch_contract_met(const LaunchEnvironment& launch);

// 8 to 64 ASCII letters and digits.
bool is_valid_nonce(std::string_view nonce);

// Takes the descriptor named by QUINDESK_SELECTION_PAYLOAD_FD, reopens it
// through /proc/self/fd (a fresh offset), closes the inherited one, reads and
// parses the payload. The error is the complete failure text.
std::expected<ClipboardPayload, std::string> take_payload(const std::optional<std::string>& fd_text);

}  // namespace tessarin::selection_owner
