/*
 * Builds the device list in stages: the hub's devices, the virtual devices named by the emulator,
 * a merge, a sort, and one warning text. A failure of the hub fails the whole listing, while a
 * failure of the emulator run only adds a warning. The result is both stored in the shared status
 * and returned.
 */
#include "engine/simulators/device_listing.hpp"

#include <algorithm>
#include <tuple>

#include <sys/wait.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/simulators/captured_run.hpp"
#include "engine/simulators/simulators.hpp"

namespace tessarin::engine::simulators {

using namespace std::chrono_literals;

std::vector<std::string> avd_names(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    auto line = text::trim(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // The emulator can mix log lines with names. From "INFO | x", "Pixel_7" and a blank line only
    // "Pixel_7" is kept.
    if (!line.empty() && !line.starts_with("INFO") && line.find(' ') == std::string_view::npos)
      names.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return names;
}

std::vector<std::string> hub_warnings(const std::vector<HubError>& errors) {
  constexpr std::string_view plist = "[apple-utils] Failed to read CoreSimulator plist at ";
  std::vector<std::string> out;
  for (const auto& e : errors) {
    // Dropped only when the text matches at both ends and the detail says the file is missing. An
    // entry without detail, or with another cause such as a permission error, stays a warning.
    bool noise = e.message.size() > 51 && e.message.starts_with(plist) && e.message.ends_with("device.plist:") &&
                 e.error && e.error->find("ENOENT") != std::string::npos;
    if (!noise) out.push_back(e.message);
  }
  return out;
}

// The hub's entries win, since they carry the real id and booted state. A name left over becomes a
// stopped virtual device with its name as id. Only Android devices are compared, so an iOS device
// of the same name hides nothing, and a name repeated in the input is added once.
std::vector<SimulatorDevice> merge_devices(const HubDeviceList& hub, const std::vector<std::string>& avds) {
  std::vector<SimulatorDevice> devices;
  for (const auto& d : hub.simulators) devices.push_back(d.device());
  for (const auto& d : hub.emulators) devices.push_back(d.device());
  for (const auto& name : avds) {
    bool known = std::any_of(devices.begin(), devices.end(), [&](const SimulatorDevice& d) {
      return d.platform == SimulatorPlatform::Android && d.name == name;
    });
    if (!known) devices.push_back({name, name, SimulatorPlatform::Android, "Android", false, false});
  }
  return devices;
}

void sort_devices(std::vector<SimulatorDevice>& devices) {
  std::vector<std::pair<std::string, SimulatorDevice>> keyed;
  keyed.reserve(devices.size());
  // The key is computed before the device is moved, because the move happens inside emplace_back.
  // Keeping the key beside the device lowers each name once instead of at every comparison.
  for (auto& d : devices) keyed.emplace_back(text::lower_full(d.name), std::move(d));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // False sorts before true, so the negated flag puts booted devices first. Devices equal in all
    // three parts keep their merged order.
    return std::make_tuple(a.second.platform, !a.second.booted, std::string_view(a.first)) <
           std::make_tuple(b.second.platform, !b.second.booted, std::string_view(b.first));
  });
  devices.clear();
  for (auto& [key, d] : keyed) devices.push_back(std::move(d));
}

std::optional<std::string> warning_text(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i) joined += "\n";
    joined += warnings[i];
  }
  return truncate_text(joined, 2000);
}

// The hub must be up before anything else is asked. Either hub error returns early and leaves the
// stored list and warning as they were.
rt::Awaitable<Result<std::vector<SimulatorDevice>>> Simulators::list_devices() {
  auto endpoint = co_await ensure_device_hub();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto hub = co_await list_hub_devices(*http_, *endpoint);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto warnings = hub_warnings(hub->errors);
  std::vector<std::string> avds;
  bool android = android_status(sdk_).available;
  // Both conditions matter: the SDK can have an emulator and still be unavailable for lack of
  // command-line tools, and then the emulator is not run.
  if (auto emulator = emulator_path(sdk_); android && emulator) {
    std::vector<std::string> args{"-list-avds"};
    auto program = emulator->string();
    // No run means it did not start or did not end within 20 seconds. In both failure branches the
    // names stay empty and the hub's devices are still listed.
    auto run = co_await run_captured(options_.clock.get(), options_.env, std::move(program), std::move(args), 20s);
    if (!run)
      warnings.push_back(std::string(
          "Could not list Android virtual devices (emulator -list-avds did not finish). Running devices are still listed."));
    else if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
      warnings.push_back("Could not list Android virtual devices (emulator -list-avds, " +
                         exit_status_words(run->status) + "). Running devices are still listed.");
    else
      avds = avd_names(text::decode_lossy(run->out));
  }
  auto devices = merge_devices(*hub, avds);
  sort_devices(devices);
  auto warning = warning_text(warnings);
  // List and warning are replaced in the same update, and a listing without warnings clears the
  // previous warning. The devices are copied because they are also returned.
  update([&](SimulatorStatus& s) {
    s.simulators = devices;
    s.listed = true;
    s.warning = warning;
  });
  co_return devices;
}

}  // namespace tessarin::engine::simulators
