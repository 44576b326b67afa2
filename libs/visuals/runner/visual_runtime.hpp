// The record one run's renders, draws and handler calls share after the
// script has been evaluated: the state, the view function, the kept
// `math.randomseed`, the budget cell and the print buffer (in the context),
// the assets and the model cache. Lives on the run's thread for one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "visuals/runner/context.hpp"
#include "visuals/runner/run_visual.hpp"
#include "visuals/shaders/shader_check.hpp"

struct lua_State;

namespace tessarin::visuals {

// The one rule that turns a failed protected call (its status, the message
// on top of the stack, already positioned by the message handler) into the
// reported text: the memory cap's text once the cap was met, else the message.
std::string lua_error_text(lua_State* state, const RunContext& context, int status);

struct VisualRuntime {
  const rt::Clock* clock = nullptr;  // the run's clock (RunOptions)
  lua_State* state = nullptr;
  RunContext* context = nullptr;  // deadline, print buffer, assets
  int view = 0;                   // registry reference of the view function
  int reseed_function = 0;        // registry reference of math.randomseed
  int error_handler = 0;          // registry reference of the message handler
  std::vector<int> handler_table; // registry references; replaced by every render
  std::uint32_t seed = 0;         // the 31-bit seed
  AssetTable assets;
  std::shared_ptr<ModelCache> models;
  ShaderCheckCache shader_checks;  // each distinct pass is checked once a run

  // Calls math.randomseed with the seed.
  std::expected<void, std::string> reseed();
  // Calls the function below `args` values on the stack with the budget
  // armed, leaving one result; every failure as its reported text.
  std::expected<void, std::string> call(int args, std::chrono::nanoseconds budget);
};

// What runs on the evaluated script before its state closes: the test run.
using TestRun = std::function<std::expected<void, std::string>(VisualRuntime&, VisualReport&)>;

// run_visual with the test run given; an empty one only evaluates.
std::expected<VisualReport, std::string> run_visual_with(std::string_view script, std::uint64_t seed,
                                                         AssetTable assets, std::shared_ptr<ModelCache> models,
                                                         RunOptions options, const TestRun& test_run);

}  // namespace tessarin::visuals
