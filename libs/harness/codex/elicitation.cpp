// MCP elicitations forwarded by the Codex app server: a form schema turned
// into questions, the answers turned back into the typed values it asked
// for, or a decline.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "base/json/members.hpp"
#include "harness/codex/server_requests.hpp"

namespace tessarin::harness::codex {

namespace {

constexpr std::string_view log_target = "tessarin_harness::codex";

enum class FieldKind { Text, Number, Boolean, SingleChoice, MultiChoice };

// What elicitation_reply needs to turn one answer back into a schema property. `question_id` links
// it to the question shown to the user, as answers carry that id and not the property name.
struct Field {
  std::string name;
  std::string question_id;
  FieldKind kind = FieldKind::Text;
  // Set only for Number fields: the answer must then parse as a whole number.
  bool integer = false;
  // Filled only for the two choice kinds. Labels and values run in parallel: the user picks a
  // label, and the value at the same index is sent.
  EnumOptions options;
  std::optional<json::Value> default_value;
  bool required = false;
};

// Exact match; if two options share a label, the first one is taken.
std::optional<std::size_t> label_index(const EnumOptions& options, std::string_view label) {
  for (std::size_t i = 0; i < options.labels.size(); ++i)
    if (options.labels[i] == label) return i;
  return std::nullopt;
}

void decline_now(const RequestContext& context, const json::Value& id, const json::Value& params) {
  auto mode = json::string_member_or_empty(params, "mode");
  LOG_INFO(log_target, "declining an MCP elicitation Tessarin can't ask", {"mode", mode});
  context.responder->respond(id, decline_reply());
}

}  // namespace

struct ElicitationForm {
  std::vector<doc::UserInputQuestion> questions;
  std::vector<Field> fields;
  // Set only for a form without properties, which is a plain accept or decline question. `fields`
  // is then empty, and elicitation_reply looks at this answer alone.
  std::optional<std::string> confirmation_id;
};

const std::vector<doc::UserInputQuestion>& form_questions(const ElicitationForm& form) { return form.questions; }

json::Value decline_reply() {
  json::Object reply;
  reply.set("action", "decline");
  return reply;
}

// Reads either an `enum` list with optional `enumNames`, or a `oneOf`/`anyOf` list of `const` and
// `title`. One value that isn't a string makes the whole schema count as having no options. An
// empty list still gives a result, so callers test for that themselves.
std::optional<EnumOptions> read_enum_options(const json::Value& schema) {
  if (!schema.is_object()) return std::nullopt;
  if (const auto* values = schema.find("enum"); values != nullptr && values->is_array()) {
    EnumOptions out;
    for (const auto& v : values->as_array()) {
      if (!v.is_string()) return std::nullopt;
      out.values.push_back(v.as_string());
    }
    out.labels = out.values;
    // The names replace the values as labels only if there is one string for each value. With enum
    // ["r", "g"] and names ["Red", "Green"] the user sees Red and Green; with names ["Red"] alone
    // they see r and g.
    if (const auto* names = schema.find("enumNames");
        names != nullptr && names->is_array() && names->as_array().size() == out.values.size()) {
      std::vector<std::string> labels;
      for (const auto& n : names->as_array())
        if (n.is_string()) labels.push_back(n.as_string());
      if (labels.size() == out.values.size()) out.labels = std::move(labels);
    }
    return out;
  }
  const auto* list = schema.find("oneOf");
  if (list == nullptr) list = schema.find("anyOf");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  EnumOptions out;
  for (const auto& entry : list->as_array()) {
    auto value = entry.is_object() ? json::string_member_copy(entry, "const") : std::nullopt;
    if (!value) return std::nullopt;
    out.labels.push_back(json::string_member_copy(entry, "title").value_or(*value));
    out.values.push_back(std::move(*value));
  }
  return out;
}

// Null means the request can't be put as questions, and handle_elicitation_request then declines
// it. One property of an unsupported type is enough for that, so the user never sees half a form.
std::shared_ptr<ElicitationForm> elicitation_form(const json::Value& params) {
  if (!params.is_object()) return nullptr;
  // A missing mode counts as "form".
  if (const auto* mode = params.find("mode"); mode != nullptr && mode->is_string() && mode->as_string() != "form")
    return nullptr;
  const auto* schema = params.find("requestedSchema");
  if (schema == nullptr) return nullptr;
  const json::Value* properties = schema->is_object() ? schema->find("properties") : nullptr;
  if (properties != nullptr && !properties->is_null() && !properties->is_object()) return nullptr;
  std::vector<std::string> required;
  if (schema->is_object())
    if (const auto* r = schema->find("required"); r != nullptr && r->is_array())
      for (const auto& n : r->as_array())
        if (n.is_string()) required.push_back(n.as_string());
  auto server = json::string_member_or_empty(params, "serverName");
  if (server.empty()) server = "MCP server";
  const std::string header = fmt::format("{} asks", server);
  const std::string message(text::trim(json::string_member_or_empty(params, "message")));

  auto form = std::make_shared<ElicitationForm>();
  // Nothing to fill in, so the user is only asked for consent.
  if (properties == nullptr || properties->is_null()) {
    doc::UserInputQuestion q;
    q.id = new_uuid_string();
    q.header = header;
    q.question = message.empty() ? fmt::format("{} asks to continue. Accept?", server) : message;
    q.options = {"Accept", "Decline"};
    form->confirmation_id = q.id;
    form->questions.push_back(std::move(q));
    return form;
  }
  for (const auto& property : properties->as_object().entries) {
    const auto& prop = property.value;
    auto type = prop.is_object() ? json::string_member_copy(prop, "type") : std::nullopt;
    if (!type) return nullptr;
    Field field;
    field.name = property.key;
    if (*type == "string") {
      // A string without readable options becomes a free text question, while an options list that
      // is present but empty refuses the form.
      auto options = read_enum_options(prop);
      if (!options) {
        field.kind = FieldKind::Text;
      } else {
        if (options->values.empty()) return nullptr;
        field.kind = FieldKind::SingleChoice;
        field.options = std::move(*options);
      }
    } else if (*type == "number" || *type == "integer") {
      field.kind = FieldKind::Number;
      field.integer = *type == "integer";
    } else if (*type == "boolean") {
      field.kind = FieldKind::Boolean;
    } else if (*type == "array") {
      const auto* items = prop.find("items");
      // A list is supported only as a choice from fixed options. Without them there is nothing to
      // pick from, so the form is refused.
      auto options = items != nullptr ? read_enum_options(*items) : std::nullopt;
      if (!options || options->values.empty()) return nullptr;
      field.kind = FieldKind::MultiChoice;
      field.options = std::move(*options);
    } else {
      return nullptr;
    }
    if (const auto* d = prop.find("default"); d != nullptr && !d->is_null()) field.default_value = *d;
    field.required = std::find(required.begin(), required.end(), field.name) != required.end();

    doc::UserInputQuestion q;
    q.id = new_uuid_string();
    q.header = header;
    auto title = json::string_member_or_empty(prop, "title");
    if (title.empty()) title = field.name;
    auto text = json::string_member_or_empty(prop, "description");
    if (text.empty()) text = title;
    // The server's message is shown once, above the first question: message "Set up" and
    // description "Port" give "Set up", a blank line, then "Port".
    if (form->questions.empty() && !message.empty()) text = fmt::format("{}\n\n{}", message, text);
    q.question = std::move(text);
    switch (field.kind) {
      case FieldKind::SingleChoice:
      case FieldKind::MultiChoice:
        q.options = field.options.labels;
        q.multi_select = field.kind == FieldKind::MultiChoice;
        break;
      case FieldKind::Boolean:
        q.options = {"Yes", "No"};
        break;
      default:
        break;
    }
    // Choice and yes/no questions get no prefill; their default counts only when the answer is
    // left blank. A numeric default is written out as JSON text, so 8080 is shown as "8080".
    if (field.default_value && (field.kind == FieldKind::Text || field.kind == FieldKind::Number)) {
      if (field.default_value->is_string()) q.prefill = field.default_value->as_string();
      else if (field.kind == FieldKind::Number && field.default_value->is_number()) q.prefill = json::write(*field.default_value);
    }
    field.question_id = q.id;
    form->questions.push_back(std::move(q));
    form->fields.push_back(std::move(field));
  }
  return form;
}

// Accepts only if every field can be converted; a single answer that doesn't fit declines the
// whole form, so the server never gets partial content. No answers at all is a decline too.
json::Value elicitation_reply(const ElicitationForm& form, const std::optional<std::vector<doc::UserInputAnswer>>& answers) {
  if (!answers || answers->empty()) return decline_reply();
  auto find = [&](std::string_view qid) -> const doc::UserInputAnswer* {
    for (const auto& a : *answers)
      if (a.question_id == qid) return &a;
    return nullptr;
  };
  if (form.confirmation_id) {
    const auto* answer = find(*form.confirmation_id);
    if (answer != nullptr)
      for (const auto& label : answer->labels)
        if (text::ascii_lower(label) == "accept") {
          json::Object reply;
          reply.set("action", "accept");
          reply.set("content", json::Object());
          return reply;
        }
    return decline_reply();
  }
  json::Object content;
  for (const auto& field : form.fields) {
    std::vector<std::string> labels;
    if (const auto* answer = find(field.question_id))
      for (const auto& label : answer->labels) {
        auto trimmed = text::trim(label);
        if (!trimmed.empty()) labels.emplace_back(trimmed);
      }
    // Labels that are blank after trimming count as no answer. The default is tried first and sent
    // as the schema gave it, so a required field declines only without one; an optional field
    // without a default is left out of the content.
    if (labels.empty()) {
      if (field.default_value) content.set(field.name, *field.default_value);
      else if (field.required) return decline_reply();
      continue;
    }
    const auto& first = labels.front();
    switch (field.kind) {
      case FieldKind::Text:
        content.set(field.name, first);
        break;
      case FieldKind::Number:
        if (field.integer) {
          std::int64_t v = 0;
          auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
          // The whole text must be used up: "12" passes, while "12a" and "3.5" stop early and
          // decline, as does a number too large for 64 bits.
          if (ec != std::errc{} || p != first.data() + first.size()) return decline_reply();
          content.set(field.name, static_cast<long long>(v));
        } else {
          double v = 0;
          auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
          // from_chars also reads "inf" and "nan", which JSON can't express as numbers, hence the
          // finite test.
          if (ec != std::errc{} || p != first.data() + first.size() || !std::isfinite(v)) return decline_reply();
          content.set(field.name, v);
        }
        break;
      case FieldKind::Boolean:
        // Anything other than "yes", in any case, is sent as false.
        content.set(field.name, text::ascii_lower(first) == "yes");
        break;
      case FieldKind::SingleChoice: {
        auto i = label_index(field.options, first);
        if (!i) return decline_reply();
        // Sends the value behind the label: picking Green from labels Red, Green and values r, g
        // sends "g".
        content.set(field.name, field.options.values[*i]);
        break;
      }
      case FieldKind::MultiChoice: {
        json::Array values;
        for (const auto& label : labels) {
          auto i = label_index(field.options, label);
          if (!i) return decline_reply();
          values.push_back(field.options.values[*i]);
        }
        content.set(field.name, std::move(values));
        break;
      }
    }
  }
  json::Object reply;
  reply.set("action", "accept");
  reply.set("content", std::move(content));
  return reply;
}

namespace {

// Waits for the user and sends one reply. Without an input requester the answers stay unset, which
// elicitation_reply turns into a decline. The task shares ownership of the form and the responder,
// so both last through the wait, and the permit is let go only after the reply has been sent.
rt::Awaitable<void> elicitation_task(std::shared_ptr<ElicitationForm> form, json::Value id, ServerRequestPermit permit,
                                     std::shared_ptr<UserInputRequester> input, std::shared_ptr<Responder> responder) {
  std::optional<std::vector<doc::UserInputAnswer>> answers;
  if (input) {
    auto receiver = input->request(form->questions);
    answers = co_await receiver.recv();
  }
  auto reply = elicitation_reply(*form, answers);
  responder->respond(id, std::move(reply));
  { [[maybe_unused]] auto released = std::move(permit); }
}

}  // namespace

// Answers at once with a decline when no form can be built, without asking the gate for a permit.
// Otherwise it returns right after spawning the task, so waiting for the user doesn't block the
// caller.
void handle_elicitation_request(const RequestContext& context, const json::Value& id, const json::Value& params) {
  auto form = elicitation_form(params);
  if (!form) {
    decline_now(context, id, params);
    return;
  }
  auto permit = admit_server_request(*context.gate, "mcpServer/elicitation/request", id, *context.responder);
  if (!permit) return;
  (void)rt::spawn(context.executor,
                  elicitation_task(std::move(form), id, std::move(*permit), context.input, context.responder));
}

}  // namespace tessarin::harness::codex
