// The pieces of the Antigravity server's sign-in that the adapter owns: the
// method to authenticate with, and the server's version as its `--version`
// output prints it.
//
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::acp {

struct AntigravityAuthSettings {
  std::string written;    // as the settings file has it
  std::string method_id;  // the sign-in method it stands for
};

// The configured method when given, else the default, among the methods
// the server's `initialize` reply advertises.
HarnessResult<std::string> choose_antigravity_auth_method(const json::Value& initialize_reply,
                                                          const std::string& default_method,
                                                          const std::optional<AntigravityAuthSettings>& settings);

// The settings file's `auth.type`, "vertex-ai" standing for "agent-platform".
std::optional<AntigravityAuthSettings> auth_settings_from_type(std::string type);

// The sign-in method configured in Antigravity's settings file
// (`<Gemini home>/antigravity-acp/settings.json`, its "auth"."type"; the
// file is Hjson): none when the file or the type is missing or null; a
// protocol error when it cannot be read or parsed.
HarnessResult<std::optional<AntigravityAuthSettings>> read_antigravity_auth_settings(
    const std::filesystem::path& settings_file);

// The version after the first "Build label: " line that holds one.
std::optional<std::string> server_version_from_output(std::string_view output);

}  // namespace tessarin::harness::acp
