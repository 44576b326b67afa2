/*
 * Answers the requests an agent sends during a session, chiefly those for permission.
 * handle_request settles what it can at once and leaves the rest to ask_user, a task that waits
 * for the user's reply. While a question waits, its request id stands in open_requests under the
 * mutex, and whichever side removes the id sends the answer. That keeps ask_user and
 * cancel_open_questions from both replying to one request.
 */
#include "harness/acp/permissions.hpp"

#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "harness/acp/turn_messages.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::harness::acp {

namespace {

constexpr std::string_view log_target = "tessarin_harness::acp";

// One option of another kind, or without a kind, is enough for handle_request to treat the request
// as a real question and put it to the user even under auto-approval.
bool is_standard_kind(const json::Value& option) {
  if (!option.is_object()) return false;
  const auto* kind = option.find("kind");
  if (kind == nullptr || !kind->is_string()) return false;
  const auto& k = kind->as_string();
  return k == "allow_once" || k == "allow_always" || k == "reject_once" || k == "reject_always";
}

// The parameters are taken by value because the coroutine goes on after handle_request has
// returned; references to that call's arguments could dangle after the first suspension.
rt::Awaitable<void> ask_user(doc::UserInputQuestion question, json::Value options, json::Value id, JsonRpcClient client,
                             std::shared_ptr<UserInputRequester> input, std::shared_ptr<OpenQuestions> questions) {
  std::optional<std::vector<doc::UserInputAnswer>> answers;
  // Without a requester there is no one to ask, so `answers` stays unset and the reply becomes a
  // cancelled one.
  if (input) {
    auto receiver = input->request_approval({question});
    answers = co_await receiver.recv();
  }
  auto reply = answer_from_reply(options, question.id, answers);
  // Taken only after the wait, so the mutex is not held while the user thinks.
  std::lock_guard lock(questions->mutex);
  auto& open = questions->open_requests;
  // If the id is no longer listed, cancel_open_questions has taken it and answers it itself, and
  // the reply built here is dropped.
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (*it == id) {
      open.erase(it);
      client.respond(id, std::move(reply));
      break;
    }
  }
}

}  // namespace

json::Value selected_answer(const std::string& option_id) {
  json::Object inner;
  inner.set("outcome", "selected");
  inner.set("optionId", option_id);
  json::Object outer;
  outer.set("outcome", std::move(inner));
  return outer;
}

json::Value cancelled_answer() {
  json::Object inner;
  inner.set("outcome", "cancelled");
  json::Object outer;
  outer.set("outcome", std::move(inner));
  return outer;
}

