#include "engine/automations/automations_methods.hpp"

#include <map>

#include "api/automations/automation_list.hpp"
#include "engine/automations/automation_host.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using tessarin::api::Method;

// File and SQLite writes run on the blocking pool, never on a worker.
template <class Params, class Fn>
dispatch::Arm blocking_arm(Fn fn) {
  using Out = std::invoke_result_t<Fn&, Params>;
  return dispatch::make_arm<Params>([fn](Params p) -> rt::Awaitable<Out> {
    // Named, not a temporary inside co_await: GCC 12 mishandles those.
    auto work = [fn, p = std::move(p)]() mutable { return fn(std::move(p)); };
    co_return co_await rt::run_blocking(std::move(work));
  });
}

std::map<Method, dispatch::Arm> arms(const std::shared_ptr<AutomationHost>& host) {
  std::map<Method, dispatch::Arm> out;
  out[Method::ListAutomations] = dispatch::make_arm([host] { return host->snapshot(); });
  out[Method::WatchAutomations] = dispatch::make_arm([host]() -> Result<rpc::ReplyStreamPtr> {
    return dispatch::make_watch_stream(host->watch(), [](const api::AutomationList& view) {
      return json::to_value_checked(view);
    });
  });
  out[Method::SaveAutomation] = blocking_arm<api::SaveParams>([host](api::SaveParams p) {
    return host->save_automation(std::move(p.automation), p.confirm_full_access);
  });
  out[Method::SetAutomationEnabled] = blocking_arm<api::EnabledParams>(
      [host](api::EnabledParams p) { return host->set_enabled(p.id, p.enabled); });
  out[Method::DeleteAutomation] = blocking_arm<api::IdParams>([host](api::IdParams p) -> Result<json::Value> {
    if (auto deleted = host->delete_automation(p.id); !deleted) return fail(std::move(deleted.error()));
    return json::Value(json::Object{});
  });
  out[Method::ConfigureAutomations] =
      blocking_arm<api::ConfigureParams>([host](api::ConfigureParams p) -> Result<api::AutomationList> {
        if (auto set = host->set_max_concurrent_runs(p.max_concurrent_runs); !set) return fail(std::move(set.error()));
        return host->snapshot();
      });
  out[Method::ListAutomationPromptFiles] =
      blocking_arm<api::ProjectParams>([host](api::ProjectParams p) -> Result<tessarin::api::AutomationPromptFilesReply> {
        auto files = host->list_prompt_files(p.project_id);
        if (!files) return fail(std::move(files.error()));
        return tessarin::api::AutomationPromptFilesReply{std::move(*files)};
      });
  out[Method::ListAutomationRuns] = blocking_arm<api::RunsParams>([host](api::RunsParams p) -> Result<api::RunsReply> {
    auto runs = host->list_runs(p);
    if (!runs) return fail(std::move(runs.error()));
    return api::RunsReply{std::move(*runs)};
  });
  return out;
}

}  // namespace

Result<void> register_automations_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AutomationHost> host) {
  auto table_of_arms = host ? std::make_shared<const std::map<Method, dispatch::Arm>>(arms(host))
                            : std::make_shared<const std::map<Method, dispatch::Arm>>();
  return table.add_family(
      tessarin::api::MethodFamily::Automations,
      [table_of_arms](const tessarin::api::MethodInfo& info, json::Value params) -> rt::Awaitable<dispatch::CallResult> {
        const auto arm = table_of_arms->find(info.method);
        if (arm == table_of_arms->end())
          co_return rpc::rpc_fail(rpc::RpcError::message(std::string(dispatch::automations_unavailable)));
        // Params given as null mean every field absent.
        if (params.is_null()) params = json::Object{};
        co_return co_await arm->second.run(std::move(params));
      });
}

}  // namespace tessarin::engine::automations
