// Helpers of the view tests: render a script's view (or draw its canvas)
// through the runner's real Lua state and print the native result as one
// compact line, so that cases read as a table of script and expected text.
//
// The line names each node's kind and only the fields that differ from the
// kind's defaults: column{text"a",row(gap=4){...}}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "visuals/runner/visual_runtime.hpp"
#include "visuals/views/graphics.hpp"
#include "visuals/views/view_tree.hpp"

namespace tessarin::visuals::testing {

inline std::string num(double v) { return number_text(v); }

inline std::string color_text(const Color& c) {
  std::string out = token_name(c.token);
  if (c.mix) out += fmt::format(">{}@{}", token_name(*c.mix), num(c.t));
  if (c.alpha != 1) out += fmt::format("*{}", num(c.alpha));
  return out;
}

inline const char* size_name(TextSize s) {
  // Indexed by the enum's numeric value, so the names must keep the order of the enumerators; the
  // same holds for the other name tables here.
  constexpr const char* names[] = {"xs", "sm", "body", "lg", "xl", "2xl"};
  return names[static_cast<int>(s)];
}
inline const char* weight_name(FontWeight w) {
  constexpr const char* names[] = {"regular", "medium", "semibold", "bold"};
  return names[static_cast<int>(w)];
}
// Also used for the vertical baseline of canvas text, so a baseline of "middle" prints as
// "center".
inline const char* align_name(Alignment a) {
  constexpr const char* names[] = {"start", "center", "end"};
  return names[static_cast<int>(a)];
}

// Collects the parenthesised fields of one node. Items are printed in the order they were added,
// so moving an `add` call changes the expected text of the tests.
struct Attrs {
  std::vector<std::string> items;
  template <class... A>
  void add(fmt::format_string<A...> f, A&&... a) {
    items.push_back(fmt::format(f, std::forward<A>(a)...));
  }
  // No items means no parentheses at all, which gives a default node its short form such as "rule"
  // or "column{...}".
  std::string text() const { return items.empty() ? "" : "(" + fmt::format("{}", fmt::join(items, ",")) + ")"; }
};

// Declared ahead because the dump is recursive: `dump_list` calls `dump`, which goes through
// `dump_kind` back to `dump_list` for children.
std::string dump(const Node& node);

inline std::string dump_list(const std::vector<Node>& nodes) {
  std::vector<std::string> parts;
  for (const auto& n : nodes) parts.push_back(dump(n));
  return "{" + fmt::format("{}", fmt::join(parts, ",")) + "}";
}

// Appends to the caller's list, so charts and sliders print number formats alike. An empty prefix
// or unit counts as absent: `unit = ""` leaves no trace.
inline std::string format_attrs(Attrs& a, const NumberFormat& f) {
  if (!f.prefix.empty()) a.add("prefix={}", f.prefix);
  if (!f.unit.empty()) a.add("unit={}", f.unit);
  if (f.decimals) a.add("decimals={}", *f.decimals);
  return {};
}

inline std::string camera_text(const CameraSetting& c) {
  return fmt::format("{}/{}/{}", num(c.yaw), num(c.pitch), num(c.zoom));
}

// Picks the branch at compile time from the type held in the variant. Fields equal to their
// default are mostly left out, so the constants compared here have to follow the defaults of the
// node types; otherwise expected texts gain or lose fields.
inline std::string dump_kind(const NodeKind& kind) {
  Attrs a;
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Stack>) {
          // The default gap depends on direction: 12 in a row, 8 in a column.
          if (k.gap != (k.is_row ? 12 : 8)) a.add("gap={}", num(k.gap));
          if (k.align != Alignment::Start) a.add("align={}", align_name(k.align));
          // Printed as the enumerator's number, so `justify = "between"` shows as justify=3.
          if (k.justify != Justify::Start) a.add("justify={}", static_cast<int>(k.justify));
          if (k.wrap) a.add("wrap");
          if (k.hover) a.add("hover");
          // Handlers print as "h" plus their index, the same index that `draw_of` uses to look up
          // a draw function in the handler table.
          if (k.on_click) a.add("click=h{}", *k.on_click);
          return (k.is_row ? "row" : "column") + a.text() + dump_list(k.children);
        } else if constexpr (std::is_same_v<K, Grid>) {
          if (k.columns != 3) a.add("columns={}", k.columns);
          if (k.gap != 16) a.add("gap={}", num(k.gap));
          return "grid" + a.text() + dump_list(k.children);
        } else if constexpr (std::is_same_v<K, Text>) {
          if (k.size != TextSize::Body) a.add("size={}", size_name(k.size));
          if (k.weight != FontWeight::Regular) a.add("weight={}", weight_name(k.weight));
          if (k.color) a.add("color={}", color_text(*k.color));
          if (k.mono) a.add("mono");
          if (k.italic) a.add("italic");
          if (k.align != Alignment::Start) a.add("align={}", align_name(k.align));
          if (k.truncate) a.add("truncate");
          std::vector<std::string> runs;
          // A span's own style goes in front of its quoted text, as in span(mono)"x"; a span
          // without any is just the quoted text.
          for (const auto& s : k.spans) {
            Attrs sa;
            if (s.weight) sa.add("weight={}", weight_name(*s.weight));
            if (s.color) sa.add("color={}", color_text(*s.color));
            if (s.mono) sa.add("mono");
            if (s.italic) sa.add("italic");
            bool plain = sa.items.empty();
            runs.push_back((plain ? "" : "span" + sa.text()) + "\"" + s.text + "\"");
          }
          // The short form text"a" needs one unstyled run and no attributes on the node. A styled
          // run begins with "span", not a quote, and so keeps the braces.
          if (runs.size() == 1 && a.items.empty() && runs[0].starts_with("\"")) return "text" + runs[0];
          return "text" + a.text() + "{" + fmt::format("{}", fmt::join(runs, ",")) + "}";
        } else if constexpr (std::is_same_v<K, Rule>) {
          return "rule";
        } else if constexpr (std::is_same_v<K, Spacer>) {
          return "space(" + num(k.size) + ")";
        } else if constexpr (std::is_same_v<K, Stat>) {
          a.add("value={}", k.value);
          a.add("label={}", k.label);
          if (k.delta) a.add("delta={}", *k.delta);
          if (k.tone) a.add("tone={}", color_text(*k.tone));
          return "stat" + a.text();
        } else if constexpr (std::is_same_v<K, Table>) {
          std::vector<std::string> cols;
          // A column reads label:align, with :width when one is set; columns are joined by "|"
          // inside brackets and the rows follow as one brace group apiece.
          for (const auto& c : k.columns) {
            std::string col = c.label + ":" + align_name(c.align);
            if (c.width) col += ":" + num(*c.width);
            cols.push_back(col);
          }
          // Hover is on by default for tables, so its absence is what gets printed; for stacks it
          // is the reverse.
          if (!k.hover) a.add("nohover");
          std::vector<std::string> rows;
          for (const auto& r : k.rows) rows.push_back(dump_list(r));
          return "table" + a.text() + "[" + fmt::format("{}", fmt::join(cols, "|")) + "]" +
                 fmt::format("{}", fmt::join(rows, ""));
        } else if constexpr (std::is_same_v<K, std::unique_ptr<Chart>>) {
          // The variant holds charts through a unique_ptr; the reference avoids taking ownership
          // from the tree.
          const Chart& c = *k;
          constexpr const char* types[] = {"bar", "line", "area", "scatter"};
          a.add("{}", types[static_cast<int>(c.chart_type)]);
          // 220 is the default height, so a script that sets 220 explicitly dumps the same as one
          // that leaves it out.
          if (c.height != 220) a.add("height={}", num(c.height));
          if (!c.x.empty()) a.add("x={}", fmt::join(c.x, "/"));
          if (c.stacked) a.add("stacked");
          if (c.horizontal) a.add("horizontal");
          if (c.min) a.add("min={}", num(*c.min));
          if (c.max) a.add("max={}", num(*c.max));
          format_attrs(a, c.format);
          if (!c.x_unit.empty()) a.add("x_unit={}", c.x_unit);
          if (c.x_decimals) a.add("x_decimals={}", *c.x_decimals);
          if (!c.legend) a.add("nolegend");
          std::vector<std::string> series;
          for (const auto& s : c.series) {
            std::vector<std::string> values;
            // A missing value keeps its place as "_", so later values still line up with their x
            // labels.
            for (const auto& v : s.values) values.push_back(v ? num(*v) : "_");
            // Scatter points read x:y, so (2, 4) prints as 2:4.
            for (const auto& [x, y] : s.points) values.push_back(num(x) + ":" + num(y));
            series.push_back(fmt::format("{}<{}>{}", s.name, color_text(s.color), fmt::join(values, " ")));
          }
          return "chart" + a.text() + "{" + fmt::format("{}", fmt::join(series, ";")) + "}";
        } else if constexpr (std::is_same_v<K, Canvas>) {
          a.add("height={}", num(k.height));
          a.add("draw=h{}", k.draw);
          if (k.animate) a.add("animate");
          if (k.on_click) a.add("click=h{}", *k.on_click);
          return "canvas" + a.text();
        } else if constexpr (std::is_same_v<K, SceneNode>) {
          a.add("height={}", num(k.height));
          a.add("draw=h{}", k.draw);
          if (k.animate) a.add("animate");
          // Orbit is on by default in a scene but off in a shader, and animation is the other way
          // round. That is why one branch prints "noorbit" and "animate" and the other "orbit" and
          // "still".
          if (!k.orbit) a.add("noorbit");
          if (k.spin != 0) a.add("spin={}", num(k.spin));
          a.add("camera={}", camera_text(k.camera));
          return "scene" + a.text();
        } else if constexpr (std::is_same_v<K, Shader>) {
          constexpr const char* blends[] = {"alpha", "light", "opaque"};
          a.add("height={}", num(k.height));
          a.add("blend={}", blends[static_cast<int>(k.blend)]);
          if (!k.animate) a.add("still");
          if (k.orbit) a.add("orbit");
          if (k.spin != 0) a.add("spin={}", num(k.spin));
          if (k.bloom != 0) a.add("bloom={}", num(k.bloom));
          a.add("camera={}", camera_text(k.camera));
          // Buffers appear as a count; their contents are not compared by this dump.
          if (!k.buffers.empty()) a.add("buffers={}", k.buffers.size());
          if (!k.textures.empty()) a.add("textures={}", fmt::join(k.textures, "/"));
          for (const auto& [name, value] : k.inputs) a.add("{}={}", name, num(value));
          return "shader" + a.text();
        } else if constexpr (std::is_same_v<K, Button>) {
          a.add("{}", k.label);
          a.add("click=h{}", k.on_click);
          if (k.primary) a.add("primary");
          return "button" + a.text();
        } else if constexpr (std::is_same_v<K, Tabs>) {
          a.add("{}", fmt::join(k.options, "/"));
          a.add("value={}", k.value);
          a.add("change=h{}", k.on_change);
          return "tabs" + a.text();
        } else if constexpr (std::is_same_v<K, Toggle>) {
          a.add("label={}", k.label);
          a.add("{}", k.value ? "on" : "off");
          a.add("change=h{}", k.on_change);
          return "toggle" + a.text();
        } else if constexpr (std::is_same_v<K, Slider>) {
          if (k.label) a.add("label={}", *k.label);
          // The maximum is printed with 17 significant digits, enough to tell any two doubles
          // apart, so a bound that is off in its last bit shows up. 4 still reads "4", but 0.1
          // would read 0.10000000000000001.
          a.add("{}..{}", num(k.min), fmt::format("{:.17g}", k.max));
          a.add("value={}", num(k.value));
          if (k.step != 0) a.add("step={}", num(k.step));
          a.add("change=h{}", k.on_change);
          format_attrs(a, k.format);
          return "slider" + a.text();
        } else {
          // Makes the last branch provably the link: a kind added to the variant without a branch
          // above stops the build here.
          static_assert(std::is_same_v<K, Link>);
          return "link(" + k.label + "," + k.url + ")";
        }
      },
      kind);
}

