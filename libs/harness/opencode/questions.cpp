#include "harness/opencode/questions.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "harness/adapter/helpers.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::harness::opencode {

std::optional<KeyedQuestion> parse_question(const json::Value& element, std::size_t position) {
  const auto* text = element.find("question");
  if (!text || !text->is_string()) return std::nullopt;
  doc::UserInputQuestion q;
  q.id = new_uuid_string();
  const auto* header = element.find("header");
  q.header = header && header->is_string() ? header->as_string() : "Question";
  q.question = text->as_string();
  bool all_labelled = true;
  if (const auto* options = element.find("options"); options && options->is_array()) {
    for (const auto& option : options->as_array()) {
      const auto* label = option.find("label");
      if (label && label->is_string()) q.options.push_back(label->as_string());
      else all_labelled = false;
    }
    if (all_labelled)
      for (auto& d : proto::option_details_from_json(options->as_array()))
        q.option_details.push_back(doc::UserInputOptionDetail{std::move(d.description), std::move(d.preview)});
  }
  const auto* multiple = element.find("multiple");
  q.multi_select = multiple && multiple->is_bool() && multiple->as_bool();
  const auto* key = element.find("key");
  std::string answer_key = key && key->is_string() && !key->as_string().empty() ? key->as_string()
                                                                                 : fmt::format("q{}", position);
  return KeyedQuestion{std::move(answer_key), std::move(q)};
}

json::Value synthetic_event(std::string type, json::Value properties) {
  json::Object event;
  event.set("type", std::move(type));
  event.set("properties", std::move(properties));
  return event;
}

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// One form field as a question of the older shape; none without a text.
std::optional<json::Value> form_field_question(const json::Value& field) {
  if (!field.is_object()) return std::nullopt;
  const auto* description = field.find("description");
  const auto* title = field.find("title");
  const json::Value* text = nullptr;
  if (description && description->is_string() && !blank(description->as_string())) text = description;
  else if (title && title->is_string()) text = title;
  if (!text || blank(text->as_string())) return std::nullopt;
  json::Object question;
  const auto* key = field.find("key");
  question.set("key", key && key->is_string() ? key->as_string() : std::string());
  question.set("header", title && title->is_string() && !title->as_string().empty() ? title->as_string()
                                                                                  : std::string("Question"));
  question.set("question", text->as_string());
  const auto* type = field.find("type");
  question.set("multiple", type && type->is_string() && type->as_string() == "multiselect");
  json::Array options;
  if (const auto* listed = field.find("options"); listed && listed->is_array())
    for (const auto& option : listed->as_array()) {
      if (!option.is_object()) continue;
      const auto* value = option.find("value");
      const auto* label = option.find("label");
      const json::Value* shown = value && value->is_string() ? value : (label && label->is_string() ? label : nullptr);
      if (!shown) continue;
      json::Object entry;
      entry.set("label", shown->as_string());
      options.emplace_back(std::move(entry));
    }
  question.set("options", std::move(options));
  return question;
}

}  // namespace

std::vector<json::Value> form_question_event(const json::Value& form) {
  std::vector<json::Value> out;
  if (!form.is_object()) return out;
  const auto* metadata = form.find("metadata");
  const auto* kind = metadata ? metadata->find("kind") : nullptr;
  if (!kind || !kind->is_string() || kind->as_string() != "question") return out;
  const auto* id = form.find("id");
  const auto* session = form.find("sessionID");
  const auto* fields = form.find("fields");
  if (!id || !id->is_string() || !session || !session->is_string() || !fields || !fields->is_array()) return out;
  json::Array questions;
  for (const auto& field : fields->as_array())
    if (auto question = form_field_question(field)) questions.push_back(std::move(*question));
  if (questions.empty()) return out;
  json::Object properties;
  properties.set("id", id->as_string());
  properties.set("sessionID", session->as_string());
  properties.set("form", true);
  properties.set("questions", std::move(questions));
  out.push_back(synthetic_event("question.asked", std::move(properties)));
  return out;
}

rt::Awaitable<std::vector<json::Value>> fetch_pending_list(OpenCodeServer& server, std::string path,
                                                           std::optional<std::string> directory) {
  auto getting = server.get_json(path, std::move(directory), std::chrono::seconds(10));
  auto reply = co_await std::move(getting);
  if (!reply) {
    LOG_DEBUG(log_target, "pending request sweep: " + reply.error().text());
    co_return std::vector<json::Value>{};
  }
  const auto& list = unwrap_data(*reply);
  if (!list.is_array()) co_return std::vector<json::Value>{};
  co_return list.as_array();
}

