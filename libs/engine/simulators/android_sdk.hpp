// The Android SDK on this machine, found once per engine run from
// ANDROID_HOME / ANDROID_SDK_ROOT, the usual folders and the `adb` on the
// search path; and the availability of each platform with the reason the
// user reads when it is not available.
//
// Blocking file checks; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "api/simulators/simulator_forms.hpp"
#include "base/env/environment.hpp"

namespace tessarin::engine::simulators {

using api::simulators::PlatformStatus;

struct AndroidSdk {
  std::filesystem::path root;
  bool platform_tools = false;
  bool emulator = false;
  bool cmdline_tools = false;
  bool legacy_tools = false;
  friend bool operator==(const AndroidSdk&, const AndroidSdk&) = default;
};

std::optional<AndroidSdk> locate_android_sdk(const env::Environment& env);

// iOS needs macOS: never available here.
PlatformStatus ios_status();
PlatformStatus android_status(const std::optional<AndroidSdk>& sdk);

// The SDK's `emulator/emulator`, when the SDK has one.
std::optional<std::filesystem::path> emulator_path(const std::optional<AndroidSdk>& sdk);

}  // namespace tessarin::engine::simulators
