// Reasoning variants: the variant names agents use, and static entries that
// stand for catalog models.
#include <gtest/gtest.h>

#include "harness/adapter/model.hpp"

namespace tessarin::harness {
namespace {

using doc::ReasoningLevel;

// Names are matched exactly, with no trimming or case folding: "low" is a level, " low" and "High"
// are not. Only Xhigh has a second spelling, "x-high"; the empty name gives no level.
TEST(ModelVariants, VariantNames) {
  const std::vector<std::pair<std::string, std::optional<ReasoningLevel>>> cases = {
      {"minimal", ReasoningLevel::Minimal}, {"low", ReasoningLevel::Low},   {"medium", ReasoningLevel::Medium},
      {"high", ReasoningLevel::High},       {"xhigh", ReasoningLevel::Xhigh}, {"x-high", ReasoningLevel::Xhigh},
      {"max", ReasoningLevel::Max},         {"High", std::nullopt},         {"XHIGH", std::nullopt},
      {"ultra", std::nullopt},              {"ultrathink", std::nullopt},   {"", std::nullopt},
      {"x_high", std::nullopt},             {" low", std::nullopt},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(reasoning_level_from_variant_name(name), level) << name;
}

TEST(ModelVariants, SpecsAgainstTheCatalog) {
  // Only the first base-a carries this option, so finding it in a result shows which base was
  // used.
  const ModelOption effort{"effort", "Effort", {{"fast", "Fast"}, {"deep", "Deep"}}, "fast"};
  // The id base-a appears twice on purpose: a lookup must return the first entry, never
  // "Shadowed".
  const std::vector<Model> catalog = {
      {"base-a", "Base A", std::string("first"), {ReasoningLevel::Low}, {effort}},
      {"base-b", "Base B", std::nullopt, {}, {}},
      {"base-a", "Shadowed", std::nullopt, {}, {}},
  };
  struct Case {
    std::string name;
    VariantModelSpec spec;
    std::optional<Model> expected;
  };
  // In the third case the first variant names base-a, so "pro" takes its effort option. The levels
  // High and Max come from the variants, not from base-a's Low, and the text "first" is not
  // carried over. In the last case the first base is missing, so the result is empty although
  // base-a follows.
  const std::vector<Case> cases = {
      {"no variants: the first model of that id, unchanged", {"base-a", {}, "ignored"}, catalog[0]},
      {"no variants and no such model", {"missing", {}, "x"}, std::nullopt},
      {"variants: a model of its own with the base's options",
       {"pro", {{ReasoningLevel::High, "base-a"}, {ReasoningLevel::Max, "base-b"}}, "Pro"},
       Model{"pro", "Pro", std::nullopt, {ReasoningLevel::High, ReasoningLevel::Max}, {effort}}},
      {"variants: only the first base model counts",
       {"pro", {{ReasoningLevel::High, "missing"}, {ReasoningLevel::Max, "base-a"}}, "Pro"},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Model::for_variant_spec(catalog, c.spec), c.expected) << c.name;
  EXPECT_FALSE(Model::for_variant_spec({}, {"base-a", {}, ""}).has_value());
}

}  // namespace
}  // namespace tessarin::harness
