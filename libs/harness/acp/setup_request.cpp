#include "harness/acp/setup_request.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "harness/acp/permissions.hpp"

namespace tessarin::harness::acp {

namespace {

bool is_session_request(std::string_view method) {
  return method == "session/new" || method == "session/load" || method == "session/resume";
}

bool describes_session(const json::Value& params) {
  const auto* update = params.find("update");
  if (update == nullptr) return false;
  auto kind = json::string_member_copy(*update, "sessionUpdate");
  return kind == "current_mode_update" || kind == "available_commands_update" || kind == "config_option_update";
}

rt::Awaitable<void> await_reply(JsonRpcClient::PendingReply pending, rt::Sender<Result<json::Value>> out) {
  auto reply = co_await pending.get();
  (void)out.try_send(std::move(reply));
}

}  // namespace

HarnessError request_error(const Error& error) { return HarnessError::protocol(error.chain_text()); }

json::Value fold_updates(json::Value reply, const std::optional<std::string>& expected_session_id,
                         const std::deque<json::Value>& updates) {
  auto session_id = json::string_member_copy(reply, "sessionId");
  if (!session_id) session_id = expected_session_id;
  for (const auto& entry : updates) {
    auto entry_id = json::string_member_copy(entry, "sessionId");
    if (session_id ? entry_id != session_id : entry_id.has_value()) continue;
    const auto* update = entry.find("update");
    if (update == nullptr) continue;
    auto kind = json::string_member_copy(*update, "sessionUpdate");
    const json::Value* value = nullptr;
    std::string key;
    if (kind == "available_commands_update") {
      value = update->find("availableCommands");
      key = "availableCommands";
      if (value == nullptr || !value->is_array()) continue;
    } else if (kind == "config_option_update") {
      value = update->find("configOptions");
      key = "configOptions";
      if (value == nullptr || !value->is_array()) continue;
    } else if (kind == "current_mode_update") {
      auto mode = json::string_member_copy(*update, "currentModeId");
      if (!mode) continue;
      if (!reply.is_object()) reply = json::Object();
      auto& object = reply.as_object();
      auto* modes = object.find("modes");
      if (modes == nullptr || !modes->is_object()) {
        object.set("modes", json::Object());
        modes = object.find("modes");
      }
      modes->as_object().set("currentModeId", *mode);
      continue;
    } else {
      continue;
    }
    if (!reply.is_object()) reply = json::Object();
    reply.as_object().set(key, *value);
  }
  return reply;
}

void answer_setup_request(const JsonRpcClient& client, const JsonRpcRequest& request) {
  // Nothing is granted while a session is being set up: no chat settings
  // apply yet and no question can reach the user.
  if (request.method == permission_method) {
    client.respond(request.id, cancelled_answer());
    return;
  }
  auto_answer(client, request.id, request.method, request.params);
}

rt::Awaitable<HarnessResult<json::Value>> setup_request(const JsonRpcClient& client,
                                                        rt::Receiver<JsonRpcIncoming>& incoming, std::string method,
                                                        json::Value params, const rt::Clock& clock,
                                                        SetupLimit limit) {
  const bool session_request = is_session_request(method);
  const auto expected_session_id = json::string_member_copy(params, "sessionId");
  std::deque<json::Value> buffered;
  const auto collect = [&](JsonRpcIncoming item) {
    if (auto* notification = std::get_if<JsonRpcNotification>(&item)) {
      if (session_request && notification->method == "session/update" && describes_session(notification->params)) {
        if (buffered.size() == buffered_update_limit) buffered.pop_front();
        buffered.push_back(std::move(notification->params));
      }
    } else if (auto* request = std::get_if<JsonRpcRequest>(&item)) {
      answer_setup_request(client, *request);
    }
  };

  auto executor = co_await boost::asio::this_coro::executor;
  auto replies = rt::channel<Result<json::Value>>(1);
  auto pending = client.send_request(method, std::move(params));
  auto waiter = rt::spawn(executor, await_reply(std::move(pending), std::move(replies.sender)));
  rt::Notify never;
  std::optional<rt::Instant> until;
  if (limit.after) until = clock.now() + *limit.after;
  rt::DeadlineSource deadline{clock, until, never};
  rt::Select select;
  std::optional<Result<json::Value>> reply;
  while (!reply) {
    auto ready = select.ready(replies.receiver, incoming, deadline);
    auto which = co_await std::move(ready);
    if (which == 0) {
      reply = replies.receiver.try_recv();
      if (!reply) reply = Result<json::Value>(std::unexpected(Error(method + ": agent exited during setup")));
    } else if (which == 1) {
      auto item = incoming.try_recv();
      if (!item || std::holds_alternative<JsonRpcClosed>(*item)) {
        if (!item && !incoming.is_closed()) continue;
        waiter.abort();
        co_return harness_fail(HarnessError::protocol(method + ": agent exited during setup"));
      }
      collect(std::move(*item));
    } else {
      waiter.abort();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit.after.value_or(setup_time_limit)).count();
      co_return harness_fail(HarnessError::protocol(
          limit.text.value_or(fmt::format("{}: the agent did not answer within {}s", method, secs))));
    }
  }
  while (auto item = incoming.try_recv()) {
    if (std::holds_alternative<JsonRpcClosed>(*item)) break;
    collect(std::move(*item));
  }
  if (!*reply) co_return harness_fail(request_error(reply->error()));
  co_return fold_updates(std::move(**reply), expected_session_id, buffered);
}

}  // namespace tessarin::harness::acp
