#include "harness/acp/session_config.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "harness/acp/session_models.hpp"
#include "harness/acp/permissions.hpp"
#include "harness/acp/setup_request.hpp"

namespace tessarin::harness::acp {

namespace {

constexpr std::string_view log_target = "tessarin_harness::acp";

constexpr std::array<std::string_view, 7> bypass_modes{"bypassPermissions", "bypass_permissions", "bypass", "yolo",
                                                       "agent-full-access", "danger-full-access", "full-access"};

const json::Array* config_options(const json::Value& description) {
  const auto* options = description.find("configOptions");
  return options != nullptr && options->is_array() ? &options->as_array() : nullptr;
}

std::vector<std::string> select_values(const json::Value& option) {
  std::vector<std::string> values;
  const auto* choices = option.find("options");
  if (choices == nullptr || !choices->is_array()) return values;
  for (const auto& choice : choices->as_array())
    if (auto value = json::string_member_copy(choice, "value")) values.push_back(*value);
  return values;
}

const json::Value* select_of_category(const json::Value& description, std::string_view category) {
  const auto* options = config_options(description);
  if (options == nullptr) return nullptr;
  for (const auto& option : *options)
    if (json::string_member_copy(option, "type") == std::optional<std::string>("select") &&
        json::string_member_copy(option, "category") == std::optional<std::string>(category))
      return &option;
  return nullptr;
}

bool contains(const std::vector<std::string>& values, std::string_view value) {
  for (const auto& v : values)
    if (v == value) return true;
  return false;
}

bool one_million_wanted(const ChatConfig& config) {
  const auto* window = config.options.find("contextWindow");
  return window != nullptr && window->is_string() && text::equals_ignoring_ascii_case(window->as_string(), "1m");
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

void set_current(json::Value& description, const ConfigChange& change, const json::Value* reply) {
  if (!description.is_object()) return;
  if (reply != nullptr && reply->is_object()) {
    if (const auto* updated = reply->find("configOptions")) {
      description.as_object().set("configOptions", *updated);
      return;
    }
  }
  auto* options = description.as_object().find("configOptions");
  if (options == nullptr || !options->is_array()) return;
  for (auto& option : options->as_array())
    if (json::string_member_copy(option, "id") == change.id && option.is_object())
      option.as_object().set("currentValue", change.value);
}

}  // namespace

ChatConfig chat_config(const SessionStart& start) {
  return ChatConfig{start.model, start.reasoning, start.model_options, start.auto_approve, start.sandbox};
}

std::optional<std::string> model_option_value(const std::string& model, const std::vector<std::string>& values,
                                              bool one_million) {
  if (one_million) {
    for (const auto& candidate : {model + "[1m]", model + "-1m"})
      if (contains(values, candidate)) return candidate;
  }
  if (contains(values, model)) return model;
  const auto normal = normal_form(model);
  for (std::string_view family : {"fable", "opus", "sonnet", "haiku", "gpt"}) {
    if (normal.find(family) == std::string::npos) continue;
    std::optional<std::string> first;
    for (const auto& value : values) {
      if (normal_form(value).find(family) == std::string::npos) continue;
      if (!first) first = value;
      const bool is_1m = value.find("[1m]") != std::string::npos || value.ends_with("-1m");
      if (is_1m == one_million) return value;
    }
    return first;
  }
  return std::nullopt;
}

std::string resolve_model(const json::Value& description, const std::string& requested,
                          std::optional<ReasoningLevel> level, bool reasoning_as_model_variants) {
  const auto* option = select_of_category(description, "model");
  if (!reasoning_as_model_variants || option == nullptr) return requested;
  struct Choice {
    std::string value;
    std::string name;
  };
  std::vector<Choice> choices;
  if (const auto* list = option->find("options"); list != nullptr && list->is_array())
    for (const auto& choice : list->as_array())
      if (auto pair = choice_value_and_label(choice)) choices.push_back({std::string(pair->first), std::string(pair->second)});
  for (const auto& choice : choices)
    if (choice.value == requested) return requested;
  struct Group {
    std::string base_name;
    std::vector<std::pair<ReasoningLevel, std::string>> variants;
  };
  static constexpr std::array<std::pair<std::string_view, ReasoningLevel>, 3> suffixes{
      {{" (Low)", ReasoningLevel::Low}, {" (Medium)", ReasoningLevel::Medium}, {" (High)", ReasoningLevel::High}}};
  std::vector<Group> groups;
  for (const auto& choice : choices) {
    std::optional<std::pair<std::string, ReasoningLevel>> variant;
    for (const auto& [suffix, lvl] : suffixes)
      if (choice.name.ends_with(suffix)) variant = {choice.name.substr(0, choice.name.size() - suffix.size()), lvl};
    if (!variant) {
      groups.push_back({choice.name, {}});
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return !g.variants.empty() && g.base_name == variant->first; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{variant->first, {}});
    it->variants.emplace_back(variant->second, choice.value);
  }
  for (const auto& group : groups) {
    if (group.variants.empty()) continue;
    std::string base = group.variants.front().second;
    for (const auto& [lvl, value] : group.variants) {
      bool cut = false;
      for (std::string_view suffix : {"-low", "-medium", "-high"}) {
        if (value.ends_with(suffix)) {
          base = value.substr(0, value.size() - suffix.size());
          cut = true;
          break;
        }
      }
      if (cut) break;
    }
    if (base != requested) continue;
    const auto of = [&](ReasoningLevel wanted) -> std::optional<std::string> {
      for (const auto& [lvl, value] : group.variants)
        if (lvl == wanted) return value;
      return std::nullopt;
    };
    if (level)
      if (auto value = of(*level)) return *value;
    for (auto fallback : {ReasoningLevel::High, ReasoningLevel::Medium, ReasoningLevel::Low})
      if (auto value = of(fallback)) return *value;
  }
  return requested;
}

bool is_model_option(const json::Value& description, const std::string& id) {
  const auto* options = config_options(description);
  if (options == nullptr) return false;
  for (const auto& option : *options)
    if (json::string_member_copy(option, "id") == id && json::string_member_copy(option, "category") == std::optional<std::string>("model"))
      return true;
  return false;
}

std::vector<ConfigChange> config_changes(const json::Value& description, const std::optional<std::string>& model,
                                         const std::vector<std::string>& thought_values, const ChatConfig& config) {
  std::vector<ConfigChange> changes;
  const auto* options = config_options(description);
  if (options == nullptr) return changes;
  for (const auto& option : *options) {
    auto id = json::string_member_copy(option, "id");
    if (!id) continue;
    const auto type = json::string_member_copy(option, "type").value_or("");
    const auto category = json::string_member_copy(option, "category").value_or("");
    std::optional<json::Value> value;
    bool boolean = false;
    if (type == "select" && category == "thought_level") {
      auto values = select_values(option);
      for (const auto& wanted : thought_values)
        if (contains(values, wanted)) {
          value = json::Value(wanted);
          break;
        }
    } else if (type == "select" && category == "model") {
      if (model)
        if (auto chosen = model_option_value(*model, select_values(option), one_million_wanted(config))) value = json::Value(*chosen);
    } else if (type == "select" && category == "mode") {
      auto values = select_values(option);
      const auto* mode = config.options.find("mode");
      if (mode != nullptr && mode->is_string() && contains(values, mode->as_string())) {
        value = *mode;
      } else if (config.auto_approve && config.sandbox != SandboxMode::ReadOnly) {
        // The agent's most permissive mode only for a chat that approves
        // everything, and never for a read-only one.
        for (auto bypass : bypass_modes)
          if (contains(values, bypass)) {
            value = json::Value(std::string(bypass));
            break;
          }
      }
    } else if (type == "boolean" || type == "select") {
      const auto wanted = normal_form(*id);
      for (const auto& [key, given] : config.options.entries) {
        if (key == "contextWindow" || normal_form(key) != wanted) continue;
        if (type == "boolean") {
          const bool on = (given.is_bool() && given.as_bool()) ||
                          (given.is_string() && text::equals_ignoring_ascii_case(given.as_string(), "on"));
          value = json::Value(on);
          boolean = true;
          break;
        }
        if (given.is_string() && contains(select_values(option), given.as_string())) {
          value = given;
          break;
        }
      }
    }
    if (!value) continue;
    if (const auto* current = option.find("currentValue"); current != nullptr && *current == *value) continue;
    changes.push_back({*id, std::move(*value), boolean});
  }
  return changes;
}

json::Object change_params(const std::string& session_id, const ConfigChange& change) {
  json::Object params;
  params.set("sessionId", session_id);
  params.set("configId", change.id);
  if (change.boolean) params.set("type", "boolean");
  params.set("value", change.value);
  return params;
}

namespace {

std::optional<std::string> advertised_candidate(const json::Value& description, const std::vector<std::string>& candidates) {
  std::vector<std::string> advertised;
  for (const auto& m : session_models(description, {})) advertised.push_back(m.id);
  for (const auto& c : candidates)
    if (contains(advertised, c)) return c;
  return std::nullopt;
}

// Devin may advertise a model a moment after the session starts: the
// requested model (or one of its Devin ids) is waited for.
rt::Awaitable<HarnessResult<std::string>> devin_model(const JsonRpcClient& client, rt::Receiver<JsonRpcIncoming>& incoming,
                                                      json::Value& description, const std::string& requested,
                                                      const ConfigStep& step, const std::string& session_id,
                                                      const rt::Clock& clock) {
  std::vector<std::string> candidates{requested};
  if (step.devin) candidates.insert(candidates.end(), step.devin->model_ids.begin(), step.devin->model_ids.end());
  if (auto found = advertised_candidate(description, candidates)) co_return *found;
  const auto deadline = clock.now() + step.devin_wait;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) break;
    auto waiting = rt::with_timeout(clock, deadline - now, incoming.recv());
    auto item = co_await std::move(waiting);
    if (!item) break;
    if (!*item || std::holds_alternative<JsonRpcClosed>(**item))
      co_return harness_fail(HarnessError::protocol("Devin exited while refreshing models"));
    if (auto* request = std::get_if<JsonRpcRequest>(&**item)) {
      auto_answer(client, request->id, request->method, request->params);
      continue;
    }
    const auto& note = std::get<JsonRpcNotification>(**item);
    if (note.method != "session/update" || json::string_member_copy(note.params, "sessionId") != session_id) continue;
    const auto* update = note.params.find("update");
    if (update == nullptr || json::string_member_copy(*update, "sessionUpdate") != std::optional<std::string>("config_option_update"))
      continue;
    const auto* options = update->find("configOptions");
    if (options == nullptr || !options->is_array() || !description.is_object()) continue;
    description.as_object().set("configOptions", *options);
    if (auto found = advertised_candidate(description, candidates)) co_return *found;
  }
  co_return harness_fail(
      HarnessError::protocol(fmt::format("Devin did not advertise requested model {} after refreshing", requested)));
}

}  // namespace

