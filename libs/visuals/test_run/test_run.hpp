// The test run: after a script has been evaluated, drive its view once the
// way a reader would (render, run every draw, then play each control and
// render and draw again) so that a script failing later is refused before it
// is stored. The first failure ends the run with a text saying what was done.
//
// On the run's thread, inside `run_visual_with`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "visuals/runner/visual_runtime.hpp"
#include "visuals/scene/scene.hpp"
#include "visuals/views/graphics.hpp"
#include "visuals/views/node.hpp"

namespace tessarin::visuals {

inline constexpr std::size_t max_probes = 24;
inline constexpr float test_canvas_width = 640;
inline constexpr double animated_test_time = 1.5;
inline constexpr double scene_test_time = 0;

// What a control's handler is called with: nothing, a tab's option, a
// toggle's new state or a slider's end.
using HandlerArg = std::variant<std::monostate, std::string, bool, double>;

// One control action to replay.
struct HandlerProbe {
  std::string description;        // "pressing 'Save'"
  std::vector<std::size_t> path;  // child positions from the root
  HandlerArg argument;
};

// The node's children as paths, draws and probes see them: a stack's or
// grid's children, a table's cells row by row; nothing for other kinds.
std::vector<const Node*> child_nodes(const Node& node);

// The controls of a tree, depth first, each node before its children.
std::vector<HandlerProbe> collect_probes(const Node& root);

// Runs every canvas draw under `node` (and checks shader textures); adds the
// nodes visited to `counter` when it is given.
std::expected<void, std::string> run_draws(VisualRuntime& runtime, const Node& node, std::uint64_t* counter);

// The canvas draw of handler `draw` at the test width and pointer.
std::expected<Graphics, std::string> run_canvas_draw(VisualRuntime& runtime, HandlerId draw, float height,
                                                     double time);

// The scene draw of handler `draw` at the test time, on a fresh recorder.
std::expected<Scene, std::string> run_scene_draw(VisualRuntime& runtime, HandlerId draw);

// The whole run; fills the report's nodes and handlers.
std::expected<void, std::string> test_run(VisualRuntime& runtime, VisualReport& report);

}  // namespace tessarin::visuals