inline std::string dump(const Node& node) {
  // Key, width and grow belong to the node rather than its kind, so they come before the kind's
  // name, as in "#bar column(gap=4){...}".
  std::string prefix;
  if (node.key) prefix += "#" + *node.key + " ";
  if (node.width) prefix += "w" + num(*node.width) + " ";
  if (node.grow) prefix += "grow ";
  return prefix + dump_kind(node.kind);
}

// Budgets never run out on the frozen clock: limits, not speed, are tested.
inline RunOptions frozen_clock() {
  // Static, so the clock outlives whatever holds the returned options.
  static const rt::SimClock frozen;
  return RunOptions{.clock = frozen};
}

// The dump of the script's rendered view, or "error: <text>".
inline std::string view_of(std::string_view script) {
  std::string out;
  auto report = run_visual_with(script, 7, nullptr, nullptr, frozen_clock(), [&](VisualRuntime& runtime, VisualReport&) {
    // The view is local to the callback, so it is turned into text here. A render error also
    // becomes text and the callback still succeeds, leaving the report's error for scripts that
    // fail to run.
    auto view = render_view(runtime);
    out = view ? dump(view->root) : "error: " + view.error();
    return std::expected<void, std::string>{};
  });
  if (!report) return "error: " + report.error();
  return out;
}

