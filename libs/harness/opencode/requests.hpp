// The session's calls to the server: opening a session, the prompt bodies
// and their background delivery (two attempts, the landed check), the abort,
// the busy query, and the permission replies, asked of the user unless the
// chat auto-approves, with the retry engine over their fallback paths.
//
// Background tasks own what they are given and report only through the
// outcome channel, tagged with the turn's generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/session.hpp"
#include "harness/opencode/decoder.hpp"
#include "harness/opencode/server.hpp"

namespace tessarin::harness::opencode {

enum class OutcomeKind : std::uint8_t { Delivered, DeliveryFailed, PostFailed, Blocked };

struct RequestOutcome {
  OutcomeKind kind = OutcomeKind::Delivered;
  std::string text;
  std::uint64_t generation = 0;
};

// The agent goes with a session of the newer route set; the older one has no
// place for it.
rt::Awaitable<HarnessResult<std::string>> create_session(OpenCodeServer& server, std::optional<std::string> directory,
                                                         std::optional<std::string> agent = std::nullopt);

// "msg_", 12 hex digits of (milliseconds × 4096 + counter), 14 random
// base-62 characters: ids that sort in the order they were made, on the
// wall time of `clock`.
std::string new_message_id(const rt::Clock& clock);

std::string mime_for_path(std::string_view path);
std::string file_name(std::string_view path);
std::string file_url(std::string_view path);

using ModelSelection = std::pair<std::string, std::string>;
json::Value prompt_body(const std::string& text, const std::vector<std::string>& attachments,
                        const std::string& message_id, const std::optional<ModelSelection>& model,
                        const std::optional<std::string>& variant);
json::Value api_prompt_body(const std::string& text, const std::vector<std::string>& attachments,
                            std::optional<std::string> message_id);

rt::Awaitable<void> deliver_prompt(OpenCodeServer server, std::string path, std::optional<std::string> directory,
                                   json::Value body, rt::CancellationToken cancelled,
                                   rt::Sender<RequestOutcome> outcomes, std::uint64_t generation,
                                   const rt::Clock& clock);

// A POST nobody waits for (commands): a refusal or a failure is reported.
rt::Awaitable<void> post_in_background(OpenCodeServer server, std::string path, std::optional<std::string> directory,
                                       json::Value body, rt::Sender<RequestOutcome> outcomes, std::uint64_t generation);

rt::Awaitable<HarnessResult<json::Value>> abort_session(OpenCodeServer& server, const std::string& session,
                                                        std::optional<std::string> directory,
                                                        std::chrono::milliseconds limit, const rt::Clock& clock);
// Aborts the subagent sessions of a stopped turn: the ids the session task
// knows and, on the older route set, the parent's listed children, each
// once, all at once, under one deadline of `subagent_abort_limit`; a
// deadline that passes is only logged. Sends nothing back.
inline constexpr auto subagent_abort_limit = std::chrono::seconds(15);
rt::Awaitable<void> abort_subagents(OpenCodeServer server, std::string parent, std::vector<std::string> known,
                                    std::optional<std::string> directory, const rt::Clock& clock);
// Whether the server reports the session busy; an error when it cannot say.
// Without a limit of its own the request has the client's usual one.
rt::Awaitable<HarnessResult<bool>> session_busy(OpenCodeServer& server, const std::string& session,
                                                std::optional<std::string> directory,
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The answer of /session/status for `session` (the reply, unwrapped).
bool busy_in_status(const json::Value& status, const std::string& session);

struct ReplyAttempt {
  std::string path;
  json::Value body;
};
// Three passes at most, 1 s and 2 s apart; 10 s for each request. A 404 on
// every entry means the request is gone: success only when `still_pending`
// says the server no longer holds it.
rt::Awaitable<Result<void>> post_with_fallbacks(OpenCodeServer& server, std::vector<ReplyAttempt> attempts,
                                                std::optional<std::string> directory,
                                                std::function<rt::Awaitable<bool>()> still_pending,
                                                const rt::Clock& clock);

struct PermissionReply {
  OpenCodeServer server;
  PermissionAsk ask;
  std::optional<std::string> directory;
  bool auto_approve = false;
  std::shared_ptr<UserInputRequester> requester;
  // Cancelled with the turn: an unanswered question is then refused.
  rt::CancellationToken turn_cancelled;
  rt::Sender<RequestOutcome> outcomes;
  std::uint64_t generation = 0;
  std::reference_wrapper<const rt::Clock> clock;
};

// The question put to the user for a permission ("Allow" / "Deny").
doc::UserInputQuestion permission_question(const PermissionAsk& ask);
rt::Awaitable<void> answer_permission(PermissionReply reply);

}  // namespace tessarin::harness::opencode
