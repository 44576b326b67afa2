/*
 * Binds the simulator methods to the Simulators service. Calls made for an agent first pass
 * check_agent_access; device calls then resolve the device, make sure the hub runs and send it an
 * action. Opening and shutting down mark the device busy around that action and list the devices
 * again afterwards, so the reply and the status follow what the hub reports. The service holds the
 * shared state, and the functions here keep none of their own.
 */
#include "engine/simulators/simulator_methods.hpp"

#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::simulators {

namespace {

namespace as = api::simulators;
using Service = std::shared_ptr<Simulators>;

// Gives the refusal to send back, or nullopt when the agent may go on. The main switch is tested
// first, so with both off the agent reads that simulators are off.
std::optional<Error> check_agent_access(const Simulators& s) {
  auto settings = s.settings();
  if (!settings.enabled) return Error(hub_off_text());
  if (!settings.agent_access) return Error(agent_access_off_text());
  return std::nullopt;
}

// An exact id wins over any name, so the first loop must finish before names are tried. With a
// device named "Pixel 8", "pixel 8" finds it in the second loop; when names repeat, the first
// listed is taken.
std::optional<SimulatorDevice> find_device(const std::vector<SimulatorDevice>& devices, SimulatorPlatform platform,
                                           const std::string& id) {
  for (const auto& d : devices)
    if (d.platform == platform && d.id == id) return d;
  for (const auto& d : devices)
    if (d.platform == platform && text::equals_ignoring_ascii_case(d.name, id)) return d;
  return std::nullopt;
}

// Looks in the last known status first and asks for a fresh list only on a miss, so a known device
// costs no request.
rt::Awaitable<Result<SimulatorDevice>> resolve_device(Service s, as::DeviceParams p) {
  if (auto d = find_device(s->snapshot().simulators, p.platform, p.id)) co_return *d;
  auto listed = co_await s->list_devices();
  if (!listed) co_return fail(std::move(listed.error()));
  if (auto d = find_device(*listed, p.platform, p.id)) co_return *d;
  co_return fail(not_found_text(p.platform, p.id));
}

json::Value udid_body(const std::string& id) {
  json::Object o;
  o.set("udid", json::Value(id));
  return json::Value(std::move(o));
}

// Saves before changing the status: if the write fails, the running settings stay as they were and
// match the file. The refresh is not awaited, so the returned snapshot may predate its results.
rt::Awaitable<Result<SimulatorStatus>> configure(Service s, as::SettingsPatch patch) {
  auto next = apply_settings_patch(s->settings(), patch);
  if (auto saved = s->save_settings(next); !saved)
    co_return fail("could not save device settings: " + saved.error().message());
  s->update([&](SimulatorStatus& st) { st.settings = next; });
  if (!next.enabled) s->turn_off();
  else s->spawn_refresh();
  co_return s->snapshot();
}

rt::Awaitable<Result<as::DeviceListReply>> refresh(Service s, as::AgentParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return fail(std::move(*refused));
  // Runs before the switch is tested, so the platform state is brought up to date even when the
  // call then fails because simulators are off.
  s->refresh_platforms();
  if (!s->settings().enabled) co_return fail(hub_off_text());
  auto listed = co_await s->list_devices();
  if (!listed) co_return fail(std::move(listed.error()));
  co_return as::DeviceListReply{std::move(*listed)};
}

// Names the awaited result before the next step uses it (GCC 12).
rt::Awaitable<Result<std::string>> boot_and_stream(Service s, HubEndpoint endpoint, SimulatorDevice device) {
  // Boots the device unless it already runs, then, for iOS only, starts its stream. The result is
  // the id to use from then on.
  auto id = device.id;
  if (!device.booted) {
    json::Object body;
    body.set("platform", json::Value(device.platform == SimulatorPlatform::Ios ? "ios" : "android"));
    body.set("id", json::Value(device.id));
    body.set("name", json::Value(device.name));
    HubAction action{endpoint, "/api/devices/boot", json::Value(std::move(body)), boot_limit};
    auto booted = co_await send_hub_action(s->http(), std::move(action));
    if (!booted) co_return fail(std::move(booted.error()));
    if (!booted->ok) {
      auto why = hub_action_error_text(*booted);
      co_return fail(why.empty() ? fmt::format("{} did not start.", device.name)
                                 : fmt::format("{} did not start: {}", device.name, why));
    }
    // A boot may give the device another id than it was listed under, so the steps after it use
    // this one.
    id = booted_id(*booted, device.id);
  }
  if (device.platform == SimulatorPlatform::Ios) {
    HubAction action{endpoint, "/vendor/serve-sim/grid/api/start", udid_body(id), boot_limit};
    auto streamed = co_await send_hub_action(s->http(), std::move(action));
    if (!streamed) co_return fail(std::move(streamed.error()));
    if (!streamed->ok)
      co_return fail(fmt::format("Could not stream {}: {}", device.name, hub_action_error_text(*streamed)));
  }
  co_return id;
}

// Opens a device and replies with its state afterwards. Nothing is marked busy until the device is
// known and the hub runs, so the early returns have nothing to undo.
rt::Awaitable<Result<SimulatorDevice>> open(Service s, as::DeviceParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return fail(std::move(*refused));
  // A caller is kept only for agent calls; one sent along by anyone else is dropped.
  if (!p.agent) p.caller.reset();
  auto found = co_await resolve_device(s, p);
  if (!found) co_return fail(std::move(found.error()));
  auto endpoint = co_await s->ensure_device_hub();
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  s->set_busy(found->id, true);
  auto id = co_await boot_and_stream(s, *endpoint, *found);
  // Cleared under the same id it was set with, not the one the boot returned, and before the error
  // check, so a failed boot does not leave the device busy.
  s->set_busy(found->id, false);
  if (!id) co_return fail(std::move(id.error()));
  std::optional<SimulatorDevice> replied;
  auto listed = co_await s->list_devices();
  // Matches the new id or the old name, since the list may show the device under either after a
  // boot.
  if (listed)
    for (const auto& d : *listed)
      if (d.platform == p.platform && (d.id == *id || d.name == found->name)) {
        replied = d;
        break;
      }
  // The device did open, so a failed or lagging list is no error: the reply is then built from the
  // earlier entry, with the new id and booted set.
  if (!replied) {
    replied = *found;
    replied->id = *id;
    replied->booted = true;
  }
  if (p.agent) s->set_agent_opened({replied->id, p.platform, p.caller, s->next_open_seq()});
  co_return std::move(*replied);
}

// iOS and Android devices go to different hub addresses with different bodies. Only the iOS path
// looks again after a refusal.
rt::Awaitable<Result<void>> shut_down(Service s, HubEndpoint endpoint, SimulatorDevice device,
                                      SimulatorPlatform platform) {
  if (platform == SimulatorPlatform::Ios) {
    HubAction action{endpoint, "/vendor/serve-sim/grid/api/shutdown", udid_body(device.id), shutdown_limit};
    auto done = co_await send_hub_action(s->http(), std::move(action));
    if (!done) co_return fail(std::move(done.error()));
    if (done->ok) co_return Result<void>{};
    // A refused iOS shutdown still counts as done if a fresh list no longer shows the device as
    // booted, for example because it was off already.
    auto listed = co_await s->list_devices();
    if (!listed) co_return fail(std::move(listed.error()));
    for (const auto& d : *listed)
      if (d.id == device.id && d.booted)
        co_return fail(fmt::format("{} did not shut down: {}", device.name, hub_action_error_text(*done)));
    co_return Result<void>{};
  }
  json::Object body;
  body.set("platform", json::Value("android"));
  body.set("id", json::Value(device.id));
  HubAction action{endpoint, "/api/devices/shutdown", json::Value(std::move(body)), shutdown_limit};
  auto done = co_await send_hub_action(s->http(), std::move(action));
  if (!done) co_return fail(std::move(done.error()));
  if (!done->ok) co_return fail(fmt::format("{} did not shut down: {}", device.name, hub_action_error_text(*done)));
  co_return Result<void>{};
}

rt::Awaitable<Result<json::Value>> shutdown(Service s, as::DeviceParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return fail(std::move(*refused));
  auto found = co_await resolve_device(s, p);
  if (!found) co_return fail(std::move(found.error()));
  auto endpoint = co_await s->ensure_device_hub();
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  s->set_busy(found->id, true);
  auto done = co_await shut_down(s, *endpoint, *found, p.platform);
  s->set_busy(found->id, false);
  // Listed again whether or not the shutdown worked, so the status shows the true state before an
  // error is returned. A failure of the listing itself does not change the reply.
  auto listed = co_await s->list_devices();
  (void)listed;
  if (!done) co_return fail(std::move(done.error()));
  co_return json::Value(json::Object{});
}

rt::Awaitable<Result<as::SimulatorScreenshotReply>> screenshot(Service s, as::DeviceParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return fail(std::move(*refused));
  auto found = co_await resolve_device(s, p);
  if (!found) co_return fail(std::move(found.error()));
  // A screenshot does not boot a device; the error tells the reader to open it first.
  if (!found->booted) co_return fail(fmt::format("{} is not running. Open it first.", found->name));
  auto endpoint = co_await s->ensure_device_hub();
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  auto shot = co_await hub_screenshot(s->http(), *endpoint, found->platform, found->id);
  if (!shot) co_return fail(std::move(shot.error()));
  // The request itself can succeed with an HTTP error. The body then holds text rather than an
  // image, and it is trimmed and cut to 300 to keep the message short.
  if (shot->status < 200 || shot->status > 299)
    co_return fail(fmt::format("Could not take a screenshot of {} ({}): {}", found->name, status_text(shot->status),
                               truncate_text(text::trim(shot->body), 300)));
  // The raw image bytes are base64 encoded because JSON strings cannot carry them.
  co_return as::SimulatorScreenshotReply{{bytes::base64_encode(shot->body)}};
}

constexpr std::string_view unavailable_text = "simulators are not available";

}  // namespace

