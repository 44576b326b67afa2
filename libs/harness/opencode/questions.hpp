// OpenCode's questions as the user's: each question object of a
// `question.asked` event becomes a `UserInputQuestion` with the key its
// answer goes back under; the answers go back as one reply (or, when the
// question is dismissed, a refusal). Also the synthetic events of the
// pending-request sweep after the event stream reconnects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/questions.hpp"
#include "harness/adapter/session.hpp"
#include "harness/opencode/requests.hpp"

namespace tessarin::harness::opencode {

using KeyedQuestion = std::pair<std::string, doc::UserInputQuestion>;

// None when the element is not a question; `position` counts every element.
std::optional<KeyedQuestion> parse_question(const json::Value& element, std::size_t position);
json::Value synthetic_event(std::string type, json::Value properties);
// A question form of the newer route set as one `question.asked` event of the
// older shape (marked "form": true); none when it is no question form or
// none of its fields can be asked.
std::vector<json::Value> form_question_event(const json::Value& form);
// The elements of the list at `path` (unwrapped); none on any failure.
rt::Awaitable<std::vector<json::Value>> fetch_pending_list(OpenCodeServer& server, std::string path,
                                                           std::optional<std::string> directory);
// The permission and question requests already waiting on the server, as
// events of the stream's shape.
rt::Awaitable<std::vector<json::Value>> pending_requests(OpenCodeServer& server, std::vector<std::string> sessions,
                                                         std::optional<std::string> directory);

// {"answers": [[labels] per question]}, in the questions' order.
json::Value question_answers_body(const std::vector<KeyedQuestion>& questions,
                                  const std::vector<doc::UserInputAnswer>& answers);

// {"answer": {key: label, or [labels] for a multiple choice}}, in the
// questions' order: a form's reply.
json::Value form_answer_body(const std::vector<KeyedQuestion>& questions,
                             const std::vector<doc::UserInputAnswer>& answers);

struct QuestionReply {
  OpenCodeServer server;
  std::string request_id;
  // Set for a form of the newer route set: the reply goes to the session's
  // form, and a dismissed form is left unanswered.
  std::optional<std::string> form_session;
  std::vector<KeyedQuestion> questions;
  std::optional<std::string> directory;
  std::shared_ptr<UserInputRequester> requester;
  rt::CancellationToken turn_cancelled;
  rt::Sender<RequestOutcome> outcomes;
  std::uint64_t generation = 0;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<void> answer_question(QuestionReply reply);

}  // namespace tessarin::harness::opencode
