// The model records of an agent's catalog (`Model`, `ModelOption`,
// `ModelOptionChoice`), a refreshed catalog with its source label, the
// `ModelContext` a model discovery depends on, and the two helpers that
// read reasoning variants (variant names, static variant entries).
//
// Plain values, safe to read from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::harness {

struct ModelOptionChoice {
  std::string id;
  std::string label;
  friend bool operator==(const ModelOptionChoice&, const ModelOptionChoice&) = default;
};
TESSARIN_JSON_RECORD(ModelOptionChoice, "ModelOptionChoice", (id, "id", required), (label, "label", required));

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<ModelOptionChoice> choices;
  std::string default_choice;
  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};
TESSARIN_JSON_RECORD(ModelOption, "ModelOption",
  (id, "id", required), (label, "label", required), (choices, "choices", required),
  (default_choice, "defaultChoice", required));

struct VariantModelSpec;

struct Model {
  // The catalog model a static entry stands for (see `VariantModelSpec`).
  static std::optional<Model> for_variant_spec(const std::vector<Model>& catalog, const VariantModelSpec& spec);

  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::vector<doc::ReasoningLevel> reasoning_levels;
  std::vector<ModelOption> options;
  friend bool operator==(const Model&, const Model&) = default;
};
// Catalogs written by older agents may lack the two lists: they read empty.
TESSARIN_JSON_RECORD(Model, "Model",
  (id, "id", required), (label, "label", required), (description, "description", default_absent),
  (reasoning_levels, "reasoningLevels", defaulted), (options, "options", defaulted));

// A static model entry whose reasoning levels are separate catalog models:
// with no variants it names a catalog model by id; with variants it becomes
// a model of its own, offering the variants' levels and the options of the
// first variant's base model.
struct ModelVariant {
  doc::ReasoningLevel level = doc::ReasoningLevel::Medium;
  std::string base_model_id;
};
struct VariantModelSpec {
  std::string id;
  std::vector<ModelVariant> variants;
  std::string label;
};

// The level an agent's variant name stands for: minimal, low, medium, high,
// xhigh (also "x-high") and max, spelled exactly so; any other name none.
std::optional<doc::ReasoningLevel> reasoning_level_from_variant_name(std::string_view name);

// A refreshed catalog and where it came from ("live", "cache", ...).
struct ModelCatalog {
  std::vector<Model> models;
  std::string source;
  friend bool operator==(const ModelCatalog&, const ModelCatalog&) = default;
};

struct ModelContext {
  std::string fingerprint;  // 64 lowercase hex digits
  std::filesystem::path binary_path;
  std::optional<std::string> binary_version;
  friend bool operator==(const ModelContext&, const ModelContext&) = default;
};

}  // namespace tessarin::harness
