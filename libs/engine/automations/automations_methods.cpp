/*
 * Turns automations requests into calls on one shared AutomationHost and adds them to the
 * dispatcher's table. register_automations_methods has arms build one arm per method, then wraps
 * each so that null params are accepted before the arm's own handler runs. Synchronous work that
 * may block goes through blocking_arm, while handlers that await stay coroutines on plain
 * make_arm. Failures from the host travel back as the reply's error, and several calls with
 * nothing to report answer an empty JSON object. The two sign-in arms also depend on sharing one
 * LinearSignIn.
 */
#include "engine/automations/automations_methods.hpp"

#include <map>

#include "api/automations/automation_list.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/linear_methods.hpp"
#include "engine/automations/linear_oauth.hpp"
#include "engine/automations/proposals.hpp"
#include "engine/automations/run_controls.hpp"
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
  // Out is whatever fn returns for Params, so the reply type follows from the handler. fn is
  // copied into each call's work because the arm can serve many calls, while the params are moved
  // through, which is why the inner lambda is mutable.
  return dispatch::make_arm<Params>([fn](Params p) -> rt::Awaitable<Out> {
    // Named, not a temporary inside co_await: GCC 12 mishandles those.
    auto work = [fn, p = std::move(p)]() mutable { return fn(std::move(p)); };
    co_return co_await rt::run_blocking(std::move(work));
  });
}

// The host is taken by value: a coroutine can be suspended after its caller's arguments are gone,
// so a reference here could dangle.
rt::Awaitable<Result<api::RunsReply>> run_now(std::shared_ptr<AutomationHost> host, api::RunParams p) {
  auto runs = co_await run_automation(std::move(host), std::move(p));
  if (!runs) co_return fail(std::move(runs.error()));
  co_return api::RunsReply{std::move(*runs)};
}

rt::Awaitable<Result<json::Value>> update_run(std::shared_ptr<AutomationHost> host, api::UpdateRunParams p) {
  // all_read takes precedence: run_id, read and archived are not looked at, and the reply is an
  // empty object instead of a run.
  if (p.all_read) {
    auto marked = co_await mark_all_read(std::move(host));
    if (!marked) co_return fail(std::move(marked.error()));
    co_return json::Value(json::Object{});
  }
  // Checked only here because run_id may be left out when all_read is used; the dereference below
  // relies on it.
  if (!p.run_id) co_return fail("runId is required");
  auto run = co_await mark_run(std::move(host), std::move(*p.run_id), p.read, p.archived);
  if (!run) co_return fail(std::move(run.error()));
  co_return json::to_value(*run);
}

// Builds the complete automation to propose in three steps: pick a starting JSON value, merge the
// patch over it, and read the result back as a typed Automation. If both automation and
// automation_id are given, the automation is the start and the id is still handed to
// propose_change.
Result<api::PendingChange> propose(AutomationHost& host, api::ProposeParams p) {
  json::Value start;
  if (p.automation) {
    start = std::move(*p.automation);
  } else if (p.automation_id) {
    // A local copy of the list keeps the iterator valid while the entry is read. The entry is then
    // turned into separate JSON, so merging the patch does not alter the host's own automation.
    const api::AutomationList view = host.snapshot();
    const auto entry = std::find_if(view.automations.begin(), view.automations.end(),
                                    [&](const api::AutomationListEntry& e) { return e.automation.id == *p.automation_id; });
    if (entry == view.automations.end()) return fail("Automation not found");
    auto value = json::to_value_checked(entry->automation);
    if (!value) return fail(std::move(value.error()));
    start = std::move(*value);
  } else {
    return fail("automation or automationId is required");
  }
  if (p.patch) json_merge_patch(start, *p.patch);
  // Reading after the merge is what checks the shape: a patch can leave a value that no longer
  // fits Automation, and that must fail before a proposal is recorded.
  auto proposed = json::read_parsed<api::Automation>(std::move(start));
  if (!proposed) return fail("invalid automation: " + proposed.error().message());
  return propose_change(host, std::move(p.automation_id), std::move(*proposed), std::move(p.chat_id),
                        std::move(p.note));
}

