// Claude Code's model catalog: the built-in table of Claude models, the
// user's own model choices from Claude Code's settings.json, and the models
// the installed program reports in its answer to the initialize request.
//
// Pure functions apart from `builtin_models`, which reads the settings file
// (briefly blocking). Safe from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"

namespace tessarin::harness::claude {

ModelOption toggle_option(std::string id, std::string label);
ModelOption context_window_option();

// The seven built-in models, then one entry per override of `settings_file`
// ("model" and the five ANTHROPIC_*_MODEL of its "env") not yet listed.
std::vector<Model> builtin_models(const std::filesystem::path& settings_file);
// settings.json in CLAUDE_CONFIG_DIR, else in ~/.claude (both from `env`).
std::filesystem::path user_settings_file(const env::Environment& env);

// The catalog from an initialize answer ({"response": {"models": [...]}}):
// the built-in models plus the ones the program adds, its default first.
HarnessResult<std::vector<Model>> parse_model_catalog(const json::Value& answer,
                                                      const std::filesystem::path& settings_file);

}  // namespace tessarin::harness::claude
