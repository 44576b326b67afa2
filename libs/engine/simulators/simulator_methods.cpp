#include "engine/simulators/simulator_methods.hpp"

#include <fmt/format.h>

#include <map>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::simulators {

namespace {

namespace as = api::simulators;
using Reply = rpc::RpcResult<json::Value>;
using Service = std::shared_ptr<Simulators>;

rpc::RpcError message(std::string text) { return rpc::RpcError::message(std::move(text)); }

template <class T>
Reply value_of(const T& record) {
  auto v = json::to_value_checked(record);
  if (!v) return rpc::rpc_fail(message(fmt::format("serialize response: {}", v.error().message())));
  return std::move(*v);
}

std::optional<rpc::RpcError> check_agent_access(const Simulators& s) {
  auto settings = s.settings();
  if (!settings.enabled) return message(hub_off_text());
  if (!settings.agent_access) return message(agent_access_off_text());
  return std::nullopt;
}

std::optional<SimulatorDevice> find_device(const std::vector<SimulatorDevice>& devices, SimulatorPlatform platform,
                                           const std::string& id) {
  for (const auto& d : devices)
    if (d.platform == platform && d.id == id) return d;
  for (const auto& d : devices)
    if (d.platform == platform && text::equals_ignoring_ascii_case(d.name, id)) return d;
  return std::nullopt;
}

rt::Awaitable<rpc::RpcResult<SimulatorDevice>> resolve_device(Service s, as::DeviceParams p) {
  if (auto d = find_device(s->snapshot().simulators, p.platform, p.id)) co_return *d;
  auto listed = co_await s->list_devices();
  if (!listed) co_return rpc::rpc_fail(message(listed.error().message()));
  if (auto d = find_device(*listed, p.platform, p.id)) co_return *d;
  co_return rpc::rpc_fail(message(not_found_text(p.platform, p.id)));
}

json::Value udid_body(const std::string& id) {
  json::Object o;
  o.set("udid", json::Value(id));
  return json::Value(std::move(o));
}

rt::Awaitable<Reply> configure(Service s, as::SettingsPatch patch) {
  auto next = apply_settings_patch(s->settings(), patch);
  if (auto saved = s->save_settings(next); !saved)
    co_return rpc::rpc_fail(message("could not save device settings: " + saved.error().message()));
  s->update([&](SimulatorStatus& st) { st.settings = next; });
  if (!next.enabled) s->turn_off();
  else s->spawn_refresh();
  co_return value_of(s->snapshot());
}

rt::Awaitable<Reply> refresh(Service s, as::AgentParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return rpc::rpc_fail(std::move(*refused));
  s->refresh_platforms();
  if (!s->settings().enabled) co_return rpc::rpc_fail(message(hub_off_text()));
  auto listed = co_await s->list_devices();
  if (!listed) co_return rpc::rpc_fail(message(listed.error().message()));
  co_return value_of(as::DeviceListReply{std::move(*listed)});
}

// Names the awaited result before the next step uses it (GCC 12).
rt::Awaitable<rpc::RpcResult<std::string>> boot_and_stream(Service s, HubEndpoint endpoint, SimulatorDevice device) {
  auto id = device.id;
  if (!device.booted) {
    json::Object body;
    body.set("platform", json::Value(device.platform == SimulatorPlatform::Ios ? "ios" : "android"));
    body.set("id", json::Value(device.id));
    body.set("name", json::Value(device.name));
    HubAction action{endpoint, "/api/devices/boot", json::Value(std::move(body)), boot_limit};
    auto booted = co_await send_hub_action(s->http(), std::move(action));
    if (!booted) co_return rpc::rpc_fail(message(booted.error().message()));
    if (!booted->ok) {
      auto why = hub_action_error_text(*booted);
      co_return rpc::rpc_fail(message(why.empty() ? fmt::format("{} did not start.", device.name)
                                                  : fmt::format("{} did not start: {}", device.name, why)));
    }
    id = booted_id(*booted, device.id);
  }
  if (device.platform == SimulatorPlatform::Ios) {
    HubAction action{endpoint, "/vendor/serve-sim/grid/api/start", udid_body(id), boot_limit};
    auto streamed = co_await send_hub_action(s->http(), std::move(action));
    if (!streamed) co_return rpc::rpc_fail(message(streamed.error().message()));
    if (!streamed->ok)
      co_return rpc::rpc_fail(message(fmt::format("Could not stream {}: {}", device.name, hub_action_error_text(*streamed))));
  }
  co_return id;
}

rt::Awaitable<Reply> open(Service s, as::DeviceParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return rpc::rpc_fail(std::move(*refused));
  if (!p.agent) p.caller.reset();
  auto found = co_await resolve_device(s, p);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto endpoint = co_await s->ensure_device_hub();
  if (!endpoint) co_return rpc::rpc_fail(message(endpoint.error().message()));
  s->set_busy(found->id, true);
  auto id = co_await boot_and_stream(s, *endpoint, *found);
  s->set_busy(found->id, false);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::optional<SimulatorDevice> replied;
  auto listed = co_await s->list_devices();
  if (listed)
    for (const auto& d : *listed)
      if (d.platform == p.platform && (d.id == *id || d.name == found->name)) {
        replied = d;
        break;
      }
  if (!replied) {
    replied = *found;
    replied->id = *id;
    replied->booted = true;
  }
  if (p.agent) s->set_agent_opened({replied->id, p.platform, p.caller, s->next_open_seq()});
  co_return value_of(*replied);
}

rt::Awaitable<rpc::RpcResult<void>> shut_down(Service s, HubEndpoint endpoint, SimulatorDevice device,
                                              SimulatorPlatform platform) {
  if (platform == SimulatorPlatform::Ios) {
    HubAction action{endpoint, "/vendor/serve-sim/grid/api/shutdown", udid_body(device.id), shutdown_limit};
    auto done = co_await send_hub_action(s->http(), std::move(action));
    if (!done) co_return rpc::rpc_fail(message(done.error().message()));
    if (done->ok) co_return rpc::RpcResult<void>{};
    auto listed = co_await s->list_devices();
    if (!listed) co_return rpc::rpc_fail(message(listed.error().message()));
    for (const auto& d : *listed)
      if (d.id == device.id && d.booted)
        co_return rpc::rpc_fail(
            message(fmt::format("{} did not shut down: {}", device.name, hub_action_error_text(*done))));
    co_return rpc::RpcResult<void>{};
  }
  json::Object body;
  body.set("platform", json::Value("android"));
  body.set("id", json::Value(device.id));
  HubAction action{endpoint, "/api/devices/shutdown", json::Value(std::move(body)), shutdown_limit};
  auto done = co_await send_hub_action(s->http(), std::move(action));
  if (!done) co_return rpc::rpc_fail(message(done.error().message()));
  if (!done->ok)
    co_return rpc::rpc_fail(message(fmt::format("{} did not shut down: {}", device.name, hub_action_error_text(*done))));
  co_return rpc::RpcResult<void>{};
}

rt::Awaitable<Reply> shutdown(Service s, as::DeviceParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return rpc::rpc_fail(std::move(*refused));
  auto found = co_await resolve_device(s, p);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto endpoint = co_await s->ensure_device_hub();
  if (!endpoint) co_return rpc::rpc_fail(message(endpoint.error().message()));
  s->set_busy(found->id, true);
  auto done = co_await shut_down(s, *endpoint, *found, p.platform);
  s->set_busy(found->id, false);
  auto listed = co_await s->list_devices();
  (void)listed;
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return json::Value(json::Object{});
}

rt::Awaitable<Reply> screenshot(Service s, as::DeviceParams p) {
  if (p.agent)
    if (auto refused = check_agent_access(*s)) co_return rpc::rpc_fail(std::move(*refused));
  auto found = co_await resolve_device(s, p);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->booted) co_return rpc::rpc_fail(message(fmt::format("{} is not running. Open it first.", found->name)));
  auto endpoint = co_await s->ensure_device_hub();
  if (!endpoint) co_return rpc::rpc_fail(message(endpoint.error().message()));
  auto shot = co_await hub_screenshot(s->http(), *endpoint, found->platform, found->id);
  if (!shot) co_return rpc::rpc_fail(message(shot.error().message()));
  if (shot->status < 200 || shot->status > 299)
    co_return rpc::rpc_fail(message(fmt::format("Could not take a screenshot of {} ({}): {}", found->name,
                                                status_text(shot->status), truncate_text(text::trim(shot->body), 300))));
  json::Object image;
  image.set("data", json::Value(bytes::base64_encode(shot->body)));
  image.set("mimeType", json::Value("image/png"));
  json::Object reply;
  reply.set("image", json::Value(std::move(image)));
  co_return json::Value(std::move(reply));
}

