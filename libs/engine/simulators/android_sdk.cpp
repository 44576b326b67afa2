/*
 * Finds an Android SDK by probing for known tool files and turns what was found into a status for
 * the user. A root named in the environment ends the search, then come the usual folders, then the
 * adb on the search path. The record carries one flag per tool, and android_status reads these
 * flags without touching the disk again, so a tool installed later shows only after another
 * search.
 */
#include "engine/simulators/android_sdk.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/text/unicode.hpp"

namespace tessarin::engine::simulators {

namespace {

bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Probes one possible root. A guessed root needs adb or the emulator to count as an SDK, while a
// named one is kept even with nothing in it, so that the status can tell the user what is missing
// from that folder.
std::optional<AndroidSdk> inspect(const std::filesystem::path& root, bool explicit_root) {
  AndroidSdk sdk{.root = root};
  sdk.platform_tools = is_regular(root / "platform-tools" / "adb");
  sdk.emulator = is_regular(root / "emulator" / "emulator");
  if (!explicit_root && !sdk.platform_tools && !sdk.emulator) return std::nullopt;
  sdk.cmdline_tools = is_regular(root / "cmdline-tools" / "latest" / "bin" / "avdmanager");
  // Looked for only when the current tools are absent, so both flags are never set together.
  if (!sdk.cmdline_tools) sdk.legacy_tools = is_regular(root / "tools" / "bin" / "avdmanager");
  return sdk;
}

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty value gives one empty part. The
// caller skips them.
std::vector<std::string> split_path(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto colon = value.find(':', start);
    out.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

std::optional<AndroidSdk> locate_android_sdk(const env::Environment& env) {
  auto named = env.text("ANDROID_HOME");
  if (!named) named = env.text("ANDROID_SDK_ROOT");
  if (named) {
    auto trimmed = std::string(text::trim(*named));
    // Returns even if the folder holds no tools; a wrong setting is reported rather than hidden by
    // an SDK found elsewhere. A blank value falls through to the search.
    if (!trimmed.empty()) return inspect(trimmed, true);
  }
  std::filesystem::path home;
  if (auto h = env.text("HOME")) home = *h;
  else if (auto u = env.text("USERPROFILE")) home = *u;
  std::filesystem::path local_app_data = home / "AppData" / "Local";
  if (auto l = env.text("LOCALAPPDATA")) local_app_data = *l;
  for (const auto& candidate : {home / "Library" / "Android" / "sdk", home / "Android" / "Sdk", local_app_data / "Android" / "Sdk"})
    if (auto sdk = inspect(candidate, false)) return sdk;
  auto path = env.text("PATH");
  if (!path) path = env.text("Path");
  if (!path) return std::nullopt;
  for (const auto& folder : split_path(*path)) {
    if (folder.empty()) continue;
    auto adb = std::filesystem::path(folder) / "adb";
    if (!is_regular(adb)) continue;
    std::error_code ec;
    // Links must be followed before walking up: /usr/bin/adb may point to
    // /opt/sdk/platform-tools/adb, whose second parent is the root /opt/sdk. Unresolved, it would
    // give /usr. An adb outside an SDK layout fails inspect, and the next folder is tried.
    auto real = std::filesystem::canonical(adb, ec);
    if (ec) real = adb;
    if (auto sdk = inspect(real.parent_path().parent_path(), false)) return sdk;
  }
  return std::nullopt;
}

PlatformStatus ios_status() {
  return {api::simulators::SimulatorPlatform::Ios, false, "iOS Simulators need macOS with Xcode."};
}

// Reports one problem at a time, in the order of the checks. With adb present but both the
// emulator and the command-line tools missing, only the emulator is named; available needs all
// three.
PlatformStatus android_status(const std::optional<AndroidSdk>& sdk) {
  PlatformStatus s{api::simulators::SimulatorPlatform::Android, false, std::nullopt};
  if (!sdk) {
    s.reason = "Android SDK was not found. Install it with Android Studio or set ANDROID_HOME to your SDK directory.";
    return s;
  }
  auto root = sdk->root.string();
  if (!sdk->platform_tools)
    s.reason = fmt::format("Android SDK Platform-Tools are missing from {}. Install them in Android Studio's SDK Manager.", root);
  else if (!sdk->emulator)
    s.reason = fmt::format("Android Emulator is missing from {}. Install it in Android Studio's SDK Manager.", root);
  else if (sdk->cmdline_tools)
    s.available = true;
  else if (sdk->legacy_tools)
    s.reason = fmt::format(
        "The Android SDK command-line tools in {} are an older, unsupported version. Install Android SDK Command-line "
        "Tools (latest) in Android Studio's SDK Manager under SDK Tools.",
        root);
  else
    s.reason = fmt::format(
        "Android SDK Command-line Tools (latest) are missing from {}. Install them in Android Studio's SDK Manager.", root);
  return s;
}

// Depends on the emulator alone, so a path here does not mean that Android is available.
std::optional<std::filesystem::path> emulator_path(const std::optional<AndroidSdk>& sdk) {
  if (!sdk || !sdk->emulator) return std::nullopt;
  return sdk->root / "emulator" / "emulator";
}

}  // namespace tessarin::engine::simulators
