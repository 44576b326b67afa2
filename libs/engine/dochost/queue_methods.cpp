/*
 * Binds the queue's API methods to their handlers in the dispatch table. register_queue_methods
 * passes each pair through add, which wraps the handler and the shared host in an arm for one
 * parameter type. Two entries need an adapter first: queue_message_arm reads the same JSON value
 * twice, and queue_stream turns a queue subscription into a reply stream.
 */
#include "engine/dochost/queue_methods.hpp"

#include "api/chats/chat_params.hpp"
#include "api/methods/call_route.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/edit_leases.hpp"
#include "engine/dochost/queue_command.hpp"
#include "engine/dochost/queued_messages.hpp"
#include "engine/dochost/retry_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

// Each item is the whole queue; the subscription's guard lives with the
// stream, so the chat counts as watched until the stream ends.
rt::Awaitable<Result<rpc::ReplyStreamPtr>> queue_stream(std::shared_ptr<DocHost> host, api::ChatParams params) {
  auto subscribed = co_await watch_queue(std::move(host), std::move(params.chat_id));
  // A failed subscription is answered as an ordinary error, before any stream exists.
  if (!subscribed) co_return std::unexpected(subscribed.error());
  auto build = [guard = std::move(subscribed->guard)](const std::vector<doc::QueuedMessageEntry>& entries) {
    return json::to_value(api::QueueItem{entries});
  };
  co_return dispatch::make_watch_stream(std::move(subscribed->receiver), std::move(build));
}

// Who queues a message is read beside its params (the record names no
// origin): the agent the door stamped, or one the call names.
struct QueuedBy {
  std::optional<doc::AgentOrigin> agent_origin;
};
TESSARIN_JSON_RECORD(QueuedBy, "QueuedBy", (agent_origin, "agentOrigin", optional));

rt::Awaitable<Result<api::QueuedIdReply>> queue_message_arm(std::shared_ptr<DocHost> host, json::Value params) {
  // Must come before the next statement, which moves params away. The agent is handed on as a
  // separate argument because the message's own record has no place for it.
  auto agent = api::read_route_record<QueuedBy>(params).agent_origin;
  auto read = dispatch::read_params<api::QueueMessageParams>(std::move(params));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return co_await queue_message(std::move(host), std::move(*read), std::move(agent));
}

// Params must be what the handler takes as its second argument. The arm keeps its own reference to
// the host and copies it into each call, since the same arm serves many calls; the host therefore
// lives at least as long as the arm.
template <class Params, class Handler>
Result<void> add(dispatch::MethodTableBuilder& table, api::Method method, std::shared_ptr<DocHost> host,
                 Handler handler) {
  return table.add(method, dispatch::make_arm<Params>([host, handler](Params params) {
                     return handler(host, std::move(params));
                   }));
}

}  // namespace

// Stops at the first entry the table refuses and returns that error; entries added before it are
// not removed here.
Result<void> register_queue_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host) {
  using api::Method;
  using Queued = api::QueuedMessageParams;
  // With json::Value as the parameter type the arm gets the raw value, which it needs to find the
  // agent as well as the message.
  if (auto r = add<json::Value>(table, Method::QueueMessage, host, queue_message_arm); !r) return r;
  // The next five share one parameter type, so the compiler would not notice a handler paired with
  // the wrong method.
  if (auto r = add<Queued>(table, Method::UpdateQueuedMessage, host, update_queued_message); !r) return r;
  if (auto r = add<Queued>(table, Method::MoveQueuedMessage, host, move_queued_message); !r) return r;
  if (auto r = add<Queued>(table, Method::RemoveQueuedMessage, host, remove_queued_message); !r) return r;
  if (auto r = add<Queued>(table, Method::SendQueuedMessageNow, host, send_queued_message_now); !r) return r;
  if (auto r = add<Queued>(table, Method::SteerQueuedMessageNow, host, steer_queued_message_now); !r) return r;
  if (auto r = add<api::BeginQueuedMessageEditParams>(table, Method::BeginQueuedMessageEdit, host,
                                                      begin_queued_message_edit);
      !r)
    return r;
  if (auto r = add<api::RenewQueuedMessageEditParams>(table, Method::RenewQueuedMessageEdit, host,
                                                      renew_queued_message_edit);
      !r)
    return r;
  if (auto r = add<api::FinishQueuedMessageEditParams>(table, Method::FinishQueuedMessageEdit, host,
                                                       finish_queued_message_edit);
      !r)
    return r;
  if (auto r = add<api::ChatParams>(table, Method::RetryDelivery, host, retry_delivery); !r) return r;
  if (auto r = add<api::QueueCommandParams>(table, Method::QueueCommand, host, queue_command); !r) return r;
  return add<api::ChatParams>(table, Method::WatchQueue, host, queue_stream);
}

}  // namespace tessarin::engine::dochost