rt::Awaitable<HarnessResult<json::Value>> apply_session_config(const JsonRpcClient& client,
                                                               rt::Receiver<JsonRpcIncoming>& incoming,
                                                               json::Value description, ChatConfig config,
                                                               ConfigStep step, std::string session_id,
                                                               const rt::Clock& clock) {
  if (step.kind == HarnessKind::Devin && config.model && !config.model->empty()) {
    auto checking = devin_model(client, incoming, description, *config.model, step, session_id, clock);
    auto chosen = co_await std::move(checking);
    if (!chosen) co_return harness_fail(std::move(chosen.error()));
    config.model = *chosen;
    if (step.devin) {
      if (!config.reasoning) config.reasoning = step.devin->reasoning;
      if (step.devin->fast && config.options.find("speed") == nullptr) config.options["speed"] = json::Value("fast");
    }
  }
  std::optional<std::string> model;
  if (config.model && !config.model->empty())
    model = resolve_model(description, *config.model, config.reasoning, step.reasoning_as_model_variants);
  const auto* model_select = select_of_category(description, "model");
  if (model && step.kind == HarnessKind::Antigravity && model_select != nullptr) {
    auto values = select_values(*model_select);
    if (!model_option_value(*model, values, one_million_wanted(config)))
      co_return harness_fail(HarnessError::protocol(
          fmt::format("agent does not advertise requested model {}; available models: {}", *model, joined(values))));
  }
  if (model && model_select == nullptr) {
    std::vector<std::string> available;
    const auto* models = description.find("models");
    if (models != nullptr)
      if (const auto* list = models->find("availableModels"); list != nullptr && list->is_array())
        for (const auto& entry : list->as_array())
          if (auto id = json::string_member_copy(entry, "modelId")) available.push_back(*id);
    if (!available.empty()) {
      if (!contains(available, *model))
        co_return harness_fail(HarnessError::protocol(fmt::format(
            "agent does not advertise requested model {}; available models: {}", *model, joined(available))));
      if (json::string_member_copy(*models, "currentModelId") != model) {
        json::Object params;
        params.set("sessionId", session_id);
        params.set("modelId", *model);
        auto setting = setup_request(client, incoming, "session/set_model", std::move(params), clock);
        auto set = co_await std::move(setting);
        if (!set)
          co_return harness_fail(
              HarnessError::protocol(fmt::format("agent rejected model switch to {}: {}", *model, set.error().text())));
        if (auto* m = description.as_object().find("models"); m != nullptr && m->is_object())
          m->as_object().set("currentModelId", *model);
      }
    }
  }
  const auto thought_values = step.reasoning_values ? step.reasoning_values(config.reasoning) : std::vector<std::string>{};
  bool second_pass = false;
  for (int pass = 0; pass < 2; ++pass) {
    auto changes = config_changes(description, model, thought_values, config);
    if (pass == 0 && step.kind == HarnessKind::Devin) {
      const bool any_model = std::any_of(changes.begin(), changes.end(),
                                         [&](const ConfigChange& c) { return is_model_option(description, c.id); });
      if (any_model) {
        std::erase_if(changes, [&](const ConfigChange& c) { return !is_model_option(description, c.id); });
        second_pass = true;
      }
    } else if (pass == 1) {
      std::erase_if(changes, [&](const ConfigChange& c) { return is_model_option(description, c.id); });
    }
    for (const auto& change : changes) {
      const bool for_model = is_model_option(description, change.id);
      auto sending = setup_request(client, incoming, "session/set_config_option", change_params(session_id, change), clock);
      auto reply = co_await std::move(sending);
      if (reply) {
        set_current(description, change, &*reply);
        continue;
      }
      if ((step.kind == HarnessKind::Devin || step.kind == HarnessKind::Antigravity) && model && for_model)
        co_return harness_fail(HarnessError::protocol(
            fmt::format("agent rejected requested model {}: {}", *model, reply.error().text())));
      LOG_DEBUG(log_target, fmt::format("session/set_config_option {}={} rejected (agent default runs): {}", change.id,
                                        json::write(change.value), reply.error().text()));
    }
    if (!second_pass) break;
  }
  co_return description;
}

}  // namespace tessarin::harness::acp
