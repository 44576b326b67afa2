/*
 * Carries configuration changes to a running Claude Code session and answers the requests the CLI
 * makes itself. A change goes out as numbered requests that wait in the pending table until an
 * answer with the same id arrives or their deadline passes. A refusal or a silence sets the resend
 * flag, which makes the next change send model and settings again even if neither differs. In the
 * other direction, a tool request is sorted by permission: it is answered at once, or a spawned
 * task waits for the user and replies through its own clone of the line queue.
 */
#include "harness/claude/control.hpp"

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/claude/settings.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::harness::claude {

namespace {

constexpr std::string_view log_target = "tessarin_harness::claude";

std::optional<std::string> model_value(const SessionStart& s) { return model_arg(s); }

// No model becomes JSON null, so the pending and failed tables can store and compare it like a
// named one.
json::Value model_json(const std::optional<std::string>& model) {
  return model ? json::Value(*model) : json::Value(nullptr);
}

// The first of `keys` whose value has the wanted kind.
const json::Value* first_of(const json::Value& object, std::initializer_list<const char*> keys, json::Kind kind) {
  // A key whose value has the wrong kind is passed over, not taken as the result: for "header": 5
  // and "title": "Scope", asking for a string gives "Scope".
  for (const char* key : keys)
    if (const json::Value* v = object.find(key); v && v->kind() == kind) return v;
  return nullptr;
}

// "value" is looked up only when "label" is absent. An option without a usable text gives an empty
// label instead of being dropped, so the labels keep the positions of the input.
std::string option_label(const json::Value& option) {
  if (option.is_string()) return option.as_string();
  if (option.is_object()) {
    const json::Value* v = option.find("label");
    if (!v) v = option.find("value");
    if (v && v->is_string()) return v->as_string();
  }
  return {};
}

// Guarantees an object, because answered_input sets a member through as_object().
json::Value input_object(const json::Value& input) { return input.is_object() ? input : json::Value(json::Object()); }

}  // namespace

bool ControlState::change(const SessionStart& current, const SessionStart& next, StdinLines& stdin_lines,
                          rt::Instant now) {
  // Goes up on every call, even one that sends nothing, so ids are not reused while this state
  // lives. The third call would use tessarin_model_3 and tessarin_settings_3.
  ++counter;
  const auto deadline = now + control_deadline;
  // Read and cleared in one step: a refusal or silence forces one full round, and only another
  // failure forces the next.
  const bool force = std::exchange(resend, false);
  const std::string n = std::to_string(counter);
  const auto next_model = model_value(next);
  if (force || next_model != model_value(current)) {
    std::string id = "tessarin_model_" + n;
    // Recorded before the line is queued, so that the answer finds its entry. The stored value is
    // what on_response later compares with the last refused one.
    pending[id] = PendingControl{model_json(next_model), "model", deadline};
    if (!stdin_lines.send_line(control_request_line(id, json::to_value(SetModelRequest{"set_model", next_model}))))
      return false;
  }
  auto next_settings = json::to_value(flag_settings(next));
  // Compared in JSON form, which is also the form that is sent and remembered on refusal.
  if (force || next_settings != json::to_value(flag_settings(current))) {
    std::string id = "tessarin_settings_" + n;
    pending[id] = PendingControl{next_settings, "settings", deadline};
    if (!stdin_lines.send_line(
            control_request_line(id, json::to_value(ApplyFlagSettingsRequest{"apply_flag_settings", next_settings}))))
      return false;
  }
  return true;
}

std::optional<doc::AgentEvent> ControlState::on_response(const ControlResponseBody& body) {
  auto text = control_error_text(body);
  auto it = pending.find(body.request_id);
  // An answer that comes after sweep dropped its request ends here: a failure is only logged, and
  // neither the resend flag nor the failed table changes.
  if (it == pending.end()) {
    if (text) LOG_WARN(log_target, "control request failed: " + *text, {"request", body.request_id});
    return std::nullopt;
  }
  // Taken out before the erase, which destroys the map element; the rest of the method needs its
  // value and kind.
  PendingControl entry = std::move(it->second);
  pending.erase(it);
  if (!text) {
    // A success forgets the last refusal of this kind, so the same value is reported again if it
    // is refused later.
    failed.erase(entry.what);
    return std::nullopt;
  }
  // Set before the duplicate check, so a refusal that is not shown to the user still leads to
  // another try.
  resend = true;
  // One notice per refused value in a row: model "a" refused gives an error, the resent "a"
  // refused again gives none, then "b" refused gives an error and takes the place of "a" in the
  // table. Model and settings are tracked apart.
  if (auto f = failed.find(entry.what); f != failed.end() && f->second == entry.value) return std::nullopt;
  failed[entry.what] = entry.value;
  return doc::event::Error{"Claude could not change its " + entry.what + ": " + *text};
}

void ControlState::sweep(rt::Instant now) {
  bool any = false;
  for (auto it = pending.begin(); it != pending.end();) {
    // A deadline equal to now has passed: a request sent at second 0 is dropped by a sweep at
    // second 30. Using the iterator that erase returns keeps the walk valid.
    if (it->second.deadline <= now) {
      LOG_WARN(log_target, "control request unanswered", {"request", it->first});
      it = pending.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) resend = true;
}

// Scans the whole table because the map is ordered by id, not by time. Empty when nothing is
// pending, so there is nothing to wake up for.
std::optional<rt::Instant> ControlState::next_deadline() const {
  std::optional<rt::Instant> at;
  for (const auto& [id, entry] : pending)
    if (!at || entry.deadline < *at) at = entry.deadline;
  return at;
}

// Any subtype other than "error" counts as success. A failure always yields some text: a trimmed
// string, an object's "message", the whole object as JSON, or the fixed sentence for a blank
// string or another kind.
std::optional<std::string> control_error_text(const ControlResponseBody& body) {
  if (body.subtype != "error") return std::nullopt;
  constexpr const char* failed_text = "the request failed";
  if (!body.error) return failed_text;
  const json::Value& e = *body.error;
  if (e.is_string()) {
    auto trimmed = text::trim(e.as_string());
    return trimmed.empty() ? std::string(failed_text) : std::string(trimmed);
  }
  if (e.is_object()) {
    const json::Value* message = e.find("message");
    if (message && message->is_string()) return message->as_string();
    return json::write(e);
  }
  return failed_text;
}

std::vector<doc::UserInputQuestion> questions_from_input(const json::Value& input) {
  std::vector<doc::UserInputQuestion> out;
  const json::Value* list = input.find("questions");
  if (!list || !list->is_array()) return out;
  for (const auto& element : list->as_array()) {
    doc::UserInputQuestion q;
    // The id is made up here and differs on each parse. The answers refer to it, so answered_input
    // must get the same vector that was shown to the user.
    q.id = new_uuid_string();
    const json::Value* header = first_of(element, {"header", "title"}, json::Kind::String);
    q.header = header ? header->as_string() : "Question";
    const json::Value* text = first_of(element, {"question", "prompt"}, json::Kind::String);
    q.question = text ? text->as_string() : std::string();
    const json::Value* multi = first_of(element, {"multiSelect", "multi_select"}, json::Kind::Bool);
    q.multi_select = multi && multi->as_bool();
    if (const json::Value* options = element.find("options"); options && options->is_array()) {
      for (const auto& option : options->as_array()) q.options.push_back(option_label(option));
      for (auto& d : proto::option_details_from_json(options->as_array()))
        q.option_details.push_back(doc::UserInputOptionDetail{std::move(d.description), std::move(d.preview)});
    }
    out.push_back(std::move(q));
  }
  return out;
}

json::Value answered_input(const json::Value& input, const std::vector<doc::UserInputQuestion>& questions,
                           const std::vector<doc::UserInputAnswer>& answers) {
  json::Object answered;
  // With labels "A" and "B", a multi-select question gets the list of both and a single one gets
  // "A". A question without an answer still gets an entry, an empty list or an empty string.
  for (const auto& q : questions) {
    const std::vector<std::string>* labels = nullptr;
    for (const auto& a : answers)
      if (a.question_id == q.id) {
        labels = &a.labels;
        break;
      }
    json::Value value;
    if (q.multi_select) {
      json::Array list;
      if (labels)
        for (const auto& l : *labels) list.emplace_back(l);
      value = std::move(list);
    } else {
      value = json::Value(labels && !labels->empty() ? labels->front() : std::string());
    }
    // Keyed by the question's text, because the CLI never saw the generated id.
    answered.set(q.question, std::move(value));
  }
  // Works on a copy, so the other members of the tool input go back to the CLI unchanged.
  json::Value updated = input_object(input);
  updated.as_object().set("answers", std::move(answered));
  return updated;
}

// The parameters are taken by value because the coroutine outlives the call that spawned it. With
// no requester, or when the wait ends without a result, the tool is still allowed with empty
// answers, so the CLI gets its reply.
rt::Awaitable<void> answer_user_question(std::string request_id, json::Value input,
                                         std::shared_ptr<UserInputRequester> requester, StdinLines stdin_lines) {
  auto questions = questions_from_input(input);
  std::vector<doc::UserInputAnswer> answers;
  if (requester) {
    auto receiver = requester->request(questions);
    auto got = co_await receiver.recv();
    if (got) answers = std::move(*got);
  }
  auto updated = answered_input(input, questions, answers);
  (void)stdin_lines.send_line(control_success_line(std::move(request_id), allow_payload(std::move(updated))));
}

// Exact, case-sensitive names. The read-only refusal in permission_for rests on this list, so a
// further file-changing tool has to be added here to be refused there.
bool changes_files(std::string_view tool_name) {
  return tool_name == "Write" || tool_name == "Edit" || tool_name == "MultiEdit" || tool_name == "NotebookEdit";
}

// The order of the checks is the rule. A title run refuses even questions; a question goes to the
// user even under auto-approve, which would otherwise allow it unanswered; and read-only comes
// before approval, so "Edit" in a read-only chat with auto-approve is denied while "Read" is
// allowed.
Permission permission_for(std::string_view tool_name, const SessionStart& config, bool title) {
  if (title) return Permission::Deny;
  if (tool_name == "AskUserQuestion") return Permission::Question;
  if (config.sandbox == SandboxMode::ReadOnly && changes_files(tool_name)) return Permission::Deny;
  if (config.auto_approve || config.sandbox == SandboxMode::DangerFullAccess) return Permission::Allow;
  return Permission::AskUser;
}

doc::UserInputQuestion permission_question(std::string_view tool_name, const json::Value& input) {
  doc::UserInputQuestion q;
  q.id = new_uuid_string();
  q.header = "Permission";
  // A command is preferred to a file path, and a tool with neither is named alone. "Bash" with the
  // command "ls" gives "Allow Claude to use Bash: ls?".
  std::string detail;
  if (const json::Value* command = input.find("command"); command && command->is_string())
    detail = ": " + command->as_string();
  else if (const json::Value* path = input.find("file_path"); path && path->is_string())
    detail = ": " + path->as_string();
  q.question = "Allow Claude to use " + std::string(tool_name) + detail + "?";
  q.options = {"Allow", "Deny"};
  return q;
}

rt::Awaitable<void> ask_permission(std::string request_id, std::string tool_name, json::Value input,
                                   std::shared_ptr<UserInputRequester> requester, StdinLines stdin_lines) {
  // Starts as refused, and only a first label of exactly "Allow" for this question changes it. No
  // requester, a wait without a result, or an empty answer therefore all deny.
  bool allowed = false;
  if (requester) {
    auto question = permission_question(tool_name, input);
    // Copied first, because the question is moved into the request and its id is needed to match
    // the answer.
    const std::string id = question.id;
    auto receiver = requester->request_approval({std::move(question)});
    auto got = co_await receiver.recv();
    if (got)
      for (const auto& a : *got)
        if (a.question_id == id && !a.labels.empty() && a.labels.front() == "Allow") allowed = true;
  }
  auto payload = allowed ? allow_payload(std::move(input)) : deny_payload(std::string(user_denied));
  (void)stdin_lines.send_line(control_success_line(std::move(request_id), std::move(payload)));
}

void answer_control_request(const rt::Executor& executor, std::string request_id, ControlRequestBody request,
                            bool title, const SessionStart& config, const std::shared_ptr<UserInputRequester>& requester,
                            StdinLines& stdin_lines) {
  // Other request kinds get an error reply instead of silence, so the CLI is not left waiting for
  // one.
  if (request.subtype != "can_use_tool") {
    LOG_DEBUG(log_target, "unhandled control_request subtype: " + request.subtype);
    (void)stdin_lines.send_line(
        control_error_line(std::move(request_id), "unsupported control request: " + request.subtype));
    return;
  }
  switch (permission_for(request.tool_name, config, title)) {
    case Permission::Allow:
      (void)stdin_lines.send_line(control_success_line(std::move(request_id), allow_payload(std::move(request.input))));
      return;
    case Permission::Deny: {
      // permission_for denies for two reasons only, a title run or a read-only chat, so the title
      // flag is enough to pick the message.
      auto message = title ? std::string(title_tools_denied) : std::string(read_only_denied);
      (void)stdin_lines.send_line(control_success_line(std::move(request_id), deny_payload(std::move(message))));
      return;
    }
    // Spawned, since the user may take any amount of time and the session task must go on
    // meanwhile. The task owns what it needs: the moved request, the shared requester and a clone
    // of the queue.
    case Permission::Question:
      (void)rt::spawn(executor, answer_user_question(std::move(request_id), std::move(request.input), requester,
                                                     stdin_lines.clone()));
      return;
    case Permission::AskUser:
      (void)rt::spawn(executor, ask_permission(std::move(request_id), std::move(request.tool_name),
                                               std::move(request.input), requester, stdin_lines.clone()));
      return;
  }
}

}  // namespace tessarin::harness::claude
