// Entries 25 to 28 of the catalogue: the simulator tools (this machine's
// iOS Simulators and Android Emulators, through the device hub). Every text
// is what agents read, byte for byte.
#include <array>
#include <string_view>

#include "mcp/catalogue/builders.hpp"
#include "mcp/catalogue/families.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp::catalogue {

namespace {

// All four descriptions end with the same sentence about the user's permission, so a change to
// that rule has to be made in each of them.
constexpr std::string_view list_description =
    R"x(List the iOS Simulators and Android Emulators on this machine, with whether each is running. Works only after the user allows agent access in Tessarin's Simulators side pane; if it is off, say so and stop.)x";
constexpr std::string_view open_description =
    R"x(Start a simulator or emulator if it is off and show it live in this chat's side pane, where the user can watch and tap it. Booting can take a minute. Then drive the app with `xcrun simctl` (iOS: install, launch, openurl, ui appearance) or `adb` (Android: install, shell am start, shell input tap/text/keyevent), and check the result with simulator_screenshot. Works only after the user allows agent access in Tessarin's Simulators side pane; if it is off, say so and stop.)x";
// The text ties image pixels to tap coordinates: a point at x 540, y 1200 in the returned image is
// tapped on Android with `input tap 540 1200`, with no scaling. A screenshot resized on the way
// would break that promise.
constexpr std::string_view screenshot_description =
    R"x(Look at a running simulator or emulator's screen. Returns an image in the device's own pixels (for `adb shell input tap x y`, Android's coordinates are these pixels). Works only after the user allows agent access in Tessarin's Simulators side pane; if it is off, say so and stop.)x";
constexpr std::string_view close_description =
    R"x(Power a simulator or emulator off. Only when the user asked, or you started it for this task and are done with it. Works only after the user allows agent access in Tessarin's Simulators side pane; if it is off, say so and stop.)x";

// These are the only two values the `platform` property lists.
constexpr std::array<std::string_view, 2> platforms = {"ios", "android"};

}  // namespace

// Each call builds a new schema, because every ToolDefinition holds its input_schema by value.
// Both members are required, so a call that follows the schema names the platform along with the
// id.
json::Value simulator_target_schema() {
  json::Object p;
  p.set("platform", enum_property(platforms));
  p.set("id", string_property(
                  "The simulator's id from simulator_list (UDID, emulator serial or AVD name), or its exact name."));
  return object_schema(std::move(p), {"platform", "id"});
}

std::vector<ToolDefinition> simulator_tools() {
  std::vector<ToolDefinition> tools;
  // Listing takes no arguments, hence the empty object. All four rows share one handler, which
  // tells them apart by the tool name it receives, and leaving out the audience makes them
  // Everyone.
  tools.push_back({"simulator_list", list_description, object_schema(json::Object{}), handlers::simulators});
  tools.push_back({"simulator_open", open_description, simulator_target_schema(), handlers::simulators});
  tools.push_back({"simulator_screenshot", screenshot_description, simulator_target_schema(), handlers::simulators});
  tools.push_back({"simulator_close", close_description, simulator_target_schema(), handlers::simulators});
  return tools;
}

}  // namespace tessarin::mcp::catalogue