// Text shapes print their string and position, leaving out the defaults: size sm, regular weight,
// the text color and start alignment. Strokes and fills print paint and number of points: "closed
// stroke<border>w1[48]" is a closed outline of width 1 with 48 points.
inline std::string shape_text(const Shape& shape) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TextShape>) {
          Attrs a;
          if (s.size != TextSize::Sm) a.add("size={}", size_name(s.size));
          if (s.weight != FontWeight::Regular) a.add("weight={}", weight_name(s.weight));
          if (!(s.color == text_color)) a.add("color={}", color_text(s.color));
          if (s.mono) a.add("mono");
          if (s.align != Alignment::Start) a.add("align={}", align_name(s.align));
          if (s.baseline != Alignment::Start) a.add("baseline={}", align_name(s.baseline));
          return fmt::format("text{}\"{}\"@{},{}", a.text(), s.text, num(s.x), num(s.y));
        } else {
          std::string head;
          if constexpr (std::is_same_v<S, StrokeShape>) {
            head = fmt::format("{}stroke<{}>w{}", s.closed ? "closed " : "", color_text(s.color), num(s.width));
            if (s.dash) head += fmt::format("d{}", num(*s.dash));
          } else {
            head = fmt::format("fill<{}>", color_text(s.color));
          }
          // Coordinates are left out, so a shape of the right size and color in the wrong place
          // passes a comparison of these texts.
          return fmt::format("{}[{}]", head, s.points.size());
        }
      },
      shape);
}