Result<void> register_simulator_methods(dispatch::MethodTableBuilder& table, Service s) {
  using M = api::Method;
  using dispatch::make_arm;
  // The arms further down use s without a test, so a null service gets arms of its own. The watch
  // method is added apart because its arm must return a stream type.
  if (!s) {
    for (auto m : {M::SimulatorsStatus, M::ConfigureSimulators, M::RefreshSimulators, M::OpenSimulator,
                   M::ShutdownSimulator, M::SimulatorScreenshot})
      if (auto added = table.add(m, make_arm([]() -> Result<json::Value> { return fail(std::string(unavailable_text)); }));
          !added)
        return added;
    return table.add(M::WatchSimulators, make_arm([]() -> Result<rpc::ReplyStreamPtr> {
                       return fail(std::string(unavailable_text));
                     }));
  }
  // Each arm holds its own shared pointer, so the service lives at least as long as the table's
  // arms do.
  const std::pair<M, dispatch::Arm> rows[] = {
      {M::WatchSimulators, make_arm([s] {
         return dispatch::make_watch_stream(s->watch(),
                                            [](const SimulatorStatus& st) { return json::to_value_checked(st); });
       })},
      {M::SimulatorsStatus, make_arm([s] {
         s->refresh_platforms();
         return s->snapshot();
       })},
      {M::ConfigureSimulators,
       make_arm<as::SettingsPatch>([s](as::SettingsPatch p) { return configure(s, std::move(p)); })},
      // Null params are a call without `agent`.
      {M::RefreshSimulators, make_arm<std::optional<as::AgentParams>>([s](std::optional<as::AgentParams> p) {
         return refresh(s, p.value_or(as::AgentParams{}));
       })},
      {M::OpenSimulator, make_arm<as::DeviceParams>([s](as::DeviceParams p) { return open(s, std::move(p)); })},
      {M::ShutdownSimulator,
       make_arm<as::DeviceParams>([s](as::DeviceParams p) { return shutdown(s, std::move(p)); })},
      {M::SimulatorScreenshot,
       make_arm<as::DeviceParams>([s](as::DeviceParams p) { return screenshot(s, std::move(p)); })},
  };
  // Stops at the first method that cannot be added and returns that error; the rows before it have
  // been added by then.
  for (const auto& [method, arm] : rows)
    if (auto added = table.add(method, arm); !added) return added;
  return {};
}

}  // namespace tessarin::engine::simulators
