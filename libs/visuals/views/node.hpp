// The native view tree: what a view function returned, checked and read into
// plain records. The engine keeps it to validate a script and to exercise it;
// the desktop application renders the script itself. Nodes never hold a Lua
// function, only the `HandlerId` of one kept by the build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "visuals/text/text_values.hpp"
#include "visuals/views/color.hpp"

namespace tessarin::visuals {

// Index into the handler list of the build that made the node.
using HandlerId = std::uint32_t;

struct Node;

enum class Justify : std::uint8_t { Start, Center, End, Between };

// How sliders and charts print their numbers.
struct NumberFormat {
  std::string prefix;
  std::string unit;
  std::optional<std::uint8_t> decimals;  // 0..6
};

struct Stack {  // column and row
  bool is_row = false;
  std::vector<Node> children;
  float gap = 8;
  Alignment align = Alignment::Start;
  Justify justify = Justify::Start;
  bool wrap = false;
  bool hover = false;
  std::optional<HandlerId> on_click;
};

struct Grid {
  std::vector<Node> children;
  std::uint16_t columns = 3;
  float gap = 16;
};

struct Span {
  // A plain run: only its text set.
  static Span run(std::string text) {
    Span span;
    span.text = std::move(text);
    return span;
  }
  std::string text;
  std::optional<FontWeight> weight;
  std::optional<Color> color;
  bool mono = false;
  bool italic = false;
};

struct Text {
  std::vector<Span> spans;
  TextSize size = TextSize::Body;
  FontWeight weight = FontWeight::Regular;
  std::optional<Color> color;
  bool mono = false;
  bool italic = false;
  Alignment align = Alignment::Start;
  bool truncate = false;
};

struct Rule {};

struct Spacer {
  float size = 16;
};

struct Stat {
  std::string value;
  std::string label;
  std::optional<std::string> delta;
  std::optional<Color> tone;
};

struct TableColumn {
  std::string label;
  std::optional<float> width;
  Alignment align = Alignment::Start;
};

struct Table {
  std::vector<TableColumn> columns;
  std::vector<std::vector<Node>> rows;
  bool hover = true;
};

enum class ChartType : std::uint8_t { Bar, Line, Area, Scatter };

struct ChartSeries {
  std::string name;
  std::vector<std::optional<double>> values;  // none is a gap
  std::vector<std::pair<double, double>> points;
  Color color;
};

struct Chart {
  ChartType chart_type = ChartType::Bar;
  float height = 220;
  std::vector<std::string> x;
  std::vector<ChartSeries> series;
  bool stacked = false;
  bool horizontal = false;
  std::optional<double> min;
  std::optional<double> max;
  NumberFormat format;
  std::string x_unit;
  std::optional<std::uint8_t> x_decimals;
  bool legend = true;
};

struct CameraSetting {
  float yaw = 0;
  float pitch = 0;  // -1.5..1.5
  float zoom = 1;   // 0.2..5
};

struct Canvas {
  float height = 0;
  HandlerId draw = 0;
  bool animate = false;
  std::optional<HandlerId> on_click;
};

struct SceneNode {
  float height = 0;
  HandlerId draw = 0;
  bool animate = false;
  bool orbit = true;
  float spin = 0;
  CameraSetting camera{0.6f, 0.45f, 1};
};

enum class ShaderBlend : std::uint8_t { Alpha, Light, Opaque };

struct Shader {
  std::string code;
  std::vector<std::string> buffers;
  std::vector<std::string> textures;
  ShaderBlend blend = ShaderBlend::Light;
  std::vector<std::pair<std::string, float>> inputs;  // sorted by name
  CameraSetting camera;
  float height = 0;
  bool animate = true;
  bool orbit = false;
  float spin = 0;
  float bloom = 0;
};

struct Button {
  std::string label;
  HandlerId on_click = 0;
  bool primary = false;
};

struct Tabs {
  std::vector<std::string> options;
  std::string value;
  HandlerId on_change = 0;
};

struct Toggle {
  std::string label;
  bool value = false;
  HandlerId on_change = 0;
};

struct Slider {
  std::optional<std::string> label;
  double value = 0;
  double min = 0;
  double max = 1;
  double step = 0;
  HandlerId on_change = 0;
  NumberFormat format;
};

struct Link {
  std::string label;
  std::string url;
};

// The sixteen kinds, in this order: the test run names them by number.
using NodeKind = std::variant<Stack, Grid, Text, Rule, Spacer, Stat, Table, std::unique_ptr<Chart>, Canvas, SceneNode,
                              Shader, Button, Tabs, Toggle, Slider, Link>;

struct Node {
  std::optional<std::string> key;
  NodeKind kind;
  std::optional<float> width;  // 0..2000
  bool grow = false;

  // A node without key, width or grow.
  static Node of(NodeKind&& kind) {
    Node node;
    node.kind = std::move(kind);
    return node;
  }
};

}  // namespace tessarin::visuals