// Null params read as a call without `agent`.
rt::Awaitable<Reply> refresh_raw(Service s, json::Value params) {
  if (params.is_null()) params = json::Value(json::Object{});
  auto p = json::read_parsed<as::AgentParams>(std::move(params));
  if (!p) co_return rpc::rpc_fail(rpc::RpcError::bad_params(p.error().message()));
  co_return co_await refresh(std::move(s), *p);
}

Reply unavailable() { return rpc::rpc_fail(message("simulators are not available")); }

using Arms = std::map<api::Method, dispatch::Arm>;

rt::Awaitable<dispatch::CallResult> run_arm(std::shared_ptr<const Arms> arms, api::Method method, std::string name,
                                            json::Value params) {
  auto it = arms->find(method);
  if (it == arms->end()) co_return rpc::rpc_fail(rpc::RpcError::unknown_method(std::move(name)));
  co_return co_await it->second.run(std::move(params));
}

}  // namespace

Result<void> register_simulator_methods(dispatch::MethodTableBuilder& table, Service s) {
  using M = api::Method;
  using dispatch::make_arm;
  Arms arms;
  if (!s) {
    for (auto m : {M::SimulatorsStatus, M::ConfigureSimulators, M::RefreshSimulators, M::OpenSimulator,
                   M::ShutdownSimulator, M::SimulatorScreenshot})
      arms[m] = make_arm([] { return unavailable(); });
    arms[M::WatchSimulators] = make_arm([]() -> rpc::RpcResult<rpc::ReplyStreamPtr> {
      return rpc::rpc_fail(message("simulators are not available"));
    });
  } else {
    arms[M::WatchSimulators] = make_arm([s] {
      return dispatch::make_watch_stream(s->watch(),
                                         [](const SimulatorStatus& st) { return json::to_value_checked(st); });
    });
    arms[M::SimulatorsStatus] = make_arm([s] {
      s->refresh_platforms();
      return value_of(s->snapshot());
    });
    arms[M::ConfigureSimulators] =
        make_arm<as::SettingsPatch>([s](as::SettingsPatch p) { return configure(s, std::move(p)); });
    arms[M::RefreshSimulators] =
        make_arm<json::Value>([s](json::Value params) { return refresh_raw(s, std::move(params)); });
    arms[M::OpenSimulator] = make_arm<as::DeviceParams>([s](as::DeviceParams p) { return open(s, std::move(p)); });
    arms[M::ShutdownSimulator] =
        make_arm<as::DeviceParams>([s](as::DeviceParams p) { return shutdown(s, std::move(p)); });
    arms[M::SimulatorScreenshot] =
        make_arm<as::DeviceParams>([s](as::DeviceParams p) { return screenshot(s, std::move(p)); });
  }
  auto shared = std::make_shared<const Arms>(std::move(arms));
  return table.add_family(api::MethodFamily::Simulators, [shared](const api::MethodInfo& m, json::Value params) {
    return run_arm(shared, m.method, std::string(m.name), std::move(params));
  });
}

}  // namespace tessarin::engine::simulators
