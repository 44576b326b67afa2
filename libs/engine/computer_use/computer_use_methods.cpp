/*
 * Connects the computer-use methods of the engine to the controller they share. Each arm holds a
 * shared pointer to that controller, moves the parameters it needs into a closure, and hands the
 * closure to a blocking section so that slow work stays off the runtime's threads. Failures come
 * back as ComputerUseError and become reply text in one place, while results are turned into API
 * replies before the closure ends. Status and watch are the exceptions: they answer directly,
 * without a blocking section.
 */
#include "engine/computer_use/computer_use_methods.hpp"

#include <cmath>
#include <type_traits>

#include "api/computer_use/computer_use_params.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/computer_use/app_actions.hpp"
#include "engine/computer_use/desktop_commands.hpp"
#include "engine/computer_use/pixels.hpp"
#include "engine/computer_use/screen_actions.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::computer_use {

namespace {

using Cu = std::shared_ptr<ComputerUse>;

// Runs `work` (a CuResult) in a blocking section; its ComputerUseError is
// the reply's text.
template <class F, class R = typename std::invoke_result_t<F&>::value_type>
rt::Awaitable<Result<R>> blocking(F work) {
  // Two layers can fail here. The outer one is the task itself, reported with its whole error
  // chain; the inner one is the ComputerUseError the work returned, reported as its text alone.
  auto outcome = co_await rt::run_blocking(std::move(work));
  if (!outcome) co_return fail("computer use task failed: " + outcome.error().chain_text());
  if (!*outcome) co_return fail(outcome->error().text());
  // A void result has no value to dereference, so it needs its own branch, chosen at compile time.
  if constexpr (std::is_void_v<R>) co_return Result<void>{};
  else co_return std::move(**outcome);
}

// One of the three switches; turning off waits for the preview's worker, so
// it runs off the runtime's threads. The reply is the status after it.
using Switch = CuResult<void> (ComputerUse::*)(bool);
// The switch is passed as a member pointer, so the three setters share one path. The status is
// read after the setter has returned, so it cannot be taken from before the change; a failed
// setter gives its error and no status.
rt::Awaitable<Result<api::ComputerUseStatus>> set_switch(Cu cu, Switch flip, bool on) {
  // Named first: GCC 12 destroys a temporary argument of an awaited coroutine twice.
  auto work = [cu, flip, on] { return ((*cu).*flip)(on); };
  auto set = co_await blocking(std::move(work));
  if (!set) co_return fail(std::move(set.error()));
  co_return cu->status_reply();
}

// Called inside the blocking closure, so the base64 encoding of the image is also done off the
// runtime's threads.
CuResult<api::ComputerUseActionReply> screen_reply(CuResult<ScreenOutcome> outcome) {
  if (!outcome) return cu_fail(std::move(outcome.error()));
  return computer_use_action_reply(*outcome);
}

// Does for app and desktop tool calls what `screen_reply` does for the screen: an error passes
// through unchanged, and a result is encoded while still in the blocking section.
CuResult<api::DesktopToolReply> tool_reply(CuResult<DesktopToolResult> result) {
  if (!result) return cu_fail(std::move(result.error()));
  return desktop_tool_reply(*result);
}

}  // namespace

api::ComputerUseActionReply computer_use_action_reply(const ScreenOutcome& o) {
  api::ComputerUseActionReply reply;
  reply.frame = {o.id, o.kind, {o.region.x, o.region.y, o.region.width, o.region.height}, o.width, o.height};
  reply.action = o.action;
  // Without a measurement both change fields keep their defaults, which is not the same as
  // reporting no change. With one, a NaN fraction compares false and so reads as unchanged, and a
  // fraction that is not finite is left out of the reply.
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
  // The image and its size go out together or not at all: if either is absent, both reply fields
  // stay empty.
  if (r.image && r.image_size) {
    reply.image_size = api::ImageSize{r.image_size->first, r.image_size->second};
    reply.image = api::ReplyImage{"image/png", bytes::base64_encode(*r.image)};
  }
  return reply;
}

