// The canvas object: a `Graphics` userdata handed to a canvas's draw
// function as `g`, whose methods record 2D shapes (pixels from the top-left
// corner, y down, angles clockwise from +x). Polygons, circles, rounded
// corners and arcs become point lists here, so a frame holds only strokes,
// fills and texts.
//
// A Graphics lives for one draw call: when the draw returns the userdata is
// closed, and a script that kept it gets a Lua error from every later use.
// On the state's thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "visuals/text/text_values.hpp"
#include "visuals/views/color.hpp"

struct lua_State;

namespace tessarin::visuals {

struct VisualRuntime;

inline constexpr std::size_t max_frame_shapes = 40000;
inline constexpr std::size_t max_frame_points = 200000;

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct StrokeShape {
  bool closed = false;
  float width = 1;
  Color color;
  std::optional<float> dash;
  std::vector<Point> points;
};

struct FillShape {
  Color color;
  std::vector<Point> points;
};

struct TextShape {
  std::string text;
  float x = 0;
  float y = 0;
  TextSize size = TextSize::Sm;
  FontWeight weight = FontWeight::Regular;
  Color color;
  bool mono = false;
  Alignment align = Alignment::Start;
  Alignment baseline = Alignment::Start;  // top, middle, bottom
};

using Shape = std::variant<StrokeShape, FillShape, TextShape>;

struct PointerState {
  float x = 0;
  float y = 0;
  bool down = false;
};

struct Graphics {
  std::vector<Shape> shapes;
  double time = 0;
  std::size_t point_total = 0;  // a text counts 1
  std::optional<PointerState> pointer;
  float width = 0;
  float height = 0;
  bool pointer_read = false;
};

// The n + 1 points of an arc from a0 to a1 (n from the radius and sweep,
// 6..160), in single precision.
std::vector<Point> arc_points(float cx, float cy, float r, float a0, float a1);

// Calls the kept draw function (registry reference `draw`) with a fresh
// Graphics, the width, the height and the time, under the draw budget; the
// recorded frame, or the failure's reported text.
std::expected<Graphics, std::string> draw_canvas(VisualRuntime& runtime, int draw, float width, float height,
                                                 double time, std::optional<PointerState> pointer = std::nullopt);

}  // namespace tessarin::visuals
