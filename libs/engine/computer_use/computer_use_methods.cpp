#include "engine/computer_use/computer_use_methods.hpp"

#include "api/computer_use/computer_use_params.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/computer_use/app_actions.hpp"
#include "engine/computer_use/desktop_commands.hpp"
#include "engine/computer_use/pixels.hpp"
#include "engine/computer_use/screen_actions.hpp"

#include <cmath>
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::computer_use {

namespace {

using Kind = ComputerUseError::Kind;

rpc::RpcError bad(std::string text) { return rpc::RpcError::bad_params(std::move(text)); }
rpc::RpcError plain(std::string text) { return rpc::RpcError::message(std::move(text)); }

template <class P>
Result<P> read_params(json::Value params, bool absent_allowed = false) {
  if (absent_allowed && params.is_null()) return P{};
  return json::read_parsed<P>(std::move(params));
}

dispatch::CallResult status_reply(ComputerUse& cu) { return rpc::RpcReply(json::to_value(cu.status_reply())); }

// Runs `work` in a blocking section; its ComputerUseError is the reply's text.
template <class F>
rt::Awaitable<dispatch::CallResult> blocking(F work) {
  auto outcome = co_await rt::run_blocking(work);
  if (!outcome) co_return rpc::rpc_fail(plain("computer use task failed: " + outcome.error().chain_text()));
  if (!*outcome) co_return rpc::rpc_fail(plain(outcome->error().text()));
  co_return rpc::RpcReply(std::move(**outcome));
}

CuResult<json::Value> screen_reply(CuResult<ScreenOutcome> outcome) {
  if (!outcome) return cu_fail(std::move(outcome.error()));
  return json::to_value(computer_use_action_reply(*outcome));
}

}  // namespace

CuResult<json::Value> tool_reply(CuResult<DesktopToolResult> result) {
  if (!result) return cu_fail(std::move(result.error()));
  return json::to_value(desktop_tool_reply(*result));
}

api::ComputerUseActionReply computer_use_action_reply(const ScreenOutcome& o) {
  api::ComputerUseActionReply reply;
  reply.frame = {o.id, o.kind, {o.region.x, o.region.y, o.region.width, o.region.height}, o.width, o.height};
  reply.action = o.action;
  if (o.measured) {
    reply.screen_changed = o.fraction >= visible_change;
    if (std::isfinite(o.fraction)) reply.changed_fraction = static_cast<double>(o.fraction);
  }
  reply.note = o.note;
  reply.image = {"image/png", bytes::base64_encode(o.png)};
  return reply;
}

api::DesktopToolReply desktop_tool_reply(const DesktopToolResult& r) {
  api::DesktopToolReply reply{r.app, r.app_id, r.window, r.action, r.window_changed, r.note, r.tree, {}, {}};
  if (r.image && r.image_size) {
    reply.image_size = api::ImageSize{r.image_size->first, r.image_size->second};
    reply.image = api::ReplyImage{"image/png", bytes::base64_encode(*r.image)};
  }
  return reply;
}

rt::Awaitable<dispatch::CallResult> handle_computer_use(std::shared_ptr<ComputerUse> cu, const api::MethodInfo& method,
                                                        json::Value params) {
  using api::Method;
  switch (method.method) {
    case Method::ComputerUseStatus: co_return status_reply(*cu);
    case Method::WatchComputerUse:
      co_return rpc::RpcReply(dispatch::make_watch_stream(
          cu->watch(), [](const api::ComputerUseStatus& s) { return json::to_value(s); }));
    case Method::SetComputerUseEnabled:
    case Method::SetComputerUsePersonalData:
    case Method::SetComputerUseClipboardSecrets: {
      auto p = read_params<api::SetEnabledParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      const auto m = method.method;
      // Turning off waits for the preview's worker: off the runtime's threads.
      auto work = [cu, m, on = p->enabled] {
        return m == Method::SetComputerUseEnabled       ? cu->set_enabled(on)
               : m == Method::SetComputerUsePersonalData ? cu->set_personal_data(on)
                                                         : cu->set_clipboard_secrets(on);
      };
      auto set = co_await rt::run_blocking(std::move(work));
      if (!set) co_return rpc::rpc_fail(plain("computer use task failed: " + set.error().chain_text()));
      if (!*set) co_return rpc::rpc_fail(plain(set->error().text()));
      co_return status_reply(*cu);
    }
    case Method::ComputerUseScreenshot: {
      auto p = read_params<api::LookParams>(std::move(params), true);
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      auto work = [cu, caller = p->caller.value_or("")] { return screen_reply(capture_screenshot(*cu, caller)); };
      auto reply = co_await blocking(std::move(work));
      co_return reply;
    }
    case Method::ComputerUseAction: {
      auto p = read_params<api::ActParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      auto work = [cu, caller = p->caller.value_or(""), action = p->action, frame = p->frame] {
        return screen_reply(perform_computer_use_action(*cu, caller, action, frame));
      };
      auto reply = co_await blocking(std::move(work));
      co_return reply;
    }
    case Method::ComputerUseApps: {
      auto p = read_params<api::LookParams>(std::move(params), true);
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      auto work = [cu, caller = p->caller.value_or("")]() -> CuResult<json::Value> {
        auto text = list_apps_op(*cu, caller);
        if (!text) return cu_fail(std::move(text.error()));
        return json::to_value(api::AppsReply{std::move(*text)});
      };
      auto reply = co_await blocking(std::move(work));
      co_return reply;
    }
    case Method::ComputerUseAppState: {
      auto p = read_params<api::AppParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      auto work = [cu, caller = p->caller.value_or(""), app = p->app]() {
        return tool_reply(get_app_state_op(*cu, caller, app));
      };
      auto reply = co_await blocking(std::move(work));
      co_return reply;
    }
    case Method::ComputerUseAppAction: {
      auto p = read_params<api::AppActParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      auto work = [cu, caller = p->caller.value_or(""), app = p->app, action = p->action]() {
        return tool_reply(app_action_op(*cu, caller, app, action));
      };
      auto reply = co_await blocking(std::move(work));
      co_return reply;
    }
    case Method::ComputerUseDesktop: {
      auto p = read_params<api::DesktopParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(bad(p.error().message()));
      auto request = std::make_shared<json::Value>(std::move(p->request));
      auto work = [cu, request, caller = p->caller.value_or("")]() -> CuResult<json::Value> {
        return tool_reply(run_desktop_tool(*cu, std::move(*request), caller));
      };
      auto reply = co_await blocking(std::move(work));
      co_return reply;
    }
    default: co_return rpc::rpc_fail(rpc::RpcError::unknown_method(std::string(method.name)));
  }
}

}  // namespace tessarin::engine::computer_use
