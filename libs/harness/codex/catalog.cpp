/*
 * Turns the Codex app server's JSON into `Model` and `Skill` values and holds a fixed model list
 * for when discovery can't answer. fetch_model_list asks for one page at a time and feeds it to
 * ModelPages, which reads each element through model_entry, drops repeats and gives back the next
 * cursor until there is none; finish then puts the default model first. Skills come in one answer,
 * which skills_from_answer walks folder by folder with a single set of seen pairs. A model without
 * an id, or a skill without a name or path, is skipped and the rest of the list is kept.
 */
#include "harness/codex/catalog.hpp"

#include <algorithm>

#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/json/members.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::harness::codex {

using doc::ReasoningLevel;

namespace {

constexpr std::string_view log_target = "tessarin_harness::codex";

ModelOption tier_option(std::vector<ModelOptionChoice> choices, std::string default_choice) {
  return ModelOption{"serviceTier", "Service Tier", std::move(choices), std::move(default_choice)};
}

// The tier "priority" is offered under the id "fast", which the fixed catalog uses too, so an
// entry that lists both ends up with one choice. Other ids pass through unchanged.
std::string tier_id(std::string id) { return id == "priority" ? std::string("fast") : id; }

}  // namespace

// discover_models falls back on this list and returns it in the order written here. An entry with
// no tiers, such as gpt-daybreak-blue-latest, offers no service tier option at all.
std::vector<Model> builtin_models() {
  using R = ReasoningLevel;
  const std::vector<R> upto_ultra{R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra};
  const std::vector<R> upto_max{R::Low, R::Medium, R::High, R::Xhigh, R::Max};
  const std::vector<R> upto_xhigh{R::Low, R::Medium, R::High, R::Xhigh};
  const std::vector<ModelOption> tiers{tier_option({{"default", "Standard"}, {"fast", "Fast"}}, "default")};
  return {
      {"gpt-6-astra", "GPT-6-Astra", "Our most capable model for complex, demanding work.", upto_ultra, tiers},
      {"gpt-5.6-sol", "GPT-5.6-Sol", "Frontier reasoning flagship", upto_ultra, tiers},
      {"gpt-5.6-terra", "GPT-5.6-Terra", "Deep multi-step agentic work", upto_ultra, tiers},
      {"gpt-5.6-luna", "GPT-5.6-Luna", "Fast frontier model", upto_max, tiers},
      {"gpt-daybreak-blue-latest", "Daybreak Blue", "Frontier model for defensive cybersecurity work", upto_ultra, {}},
      {"gpt-5.5", "GPT-5.5", "Previous generation flagship", upto_xhigh, tiers},
      {"gpt-5.4", "GPT-5.4", "Reliable general coding", upto_xhigh, tiers},
      {"gpt-5.4-mini", "GPT-5.4-Mini", "Small, fast and capable", upto_xhigh, tiers},
      {"gpt-5.3-codex-spark", "GPT-5.3-Codex-Spark", "Ultra-fast lightweight coding", upto_xhigh, tiers},
  };
}

// Accepts a bare string such as "high" or an object such as {"reasoningEffort": "high"}. The match
// is exact, so "High" or an unknown name gives none, and model_entry then drops that level but
// keeps the model.
std::optional<ReasoningLevel> parse_reasoning_effort(const json::Value& value) {
  const json::Value* text = &value;
  if (value.is_object()) text = value.find("reasoningEffort");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  static const std::pair<std::string_view, ReasoningLevel> names[] = {
      {"minimal", ReasoningLevel::Minimal}, {"low", ReasoningLevel::Low},     {"medium", ReasoningLevel::Medium},
      {"high", ReasoningLevel::High},       {"xhigh", ReasoningLevel::Xhigh}, {"max", ReasoningLevel::Max},
      {"ultra", ReasoningLevel::Ultra},     {"ultracode", ReasoningLevel::Ultracode},
      {"ultrathink", ReasoningLevel::Ultrathink}};
  for (const auto& [name, level] : names)
    if (text->as_string() == name) return level;
  return std::nullopt;
}

