// What a short-lived Pi tells about itself: its command list, or its models
// with the thinking levels each offers. A catalog request starts its own
// `pi --no-session`, asks under a 60-second limit (events are ignored and
// dialogs answered "cancelled"), and always stops that Pi before it answers.
//
// Each request owns its process; requests of one adapter are serialised by
// the adapter's caches, not here.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/json/value.hpp"
#include "harness/adapter/model.hpp"
#include "harness/pi/process.hpp"

namespace tessarin::harness::pi {

enum class PiCatalogQuery { commands, models };

inline constexpr std::chrono::seconds catalog_limit{60};

// The model entry for one of Pi's models and the levels it offers.
Model catalog_model(const json::Value& listed, const json::Value& levels);
// The work of a catalog task on a running Pi (no limit, no shutdown).
rt::Awaitable<HarnessResult<json::Value>> catalog_work(PiProcess& process, PiCatalogQuery query);
// Starts Pi in `cwd`, runs the work under its limit and stops Pi. The
// models query switches Pi's model for every model it lists, which Pi
// keeps in its settings: it runs on a private copy of the agent folder's
// files, so the user's default model (and the credential fingerprint) stay
// as they were. `project_settings`: whether Pi may load the project's own
// resources there (the user turned them on), else `--no-approve`.
rt::Awaitable<HarnessResult<json::Value>> catalog_request(const PiSettings& settings,
                                                          std::filesystem::path agent_dir,
                                                          std::filesystem::path cwd, PiCatalogQuery query,
                                                          bool project_settings = false);

}  // namespace tessarin::harness::pi
