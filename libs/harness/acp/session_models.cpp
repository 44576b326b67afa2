#include "harness/acp/session_models.hpp"

#include <algorithm>
#include <array>

#include "base/json/members.hpp"

namespace tessarin::harness::acp {

using doc::ReasoningLevel;

namespace {

const json::Value* first_of_category(const json::Value* options, std::string_view category) {
  if (options == nullptr) return nullptr;
  for (const auto& option : options->as_array())
    if (option.is_object() && json::string_member_copy(option, "category") == std::optional<std::string>(category)) return &option;
  return nullptr;
}

std::optional<std::string> one_million_base(const std::string& value) {
  if (value.ends_with("[1m]")) return value.substr(0, value.size() - 4);
  if (value.ends_with("-1m")) return value.substr(0, value.size() - 3);
  return std::nullopt;
}

struct Merging {
  const std::vector<Model>& known;
  const std::vector<ReasoningLevel>& levels;

  Model merge(std::string id, std::optional<std::string> name, std::optional<std::string> description,
              std::vector<ModelOption> options) const {
    const auto normal = normal_form(id);
    const Model* exact = nullptr;
    const Model* fuzzy = nullptr;
    for (const auto& entry : known) {
      if (normal_form(entry.id) == normal) {
        exact = &entry;
        break;
      }
    }
    const bool letters_only =
        !normal.empty() && std::none_of(normal.begin(), normal.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (exact == nullptr && letters_only) {
      for (const auto& entry : known) {
        if (normal_form(entry.id).find(normal) != std::string::npos) {
          fuzzy = &entry;
          break;
        }
      }
    }
    const Model* match = exact != nullptr ? exact : fuzzy;
    Model model;
    model.id = id;
    if (fuzzy != nullptr) model.label = fuzzy->label;
    else if (name) model.label = *name;
    else if (exact != nullptr) model.label = exact->label;
    else model.label = id;
    if (fuzzy != nullptr && fuzzy->description) model.description = fuzzy->description;
    else if (description) model.description = description;
    else if (match != nullptr) model.description = match->description;
    model.reasoning_levels = match != nullptr && !match->reasoning_levels.empty() ? match->reasoning_levels : levels;
    model.options = std::move(options);
    return model;
  }
};

}  // namespace

std::string normal_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::optional<ReasoningLevel> reasoning_level_from_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ReasoningLevel>, 9> levels{{
      {"minimal", ReasoningLevel::Minimal}, {"low", ReasoningLevel::Low}, {"medium", ReasoningLevel::Medium},
      {"high", ReasoningLevel::High}, {"xhigh", ReasoningLevel::Xhigh}, {"max", ReasoningLevel::Max},
      {"ultra", ReasoningLevel::Ultra}, {"ultracode", ReasoningLevel::Ultracode},
      {"ultrathink", ReasoningLevel::Ultrathink}}};
  const auto normal = normal_form(text);
  for (const auto& [name, level] : levels)
    if (normal == name) return level;
  return std::nullopt;
}

ModelOption context_window_option() {
  return ModelOption{"contextWindow", "Context Window", {{"200k", "200K"}, {"1m", "1M"}}, "200k"};
}

std::optional<std::pair<std::string_view, std::string_view>> choice_value_and_label(const json::Value& choice) {
  const auto* value = choice.find("value");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto* name = choice.find("name");
  std::string_view label = name != nullptr && name->is_string() ? std::string_view(name->as_string())
                                                                 : std::string_view(value->as_string());
  return std::pair<std::string_view, std::string_view>{value->as_string(), label};
}

std::optional<ModelOption> config_option_to_model_option(const json::Value& option) {
  if (!option.is_object()) return std::nullopt;
  if (auto category = json::string_member_copy(option, "category");
      category && (*category == "thought_level" || *category == "model" || *category == "mode"))
    return std::nullopt;
  auto id = json::string_member_copy(option, "id");
  if (!id) return std::nullopt;
  ModelOption out;
  out.id = *id;
  out.label = json::string_member_copy(option, "name").value_or(*id);
  auto type = json::string_member_copy(option, "type");
  if (type == std::optional<std::string>("boolean")) {
    out.choices = {{"off", "Off"}, {"on", "On"}};
    const auto* current = option.find("currentValue");
    out.default_choice = current != nullptr && current->is_bool() && current->as_bool() ? "on" : "off";
    return out;
  }
  if (type != std::optional<std::string>("select")) return std::nullopt;
  const auto* choices = json::array_member(option, "options");
  if (choices == nullptr) return std::nullopt;
  for (const auto& choice : choices->as_array()) {
    if (!choice.is_object()) continue;
    if (auto pair = choice_value_and_label(choice))
      out.choices.push_back({std::string(pair->first), std::string(pair->second)});
  }
  if (out.choices.size() < 2) return std::nullopt;
  out.default_choice = json::string_member_copy(option, "currentValue").value_or(out.choices.front().id);
  return out;
}

std::vector<Model> session_models(const json::Value& state, const std::vector<Model>& known) {
  const json::Value* options = json::array_member(state, "configOptions");
  std::vector<ReasoningLevel> levels;
  if (const auto* thought = first_of_category(options, "thought_level")) {
    if (const auto* values = json::array_member(*thought, "options")) {
      for (const auto& value : values->as_array())
        if (auto text = json::string_member_copy(value, "value"))
          if (auto level = reasoning_level_from_text(*text)) levels.push_back(*level);
    }
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  }
  std::vector<ModelOption> extra;
  if (options != nullptr)
    for (const auto& option : options->as_array())
      if (auto converted = config_option_to_model_option(option)) extra.push_back(std::move(*converted));

  Merging merging{known, levels};
  std::vector<Model> models;
  const auto* model_option = first_of_category(options, "model");
  const auto* choices = model_option != nullptr ? json::array_member(*model_option, "options") : nullptr;
  if (choices != nullptr && !choices->as_array().empty()) {
    std::vector<std::string> values;
    for (const auto& choice : choices->as_array())
      if (auto value = json::string_member_copy(choice, "value")) values.push_back(*value);
    const bool real = std::any_of(values.begin(), values.end(), [](const auto& v) { return normal_form(v) != "default"; });
    for (const auto& choice : choices->as_array()) {
      auto value = json::string_member_copy(choice, "value");
      if (!choice.is_object() || !value) continue;
      if (real && normal_form(*value) == "default") continue;
      auto name = json::string_member_copy(choice, "name");
      auto description = json::string_member_copy(choice, "description");
      auto model_options = extra;
      auto base = one_million_base(*value);
      if (!base) {
        if (std::any_of(values.begin(), values.end(), [&](const auto& v) { return one_million_base(v) == *value; }))
          model_options.push_back(context_window_option());
        models.push_back(merging.merge(*value, std::move(name), std::move(description), std::move(model_options)));
        continue;
      }
      if (std::find(values.begin(), values.end(), *base) != values.end()) continue;
      auto window = context_window_option();
      window.default_choice = "1m";
      model_options.push_back(std::move(window));
      if (name && name->ends_with(")")) {
        auto cut = name->rfind(" (");
        if (cut != std::string::npos) name = name->substr(0, cut);
        if (name->empty()) name.reset();
      }
      models.push_back(merging.merge(*base, std::move(name), std::move(description), std::move(model_options)));
    }
    return models;
  }
  const auto* listed = state.find("models");
  const auto* available = listed != nullptr ? json::array_member(*listed, "availableModels") : nullptr;
  if (available == nullptr) return models;
  for (const auto& entry : available->as_array()) {
    auto id = json::string_member_copy(entry, "modelId");
    if (!entry.is_object() || !id) continue;
    std::vector<ModelOption> model_options;
    for (const auto& model : known) {
      if (normal_form(model.id) == normal_form(*id)) {
        model_options = model.options;
        break;
      }
    }
    models.push_back(merging.merge(*id, json::string_member_copy(entry, "name"), json::string_member_copy(entry, "description"),
                                   std::move(model_options)));
  }
  return models;
}

std::vector<Model> fold_effort_variants(std::vector<Model> models) {
  struct Variant {
    std::string_view label;
    std::string_view id;
    ReasoningLevel level;
  };
  static constexpr std::array<Variant, 3> table{{{" (Low)", "-low", ReasoningLevel::Low},
                                                 {" (Medium)", "-medium", ReasoningLevel::Medium},
                                                 {" (High)", "-high", ReasoningLevel::High}}};
  struct Group {
    std::string base_label;
    std::vector<std::pair<ReasoningLevel, std::size_t>> variants;  // level, index into models
    std::optional<std::size_t> plain;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& label = models[i].label;
    const Variant* found = nullptr;
    for (const auto& variant : table)
      if (label.ends_with(variant.label)) found = &variant;
    if (found == nullptr) {
      groups.push_back({label, {}, i});
      continue;
    }
    auto base = label.substr(0, label.size() - found->label.size());
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& g) { return !g.plain && g.base_label == base; });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{base, {}, std::nullopt});
    group->variants.emplace_back(found->level, i);
  }
  std::vector<Model> out;
  for (auto& group : groups) {
    if (group.plain) {
      out.push_back(models[*group.plain]);
      continue;
    }
    std::string id = models[group.variants.front().second].id;
    for (const auto& [level, index] : group.variants) {
      const auto& vid = models[index].id;
      const Variant* suffix = nullptr;
      for (const auto& variant : table)
        if (vid.ends_with(variant.id)) suffix = &variant;
      if (suffix != nullptr) {
        id = vid.substr(0, vid.size() - suffix->id.size());
        break;
      }
    }
    std::stable_sort(group.variants.begin(), group.variants.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Model folded;
    folded.id = std::move(id);
    folded.label = group.base_label;
    for (const auto& [level, index] : group.variants) folded.reasoning_levels.push_back(level);
    folded.options = models[group.variants.front().second].options;
    out.push_back(std::move(folded));
  }
  return out;
}

}  // namespace tessarin::harness::acp