std::optional<std::pair<Model, bool>> model_entry(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  // An absent flag is an empty optional, which doesn't equal true, so the entry counts as visible.
  if (json::bool_of(element.find("hidden")) == true) return std::nullopt;
  Model model;
  // `id` is read only when `model` gives no string. The text is trimmed before the empty test
  // below, so a blank id drops the entry.
  if (auto m = json::string_member_copy(element, "model")) {
    model.id = std::string(text::trim(*m));
  } else if (auto id = json::string_member_copy(element, "id")) {
    model.id = std::string(text::trim(*id));
  }
  if (model.id.empty()) return std::nullopt;
  auto label = std::string(text::trim(json::string_member_or_empty(element, "displayName")));
  model.label = label.empty() ? model.id : label;
  if (auto d = std::string(text::trim(json::string_member_or_empty(element, "description"))); !d.empty()) model.description = d;
  // The upgrade hint goes after the description or stands alone without one: "Solid coding" with
  // upgrade "x-2" becomes "Solid coding (upgrade: x-2)".
  if (auto up = json::string_member_or_empty(element, "upgrade"); !up.empty())
    model.description = model.description ? *model.description + " (upgrade: " + up + ")" : "(upgrade: " + up + ")";
  if (const auto* efforts = element.find("supportedReasoningEfforts"); efforts != nullptr && efforts->is_array())
    for (const auto& e : efforts->as_array())
      if (auto level = parse_reasoning_effort(e)) model.reasoning_levels.push_back(*level);
  std::vector<ModelOptionChoice> choices{{"default", "Standard"}};
  // The first choice with an id wins. `serviceTiers` is read before `additionalSpeedTiers`, so a
  // name given there isn't replaced by the generic label.
  auto add = [&](std::string id, std::string label_text) {
    for (const auto& c : choices)
      if (c.id == id) return;
    choices.push_back({std::move(id), std::move(label_text)});
  };
  if (const auto* tiers = element.find("serviceTiers"); tiers != nullptr && tiers->is_array())
    for (const auto& t : tiers->as_array()) {
      auto id = t.is_object() ? json::string_member_copy(t, "id") : std::nullopt;
      if (!id) continue;
      auto name = json::string_member_or_empty(t, "name");
      add(tier_id(*id), name.empty() ? service_tier_label(*id) : name);
    }
  if (const auto* speeds = element.find("additionalSpeedTiers"); speeds != nullptr && speeds->is_array())
    for (const auto& t : speeds->as_array())
      if (t.is_string()) add(tier_id(t.as_string()), service_tier_label(t.as_string()));
  // "default" is already in the list, so a size of one means the server named no other tier and
  // there is nothing to choose.
  if (choices.size() > 1) {
    auto wanted = tier_id(json::string_member_or_empty(element, "defaultServiceTier"));
    // This must run before `choices` is moved away on the next step. A default of "priority"
    // becomes "fast" and is kept if that tier was listed; a missing or unlisted one becomes
    // "default", so the option's default is one of its choices.
    bool known = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.id == wanted; });
    model.options.push_back(tier_option(std::move(choices), known ? wanted : std::string("default")));
  }
  return std::make_pair(std::move(model), json::bool_of(element.find("isDefault")).value_or(false));
}

std::optional<std::string> ModelPages::add_page(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  // An answer without a `data` array adds no models, but its cursor is still followed.
  const auto* data = answer.find("data");
  if (data != nullptr && data->is_array()) {
    for (const auto& element : data->as_array()) {
      auto entry = model_entry(element);
      if (!entry) continue;
      // The first entry for an id stays. A repeat is dropped before its default flag is looked at,
      // so `default_id` names a model that is in the list, and the first flagged one wins.
      if (std::any_of(models.begin(), models.end(), [&](const Model& m) { return m.id == entry->first.id; })) continue;
      if (entry->second && !default_id) default_id = entry->first.id;
      models.push_back(std::move(entry->first));
    }
  }
  auto next = json::string_member_or_empty(answer, "nextCursor");
  // A cursor that was handed out before ends the paging; following it again could keep
  // fetch_model_list in its loop forever.
  if (next.empty() || !cursors.insert(next).second) return std::nullopt;
  return next;
}