rt::Awaitable<std::vector<json::Value>> pending_requests(OpenCodeServer& server, std::vector<std::string> sessions,
                                                         std::optional<std::string> directory) {
  std::vector<json::Value> events;
  const bool api = co_await server.api_routes();
  if (api) {
    for (const auto& session : sessions) {
      auto listing = fetch_pending_list(server, "/api/session/" + path_segment(session) + "/permission", directory);
      auto items = co_await std::move(listing);
      for (auto& item : items) events.push_back(synthetic_event("permission.asked", std::move(item)));
      auto forms = fetch_pending_list(server, "/api/session/" + path_segment(session) + "/form", directory);
      auto form_items = co_await std::move(forms);
      for (const auto& item : form_items)
        for (auto& event : form_question_event(item)) events.push_back(std::move(event));
    }
    co_return events;
  }
  auto permissions = fetch_pending_list(server, "/permission", directory);
  auto permission_items = co_await std::move(permissions);
  for (auto& item : permission_items) events.push_back(synthetic_event("permission.asked", std::move(item)));
  auto questions = fetch_pending_list(server, "/question", directory);
  auto question_items = co_await std::move(questions);
  for (auto& item : question_items) events.push_back(synthetic_event("question.asked", std::move(item)));
  co_return events;
}

json::Value question_answers_body(const std::vector<KeyedQuestion>& questions,
                                  const std::vector<doc::UserInputAnswer>& answers) {
  json::Array all;
  for (const auto& [key, q] : questions) {
    json::Array labels;
    for (const auto& a : answers)
      if (a.question_id == q.id) {
        for (const auto& l : a.labels) labels.emplace_back(l);
        break;
      }
    all.emplace_back(std::move(labels));
  }
  json::Object body;
  body.set("answers", std::move(all));
  return body;
}

json::Value form_answer_body(const std::vector<KeyedQuestion>& questions,
                             const std::vector<doc::UserInputAnswer>& answers) {
  json::Object chosen;
  for (const auto& [key, q] : questions) {
    const doc::UserInputAnswer* answer = nullptr;
    for (const auto& a : answers)
      if (a.question_id == q.id) {
        answer = &a;
        break;
      }
    if (q.multi_select) {
      json::Array labels;
      if (answer)
        for (const auto& l : answer->labels) labels.emplace_back(l);
      chosen.set(key, std::move(labels));
    } else {
      chosen.set(key, answer && !answer->labels.empty() ? answer->labels.front() : std::string());
    }
  }
  json::Object body;
  body.set("answer", std::move(chosen));
  return body;
}

rt::Awaitable<void> answer_question(QuestionReply reply) {
  std::optional<std::vector<doc::UserInputAnswer>> answers;
  if (reply.requester && !reply.turn_cancelled.is_cancelled()) {
    std::vector<doc::UserInputQuestion> asked;
    for (const auto& [key, q] : reply.questions) asked.push_back(q);
    auto receiver = reply.requester->request(std::move(asked));
    auto waiting = rt::with_cancel(reply.turn_cancelled, receiver.recv());
    auto got = co_await std::move(waiting);
    if (got && *got) answers = std::move(**got);
  }
  const std::string id = path_segment(reply.request_id);
  // A dismissed form is left to the server; there is nothing to refuse it with.
  if (!answers && reply.form_session) co_return;
  if (!answers) {
    // Dismissed, unanswerable or the turn was stopped: the question is refused.
    auto rejecting = reply.server.post_json("/question/" + id + "/reject", json::Value(), reply.directory);
    auto rejected = co_await std::move(rejecting);
    if (!rejected) LOG_DEBUG(log_target, "question reject failed: " + rejected.error().text());
    co_return;
  }
  std::vector<ReplyAttempt> attempts;
  if (reply.form_session)
    attempts.push_back({"/api/session/" + path_segment(*reply.form_session) + "/form/" + id + "/reply",
                        form_answer_body(reply.questions, *answers)});
  else
    attempts.push_back({"/question/" + id + "/reply", question_answers_body(reply.questions, *answers)});
  const std::string pending_path =
      reply.form_session ? "/api/session/" + path_segment(*reply.form_session) + "/form" : std::string("/question");
  auto server = reply.server.task_copy();
  const auto request_id = reply.request_id;
  const auto directory = reply.directory;
  std::function<rt::Awaitable<bool>()> still_pending = [server, request_id, directory,
                                                        pending_path]() mutable -> rt::Awaitable<bool> {
    auto listing = fetch_pending_list(server, pending_path, directory);
    auto items = co_await std::move(listing);
    for (const auto& item : items)
      if (const auto* id = item.find("id"); id && id->is_string() && id->as_string() == request_id) co_return true;
    co_return false;
  };
  auto posting =
      post_with_fallbacks(reply.server, std::move(attempts), reply.directory, std::move(still_pending), reply.clock);
  auto posted = co_await std::move(posting);
  if (posted) co_return;
  RequestOutcome outcome{OutcomeKind::Blocked,
                         "Could not deliver the answer to opencode, so the agent cannot continue: " +
                             posted.error().chain_text(),
                         reply.generation};
  auto sending = reply.outcomes.send(std::move(outcome));
  (void)co_await std::move(sending);
}

}  // namespace tessarin::harness::opencode