Result<void> register_computer_use_methods(dispatch::MethodTableBuilder& table, Cu cu) {
  using api::Method;
  using dispatch::make_arm;
  // Null params of a look are a look without a caller's name.
  using Look = std::optional<api::LookParams>;
  // Absent params and an absent name both give an empty caller, so the operations get a string in
  // each case.
  auto caller_of = [](const Look& p) { return p ? p->caller.value_or("") : std::string(); };
  const std::pair<Method, dispatch::Arm> arms[] = {
      {Method::ComputerUseStatus, make_arm([cu] { return cu->status_reply(); })},
      {Method::WatchComputerUse, make_arm([cu] {
         // The stream carries the same status type that the status method replies with, turned
         // into JSON for each item.
         return dispatch::make_watch_stream(cu->watch(), [](const api::ComputerUseStatus& s) { return json::to_value(s); });
       })},
      {Method::SetComputerUseEnabled, make_arm<api::SetEnabledParams>([cu](api::SetEnabledParams p) {
         return set_switch(cu, &ComputerUse::set_enabled, p.enabled);
       })},
      {Method::SetComputerUsePersonalData, make_arm<api::SetEnabledParams>([cu](api::SetEnabledParams p) {
         return set_switch(cu, &ComputerUse::set_personal_data, p.enabled);
       })},
      {Method::SetComputerUseClipboardSecrets, make_arm<api::SetEnabledParams>([cu](api::SetEnabledParams p) {
         return set_switch(cu, &ComputerUse::set_clipboard_secrets, p.enabled);
       })},
      {Method::ComputerUseScreenshot, make_arm<Look>([cu, caller_of](Look p) {
         return blocking([cu, caller = caller_of(p)] { return screen_reply(capture_screenshot(*cu, caller)); });
       })},
      {Method::ComputerUseAction, make_arm<api::ActParams>([cu](api::ActParams p) {
         // The closure owns the caller, action and frame, because `p` is gone once the arm has
         // returned its awaitable and the work may still be waiting to run.
         return blocking([cu, caller = p.caller.value_or(""), action = std::move(p.action), frame = p.frame] {
           return screen_reply(perform_computer_use_action(*cu, caller, action, frame));
         });
       })},
      {Method::ComputerUseApps, make_arm<Look>([cu, caller_of](Look p) {
         // The return type is spelled out because the two returns have different types, an
         // unexpected error and a reply, and could not be deduced.
         return blocking([cu, caller = caller_of(p)]() -> CuResult<api::AppsReply> {
           auto text = list_apps_op(*cu, caller);
           if (!text) return cu_fail(std::move(text.error()));
           return api::AppsReply{std::move(*text)};
         });
       })},
      {Method::ComputerUseAppState, make_arm<api::AppParams>([cu](api::AppParams p) {
         return blocking([cu, caller = p.caller.value_or(""), app = std::move(p.app)] {
           return tool_reply(get_app_state_op(*cu, caller, app));
         });
       })},
      {Method::ComputerUseAppAction, make_arm<api::AppActParams>([cu](api::AppActParams p) {
         return blocking([cu, caller = p.caller.value_or(""), app = std::move(p.app), action = std::move(p.action)] {
           return tool_reply(app_action_op(*cu, caller, app, action));
         });
       })},
      {Method::ComputerUseDesktop, make_arm<api::DesktopParams>([cu](api::DesktopParams p) {
         // Captures of a closure that is not mutable are const and could not be moved from. The
         // shared pointer lets the request be moved out of what it points to, which empties it, so
         // this closure is good for one run.
         auto request = std::make_shared<json::Value>(std::move(p.request));
         return blocking([cu, request, caller = p.caller.value_or("")] {
           return tool_reply(run_desktop_tool(*cu, std::move(*request), caller));
         });
       })},
  };
  // Stops at the first arm the table refuses and returns that error; arms added before it are not
  // taken back here.
  for (const auto& [method, arm] : arms)
    if (auto r = table.add(method, arm); !r) return r;
  return {};
}

}  // namespace tessarin::engine::computer_use