std::vector<Model> ModelPages::finish() && {
  if (default_id) {
    auto it = std::find_if(models.begin(), models.end(), [&](const Model& m) { return m.id == *default_id; });
    // Rotating only the range up to the default keeps the others in order: [A, B, C] with default
    // C becomes [C, A, B].
    if (it != models.end() && it != models.begin()) std::rotate(models.begin(), it, it + 1);
  }
  return std::move(models);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> fetch_model_list(JsonRpcClient client) {
  ModelPages pages;
  std::optional<std::string> cursor;
  for (;;) {
    json::Object params;
    params.set("limit", 20);
    params.set("includeHidden", false);
    if (cursor) params.set("cursor", *cursor);
    auto request = client.request(std::string("model/list"), std::move(params));
    auto answer = co_await std::move(request);
    // A failed request on a later page fails the whole fetch, and the models read so far are
    // dropped.
    if (!answer) co_return harness_fail(HarnessError::protocol(answer.error().chain_text()));
    if (const auto* data = answer->find("data"); data != nullptr && data->is_array() && !data->as_array().empty()) {
      // One element with a `hidden` key, whatever its value, is enough to avoid the warning. An
      // empty page isn't judged, and the page is read either way.
      bool any_flag = std::any_of(data->as_array().begin(), data->as_array().end(),
                                  [](const json::Value& e) { return e.is_object() && e.find("hidden") != nullptr; });
      if (!any_flag) LOG_WARN(log_target, "Model discovery response lacks hidden flags; CLI may be outdated");
    }
    cursor = pages.add_page(*answer);
    if (!cursor) break;
  }
  auto models = std::move(pages).finish();
  if (models.empty())
    co_return harness_fail(HarnessError::model_discovery("Codex returned an empty model catalog", ModelDiscoveryKind::Failed));
  co_return models;
}

// Name and path together identify a skill: one name at two paths gives two skills, the same pair
// twice gives one. The caller owns `seen` and must pass the same set for a whole answer, or
// repeats across folders get through.
std::optional<Skill> skill_from_json(const json::Value& element, std::set<std::pair<std::string, std::string>>& seen) {
  auto name = element.is_object() ? json::string_member_copy(element, "name") : std::nullopt;
  auto path = element.is_object() ? json::string_member_copy(element, "path") : std::nullopt;
  if (!name || !path) return std::nullopt;
  if (!proto::is_plain_token(*name) || !proto::has_no_control_chars(*path)) return std::nullopt;
  if (!seen.emplace(*name, *path).second) return std::nullopt;
  Skill skill;
  skill.name = std::move(*name);
  skill.path = std::move(*path);
  if (const auto* s = json::at_pointer(element, "/interface/shortDescription"); s != nullptr && s->is_string())
    skill.description = s->as_string();
  else
    skill.description = json::string_member_or_empty(element, "description");
  skill.enabled = json::bool_of(element.find("enabled")).value_or(true);
  return skill;
}

std::vector<Skill> skills_from_answer(const json::Value& answer, bool project_skills) {
  std::vector<Skill> out;
  std::set<std::pair<std::string, std::string>> seen;
  const auto* data = answer.find("data");
  if (data == nullptr || !data->is_array()) return out;
  for (const auto& folder : data->as_array()) {
    const auto* skills = folder.find("skills");
    if (skills == nullptr || !skills->is_array()) continue;
    for (const auto& element : skills->as_array()) {
      // Skipped before skill_from_json runs, so a repository skill doesn't claim its pair in
      // `seen` and the same pair under another scope can still be listed.
      if (!project_skills && element.is_object() && json::string_member_or_empty(element, "scope") == "repo") continue;
      if (auto skill = skill_from_json(element, seen)) out.push_back(std::move(*skill));
    }
  }
  return out;
}

}  // namespace tessarin::harness::codex