// After a failure `frame` is not the failed drawing: it is empty, or holds the last draw that
// succeeded.
struct DrawResult {
  std::string error;  // empty on success
  Graphics frame;
};

// Renders the script's view, takes its first canvas's draw function and
// draws it once at 400 by `height`, time 1.5.
inline DrawResult draw_of(std::string_view script, std::optional<PointerState> pointer = std::nullopt,
                          int draws = 1) {
  DrawResult result;
  auto report = run_visual_with(script, 7, nullptr, nullptr, frozen_clock(), [&](VisualRuntime& runtime, VisualReport&) {
    auto view = render_view(runtime);
    if (!view) {
      result.error = "render: " + view.error();
      return std::expected<void, std::string>{};
    }
    // Follows the first child through nested rows and columns. The script must therefore have its
    // canvas on that path, with no empty stack before it; `std::get` throws if the path ends in
    // another kind.
    const Node* node = &view->root;
    while (auto* stack = std::get_if<Stack>(&node->kind)) node = &stack->children.front();
    const auto& canvas = std::get<Canvas>(node->kind);
    // Repeated draws share one runtime, so state that a script changes while drawing carries into
    // the next draw. The last frame replaces the earlier ones.
    for (int i = 0; i < draws; ++i) {
      // The node stores an index, not the function itself, hence the table lookup. The canvas's
      // own height is passed on, so scripts control the height but not the 400 width.
      auto frame = draw_canvas(runtime, runtime.handler_table[canvas.draw], 400, canvas.height, 1.5, pointer);
      if (!frame) {
        result.error = frame.error();
        break;
      }
      result.frame = std::move(*frame);
    }
    return std::expected<void, std::string>{};
  });
  if (!report) result.error = "run: " + report.error();
  return result;
}

inline std::vector<std::string> shapes_of(const Graphics& g) {
  std::vector<std::string> out;
  for (const auto& s : g.shapes) out.push_back(shape_text(s));
  return out;
}

}  // namespace tessarin::visuals::testing