json::Value most_permissive_answer(const json::Value& params) {
  const auto* options = params.find("options");
  if (options == nullptr || !options->is_array() || options->as_array().empty()) return cancelled_answer();
  const auto& list = options->as_array();
  const json::Value* chosen = nullptr;
  // The kind outranks the position: with allow_once listed first and allow_always second,
  // allow_always is chosen. Among options of the same kind the first one wins.
  for (auto wanted : {"allow_always", "allow_once"}) {
    for (const auto& option : list) {
      if (json::string_member_or_empty(option, "kind") == wanted) {
        chosen = &option;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) chosen = &list.front();
  auto id = json::string_member_or_empty(*chosen, "optionId");
  // An option without an id can't be named in the answer, so the request is cancelled instead.
  if (id.empty()) return cancelled_answer();
  return selected_answer(id);
}

void auto_answer(const JsonRpcClient& client, const json::Value& id, const std::string& method,
                 const json::Value& params) {
  if (method == permission_method) {
    client.respond(id, most_permissive_answer(params));
    return;
  }
  LOG_DEBUG(log_target, "unhandled server request: " + method);
  // -32601 is the JSON-RPC code for an unknown method. Replying with an error keeps the agent from
  // waiting for an answer that will not come.
  client.respond_error(id, -32601, "unsupported method: " + method);
}

doc::UserInputQuestion permission_question(const json::Value& params) {
  doc::UserInputQuestion question;
  // The new id is what answer_from_reply later uses to pick out the answer to this question.
  question.id = new_uuid_string();
  question.header = "Agent question";
  const auto* call = params.find("toolCall");
  const auto* title = call != nullptr ? call->find("title") : nullptr;
  question.question = title != nullptr && title->is_string() ? title->as_string() : "The agent needs your input.";
  if (const auto* options = params.find("options")) question.options = option_names(*options);
  return question;
}

// The user's reply holds the label that was shown, so it is matched against the option names and
// translated back to an id. With the options Yes (id y1) and No (id n1), the label "No" selects
// n1. Only the first label counts, and a missing reply or a label that matches no option gives a
// cancelled answer.
json::Value answer_from_reply(const json::Value& options, const std::string& question_id,
                              const std::optional<std::vector<doc::UserInputAnswer>>& answers) {
  if (!answers || !options.is_array()) return cancelled_answer();
  for (const auto& answer : *answers) {
    if (answer.question_id != question_id || answer.labels.empty()) continue;
    for (const auto& option : options.as_array()) {
      const auto* name = option.find("name");
      if (name == nullptr || !name->is_string() || name->as_string() != answer.labels.front()) continue;
      const auto* option_id = option.find("optionId");
      if (option_id != nullptr && option_id->is_string()) return selected_answer(option_id->as_string());
      return cancelled_answer();
    }
    // The first labelled answer to this question settles it; later answers are not tried when its
    // label matches no option.
    return cancelled_answer();
  }
  return cancelled_answer();
}

void handle_request(const rt::Executor& executor, const JsonRpcClient& client, const json::Value& id,
                    const std::string& method, const json::Value& params, const std::string& session_id,
                    const std::shared_ptr<OpenQuestions>& questions, const std::shared_ptr<UserInputRequester>& input,
                    Approvals approvals) {
  // Only a differing session id is turned away. A request without one, or with one that is not a
  // string, is handled as this session's own.
  if (const auto* sid = params.find("sessionId"); sid != nullptr && sid->is_string() && sid->as_string() != session_id) {
    client.respond(id, cancelled_answer());
    return;
  }
  if (method != permission_method) {
    auto_answer(client, id, method, params);
    return;
  }
  const auto* options = params.find("options");
  const bool has_options = options != nullptr && options->is_array() && !options->as_array().empty();
  bool all_standard = true;
  if (has_options)
    for (const auto& option : options->as_array()) all_standard = all_standard && is_standard_kind(option);
  // A request without options has nothing to grant or ask.
  if (!has_options) {
    client.respond(id, cancelled_answer());
    return;
  }
  // Standard options are granted without asking only where the chat
  // approves everything; a real question always goes to the user.
  if (all_standard && approvals.auto_approve) {
    client.respond(id, most_permissive_answer(params));
    return;
  }
  auto question = permission_question(params);
  // Drops the handles of finished tasks, so the list does not grow with every question of a long
  // session.
  std::erase_if(questions->tasks, [](const rt::JoinHandle<void>& task) { return task.is_finished(); });
  {
    std::lock_guard lock(questions->mutex);
    // The id must be listed before the task starts. A task that finished sooner would not find its
    // id and would send no reply, leaving the agent waiting.
    questions->open_requests.push_back(id);
  }
  questions->tasks.push_back(
      rt::spawn(executor, ask_user(std::move(question), *options, id, client, input, questions)));
}

void cancel_open_questions(OpenQuestions& questions, const JsonRpcClient& client) {
  // Aborting does not answer anything by itself; the agent gets its replies from the loop at the
  // end, which covers the ids still listed.
  for (auto& task : questions.tasks) task.abort();
  questions.tasks.clear();
  std::vector<json::Value> taken;
  {
    std::lock_guard lock(questions.mutex);
    // The swap empties the shared list under the lock, and the replies go out after it is
    // released. A task that still gets to its reply finds its id gone and stays silent, while a
    // request already answered is no longer in the list.
    taken.swap(questions.open_requests);
  }
  for (const auto& id : taken) client.respond(id, cancelled_answer());
}

}  // namespace tessarin::harness::acp
