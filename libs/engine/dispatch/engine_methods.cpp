/*
 * Registers three arms that answer from values captured at start-up; the first refused add ends
 * the registration and its error is returned.
 */
#include "engine/dispatch/engine_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::dispatch {

Result<void> register_engine_methods(MethodTableBuilder& table, EngineFacts facts) {
  using api::Method;
  auto info = std::make_shared<const json::Value>(std::move(facts.info));
  // The defaulted source_location is taken here, inside this file, so the table records the folder
  // "dispatch" for each arm.
  auto add = [&](Method m, Arm arm) { return table.add(m, std::move(arm)); };
  if (auto r = add(Method::EngineInfo, make_arm([info] { return *info; })); !r) return r;
  if (auto r = add(Method::EngineReady, make_arm([] { return api::EngineReadyReply{}; })); !r) return r;
  return add(Method::LocalDevice, make_arm([id = facts.device_id] { return api::LocalDeviceReply{id}; }));
}

}  // namespace tessarin::engine::dispatch
