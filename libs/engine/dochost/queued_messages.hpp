// The methods of a chat's queue of messages: queue a message, change its
// text, move it, remove it, send or steer it at once, and watch the queue.
// Sending turns a message into the command that the command drain carries
// out (queued_delivery.hpp); the edit leases are edit_leases.hpp's.
//
// Each is a task: the host check first where the method has one, the chat
// opened through the host, document work on the blocking pool, and every
// answer that follows a change only once the change is durable. A queue
// change that cannot be stored is taken back before the answer (the
// refusal), with `send_lock` held throughout so that delivery never sends
// it.
#pragma once

#include <memory>
#include <vector>

#include "api/queue/queue_params.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dochost/chat_views.hpp"

namespace tessarin::engine::dochost {

class DocHost;

// `agent`: the agent that queues it (the call's `agentOrigin`), kept on the
// entry and the commands it becomes.
rt::Awaitable<Result<api::QueuedIdReply>> queue_message(std::shared_ptr<DocHost> host, api::QueueMessageParams params,
                                                        std::optional<doc::AgentOrigin> agent = std::nullopt);
// The same with the id the entry (and the message it becomes) carries, for
// a caller that must tell later whether the chat holds it.
rt::Awaitable<Result<api::QueuedIdReply>> queue_message_as(std::shared_ptr<DocHost> host, api::QueueMessageParams params,
                                                           std::string entry_id,
                                                           std::optional<doc::AgentOrigin> agent = std::nullopt);
rt::Awaitable<Result<api::ChangedReply>> update_queued_message(std::shared_ptr<DocHost> host,
                                                               api::QueuedMessageParams params);
rt::Awaitable<Result<api::ChangedReply>> move_queued_message(std::shared_ptr<DocHost> host,
                                                             api::QueuedMessageParams params);
rt::Awaitable<Result<api::RemovedReply>> remove_queued_message(std::shared_ptr<DocHost> host,
                                                               api::QueuedMessageParams params);
rt::Awaitable<Result<api::SentReply>> send_queued_message_now(std::shared_ptr<DocHost> host,
                                                              api::QueuedMessageParams params);
rt::Awaitable<Result<api::SentReply>> steer_queued_message_now(std::shared_ptr<DocHost> host,
                                                               api::QueuedMessageParams params);
// The chat's queue view, current when it is handed over; the chat counts as
// busy while the subscription lives.
rt::Awaitable<Result<ViewSubscription<std::vector<doc::QueuedMessageEntry>>>> watch_queue(
    std::shared_ptr<DocHost> host, std::string chat_id);

}  // namespace tessarin::engine::dochost
