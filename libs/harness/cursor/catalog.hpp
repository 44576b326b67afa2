// Cursor's model catalog as the shim's models mode prints it: the readers
// of catalog items, their parameters and values into the engine's model
// records, the ids of max-mode models, and the probe that runs the shim once.
//
// The readers and the parse are pure; `probe_models` runs a short-lived
// child on the calling coroutine's executor and kills it when abandoned.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/install/adapter_install.hpp"

namespace tessarin::harness::cursor {

inline constexpr auto models_probe_limit = std::chrono::seconds(15);

std::optional<ModelOptionChoice> choice_from_cursor_value(const json::Value& value);
// `default_params` is the default variant's "params" (null when none).
std::optional<ModelOption> option_from_cursor_parameter(const json::Value& parameter,
                                                        const json::Value& default_params);
std::optional<Model> model_from_cursor_item(const json::Value& item);

struct ModelsFrame {
  std::vector<Model> models;
  // Ids of the items whose default variant is a max-mode one.
  std::set<std::string> max_mode_ids;
};

// The probe's output and exit: a fatal frame anywhere wins, then a failed
// exit, then the first models frame.
HarnessResult<ModelsFrame> parse_models_output(std::string_view out, int raw_status);

rt::Awaitable<HarnessResult<ModelsFrame>> probe_models(adapter_install::AdapterCommand shim, env::Environment env,
                                                       const rt::Clock& clock);

}  // namespace tessarin::harness::cursor
