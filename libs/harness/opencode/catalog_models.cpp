/*
 * Converts a provider catalog and an agent list into the adapter's Model and ModelOption values.
 * Entries that lack a needed field are skipped one by one, so a partial answer still yields the
 * rest.
 */
#include "harness/opencode/catalog_models.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace tessarin::harness::opencode {

std::vector<Model> catalog_models(const opencode_catalog::ProviderCatalog& catalog) {
  std::vector<Model> models;
  if (!catalog.all) return models;
  std::set<std::string> connected;
  // An absent list and an empty one both leave this set empty, which turns the filter below off.
  if (catalog.connected) connected.insert(catalog.connected->begin(), catalog.connected->end());
  for (const auto& provider : *catalog.all) {
    if (!provider.id || !provider.models) continue;
    if (!connected.empty() && !connected.contains(*provider.id)) continue;
    std::vector<Model> own;
    for (const auto& [key, model] : *provider.models) {
      Model m;
      m.id = *provider.id + "/" + key;
      m.label = model.name.value_or(key);
      m.description = provider.name.value_or(*provider.id);
      for (const auto& variant : opencode_catalog::variant_names(model))
        if (auto level = reasoning_level_from_variant_name(variant)) m.reasoning_levels.push_back(*level);
      // unique drops only neighbouring repeats, so the levels must be sorted first; two variants
      // can map to one level.
      std::ranges::sort(m.reasoning_levels);
      auto repeated = std::ranges::unique(m.reasoning_levels);
      m.reasoning_levels.erase(repeated.begin(), repeated.end());
      own.push_back(std::move(m));
    }
    // Sorting each provider's own list keeps providers in catalog order, and equal labels keep
    // their order too.
    std::ranges::stable_sort(own, {}, &Model::label);
    std::ranges::move(own, std::back_inserter(models));
  }
  return models;
}

ModelOption agent_option(const json::Value& agents) {
  ModelOption option{.id = "agent", .label = "Agent", .choices = {{"", "Server default"}}, .default_choice = ""};
  const auto* list = agents.find("data");
  if (!list || !list->is_array()) return option;
  for (const auto& agent : list->as_array()) {
    if (!agent.is_object()) continue;
    if (const auto* hidden = agent.find("hidden"); hidden && hidden->is_bool() && hidden->as_bool()) continue;
    if (const auto* mode = agent.find("mode"); mode && mode->is_string() && mode->as_string() == "subagent") continue;
    const auto* id = agent.find("id");
    const auto* name = agent.find("name");
    // An empty id is refused because "" already stands for "Server default".
    if (!id || !id->is_string() || id->as_string().empty() || !name || !name->is_string()) continue;
    option.choices.push_back({id->as_string(), name->as_string()});
  }
  return option;
}

}  // namespace tessarin::harness::opencode