// The lambdas copy the host pointer and the Linear settings. Capturing either by reference would
// dangle, since both arguments are gone once registration has returned while the arms go on
// serving calls.
std::map<Method, dispatch::Arm> arms(const std::shared_ptr<AutomationHost>& host, const LinearSignInSettings& linear) {
  std::map<Method, dispatch::Arm> out;
  out[Method::ListAutomations] = dispatch::make_arm([host] { return host->snapshot(); });
  // Each call takes its own watch from the host, and the lambda turns each view into JSON for the
  // stream.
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
  // The return type is spelled out because the error and the value returned below have different
  // types, so it could not be deduced; blocking_arm also takes the arm's reply type from it.
  out[Method::DeleteAutomation] = blocking_arm<api::IdParams>([host](api::IdParams p) -> Result<json::Value> {
    if (auto deleted = host->delete_automation(p.id); !deleted) return fail(std::move(deleted.error()));
    return json::Value(json::Object{});
  });
  out[Method::ConfigureAutomations] =
      blocking_arm<api::ConfigureParams>([host](api::ConfigureParams p) -> Result<api::AutomationList> {
        // The limit is set before the snapshot is taken, and a refused limit answers its error
        // without a listing.
        if (auto set = host->set_max_concurrent_runs(p.max_concurrent_runs); !set) return fail(std::move(set.error()));
        return host->snapshot();
      });
  out[Method::ListAutomationPromptFiles] =
      blocking_arm<api::ProjectParams>([host](api::ProjectParams p) -> Result<tessarin::api::AutomationPromptFilesReply> {
        auto files = host->list_prompt_files(p.project_id);
        if (!files) return fail(std::move(files.error()));
        return tessarin::api::AutomationPromptFilesReply{std::move(*files)};
      });
  // run_now is a coroutine that waits for the run, so it takes plain make_arm and holds no thread
  // of the blocking pool meanwhile.
  out[Method::RunAutomation] =
      dispatch::make_arm<api::RunParams>([host](api::RunParams p) { return run_now(host, std::move(p)); });
  out[Method::CancelAutomationRun] = dispatch::make_arm<api::RunIdParams>(
      [host](api::RunIdParams p) { return cancel_run(host, std::move(p.run_id)); });
  out[Method::ReportAutomationResult] =
      dispatch::make_arm<api::ReportParams>([host](api::ReportParams p) { return report_result(host, std::move(p)); });
  out[Method::UpdateAutomationRun] = dispatch::make_arm<api::UpdateRunParams>(
      [host](api::UpdateRunParams p) { return update_run(host, std::move(p)); });
  out[Method::TestAutomationPreflight] = dispatch::make_arm<api::PreflightParams>(
      [host](api::PreflightParams p) { return test_preflight(host, std::move(p.automation)); });
  out[Method::RescheduleAutomation] = blocking_arm<api::RescheduleParams>(
      [host](api::RescheduleParams p) { return reschedule_from_chat(*host, p.chat_id, p.at.at); });
  out[Method::GetAutomationMemory] = blocking_arm<api::IdParams>([host](api::IdParams p) -> Result<api::MemoryReply> {
    auto content = get_memory(*host, p.id);
    if (!content) return fail(std::move(content.error()));
    return api::MemoryReply{std::move(*content)};
  });
  out[Method::SetAutomationMemory] = blocking_arm<api::MemoryParams>([host](api::MemoryParams p) -> Result<json::Value> {
    std::string id;
    // An explicit id wins over chat_id. With only a chat given, the automation is looked up from
    // it first, and a failed lookup ends the call before any memory is written.
    if (p.id) {
      id = *p.id;
    } else if (p.chat_id) {
      auto found = automation_of_chat(*host, *p.chat_id);
      if (!found) return fail(std::move(found.error()));
      id = std::move(*found);
    } else {
      return fail("id is required");
    }
    if (auto set = set_memory(*host, id, p.content); !set) return fail(std::move(set.error()));
    return json::Value(json::Object{});
  });
  out[Method::GetAutomationRunTools] =
      blocking_arm<api::AutomationChatParams>([host](api::AutomationChatParams p) -> Result<api::RunToolsReply> {
        auto servers = run_tools(*host, p.chat_id, p.run_key.value_or(""));
        if (!servers) return fail(std::move(servers.error()));
        return api::RunToolsReply{std::move(*servers)};
      });
  out[Method::ProposeAutomationChange] =
      blocking_arm<api::ProposeParams>([host](api::ProposeParams p) { return propose(*host, std::move(p)); });
  out[Method::ResolveAutomationChange] =
      blocking_arm<api::ResolveParams>([host](api::ResolveParams p) -> Result<api::ResolveReply> {
        auto resolved = resolve_change(*host, p.change_id, p.approve);
        if (!resolved) return fail(std::move(resolved.error()));
        return api::ResolveReply{std::move(*resolved)};
      });
  out[Method::ConnectAutomationIntegration] = dispatch::make_arm<api::IntegrationKeyParams>(
      [host, linear](api::IntegrationKeyParams p) { return connect_integration(host, std::move(p), linear.endpoints); });
  // Only the endpoints are needed to disconnect, whereas listing teams and starting a sign-in take
  // the whole settings. Whatever the host call yields on success is dropped for an empty object.
  out[Method::DisconnectAutomationIntegration] = dispatch::make_arm<api::DisconnectIntegrationParams>(
      [host, linear](api::DisconnectIntegrationParams p) -> rt::Awaitable<Result<json::Value>> {
        auto gone = co_await disconnect_integration(host, std::move(p.name), linear.endpoints);
        if (!gone) co_return fail(std::move(gone.error()));
        co_return json::Value(json::Object{});
      });
  out[Method::ListLinearTeams] = dispatch::make_arm<api::NoIntegrationParams>(
      [host, linear](api::NoIntegrationParams) { return list_linear_teams(host, linear); });
  // One object serves both sign-in arms, so that a poll sees the login that start began. It is
  // created once per registration and not per caller, so all callers share the same sign-in state.
  auto sign_in = std::make_shared<LinearSignIn>();
  out[Method::StartAutomationIntegrationLogin] = dispatch::make_arm<api::IntegrationNameParams>(
      [host, sign_in, linear](api::IntegrationNameParams p) -> rt::Awaitable<Result<api::SignInUrlReply>> {
        // Any other name is refused before the sign-in state is touched.
        if (p.name != linear_integration) co_return fail("Unknown integration " + p.name);
        auto url = co_await sign_in->start(host, linear);
        if (!url) co_return fail(std::move(url.error()));
        co_return api::SignInUrlReply{std::move(*url)};
      });
  out[Method::PollAutomationIntegrationLogin] = dispatch::make_arm<api::PollIntegrationLoginParams>(
      [sign_in](api::PollIntegrationLoginParams p) -> rt::Awaitable<Result<json::Value>> {
        // poll is not awaited: it answers at once with the current state, and the cancel flag goes
        // through the same call.
        co_return sign_in->poll(p.cancel);
      });
  out[Method::ListAutomationRuns] = blocking_arm<api::RunsParams>([host](api::RunsParams p) -> Result<api::RunsReply> {
    auto runs = host->list_runs(p);
    if (!runs) return fail(std::move(runs.error()));
    return api::RunsReply{std::move(*runs)};
  });
  return out;
}

}  // namespace

// Stops at the first method the table refuses and returns that error; the arms added before it are
// not taken out again here.
Result<void> register_automations_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AutomationHost> host,
                                          LinearSignInSettings linear) {
  // Without the host no arm is added: the dispatcher answers the family's
  // methods that automations are not available.
  if (!host) return {};
  // The map returned by arms lives until the loop ends, and its values are not const, so each
  // arm's run function can be moved out into the wrapper.
  for (auto& [method, arm] : arms(host, std::move(linear))) {
    // Params given as null mean every field absent.
    dispatch::Arm read_null_as_empty{arm.reply, [run = std::move(arm.run)](tessarin::api::CallEnvelope call) {
                                       // Only null is replaced; any other value reaches the arm as
                                       // it came. The envelope is taken by value, so the change
                                       // stays within this call.
                                       if (call.params.is_null()) call.params = json::Object{};
                                       return run(std::move(call));
                                     }};
    if (auto added = table.add(method, std::move(read_null_as_empty)); !added) return added;
  }
  return {};
}

}  // namespace tessarin::engine::automations
