#include <algorithm>

#include "harness/adapter/model.hpp"

namespace tessarin::harness {

std::optional<doc::ReasoningLevel> reasoning_level_from_variant_name(std::string_view name) {
  using doc::ReasoningLevel;
  if (name == "minimal") return ReasoningLevel::Minimal;
  if (name == "low") return ReasoningLevel::Low;
  if (name == "medium") return ReasoningLevel::Medium;
  if (name == "high") return ReasoningLevel::High;
  if (name == "xhigh" || name == "x-high") return ReasoningLevel::Xhigh;
  if (name == "max") return ReasoningLevel::Max;
  return std::nullopt;
}

std::optional<Model> Model::for_variant_spec(const std::vector<Model>& catalog, const VariantModelSpec& spec) {
  const auto find = [&](const std::string& id) {
    return std::find_if(catalog.begin(), catalog.end(), [&](const Model& m) { return m.id == id; });
  };
  if (spec.variants.empty()) {
    auto it = find(spec.id);
    if (it == catalog.end()) return std::nullopt;
    return *it;
  }
  // Only the first variant's base model counts: the others are the same
  // model at other levels.
  auto base = find(spec.variants.front().base_model_id);
  if (base == catalog.end()) return std::nullopt;
  Model model{spec.id, spec.label, std::nullopt, {}, base->options};
  for (const auto& v : spec.variants) model.reasoning_levels.push_back(v.level);
  return model;
}

}  // namespace tessarin::harness
