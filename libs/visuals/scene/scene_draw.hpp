// Running a scene node's draw: the `Scene` userdata a draw function gets as
// `s`, bound to a fresh recorder for one call. When the draw returns (also
// when it failed) the userdata is closed, and a script that kept it gets a
// Lua error from every later use. On the state's thread only.
#pragma once

#include <expected>
#include <string>

#include "visuals/scene/scene.hpp"

namespace tessarin::visuals {

struct VisualRuntime;

// Calls the kept draw function (registry reference `draw`) with a fresh
// recorder and the time, under the draw budget; the recording, or the
// failure's reported text.
std::expected<Scene, std::string> draw_scene(VisualRuntime& runtime, int draw, double time);

}  // namespace tessarin::visuals
