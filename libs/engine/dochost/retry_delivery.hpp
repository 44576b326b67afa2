// `RetryDelivery`: the user's "try again" for a chat whose input seems
// stuck. Prompts whose earlier attempt died (rejected, expired, or cut by a
// crash after the ledger took them) without their message reaching the
// transcript, or whose message stands last in it with nothing after it
// while no turn runs (a crash cut the start between the two), are issued
// again as new commands, the old attempt settled as superseded by the
// retry; then a full drain of the chat runs. Relaying pending commands to
// another hosting device comes with the chat rooms.
//
// Runs as a task; document and ledger reads run on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/chats/chat_params.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::engine::dochost {

class DocHost;

inline constexpr std::string_view superseded_by_retry = "interrupted before completion — superseded by retry";

struct AttemptLookups {
  // The message ids of the transcript.
  std::set<std::string, std::less<>> transcript;
  // The transcript's last message when it is the user's, nothing answers it
  // and no turn of the chat runs or is on its way: its attempt may be dead.
  std::optional<std::string> unanswered;
  // Whether the ledger holds the command; none when it could not be read.
  std::function<std::optional<bool>(std::string_view command_id)> in_ledger;
  std::function<bool(std::string_view command_id)> in_flight;
};

// The dead send attempts among the commands, one per message id (the
// latest issued; of equal times the first in list order), in list order.
std::vector<doc::SessionCommandEntry> dead_send_attempts(const std::vector<doc::SessionCommandEntry>& commands,
                                                         const AttemptLookups& lookups);

rt::Awaitable<Result<json::Value>> retry_delivery(std::shared_ptr<DocHost> host, api::ChatParams params);

}  // namespace tessarin::engine::dochost
