// Tables and charts: the kinds that carry data, with the limits that keep a
// visual a summary rather than a dump.
#include <fmt/format.h>
#include <lua.hpp>

#include "base/text/utf8.hpp"
#include "visuals/views/builders.hpp"
#include "visuals/views/lua_reads.hpp"
#include "visuals/views/prop_readers.hpp"

namespace tessarin::visuals {

// Builds table and chart nodes from Lua option tables, copying the data out so that the finished
// node holds C++ values. Lists are validated by read_table_list, which leaves the list on the Lua
// stack for the caller to index; the builder's StackTop clears it on every return. A table reads
// its columns before its rows, because number cells adjust the alignment of columns already read.
// A chart measures a series by raw length before copying it, and checks what its type needs once
// the series are in.
inline constexpr std::size_t max_table_rows = 500;
// Applies to the x labels and to the longest 'values' list of bar, line and area charts; scatter
// charts do not check it.
inline constexpr std::size_t max_chart_categories = 2000;
// Per series, with 'values' and 'points' counted together.
inline constexpr std::size_t max_series_values = 20000;
// One series table listed many times is small in Lua and large once copied,
// so the series have limits of their own: how many, and how many values
// they hold together.
inline constexpr std::size_t max_chart_series = 1000;
inline constexpr std::size_t max_chart_values = 100000;

namespace {

// An entry that is not a table is itself the label; a table may give label, align and width. The
// index must be absolute, as the caller's lua_gettop makes it, because fields are pushed while it
// is in use.
std::expected<TableColumn, BuildError> read_column(lua_State* L, int entry) {
  TableColumn column;
  if (lua_type(L, entry) != LUA_TTABLE) {
    column.label = display_text(L, entry);
    return column;
  }
  StackTop top(L);
  push_raw_field(L, entry, "label");
  // lua_type keeps strings and numbers apart, which lua_isstring would not. Nil leaves the default
  // label, and other types are an error.
  if (lua_type(L, -1) == LUA_TSTRING) {
    column.label = text::decode_lossy(string_at(L, -1));
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    column.label = number_text(lua_tonumber(L, -1));
  } else if (!lua_isnil(L, -1)) {
    return std::unexpected(conversion_text("string", L, -1));
  }
  push_raw_field(L, entry, "align");
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    // A number passes the type check and is turned into text, so parse_alignment decides about it.
    std::string name = lua_type(L, -1) == LUA_TSTRING ? std::string(string_at(L, -1)) : display_text(L, -1);
    auto align = parse_alignment(name);
    if (!align) return std::unexpected(std::move(align.error()));
    column.align = *align;
  } else if (!lua_isnil(L, -1)) {
    return std::unexpected(conversion_text("string", L, -1));
  }
  push_raw_field(L, entry, "width");
  if (!lua_isnil(L, -1)) {
    auto width = number_at(L, -1);
    if (!width) return std::unexpected(conversion_text("number", L, -1));
    column.width = narrow_float(*width);
  }
  return column;
}

// A list-of-tables prop: the list is left pushed, its length returned.
std::expected<int, BuildError> read_table_list(lua_State* L, int props, std::string_view kind, std::string_view name) {
  push_raw_field(L, props, name);
  int list = lua_gettop(L);
  std::string failure;
  if (lua_type(L, list) == LUA_TTABLE) {
    // The whole list is checked before anything is returned, so callers can index the entries as
    // tables without testing them again.
    int n = list_length(L, list);
    for (int i = 1; i <= n && failure.empty(); ++i) {
      lua_rawgeti(L, list, i);
      if (lua_type(L, -1) != LUA_TTABLE) failure = fmt::format("ui.{} '{}': {}", kind, name, conversion_text("table", L, -1));
      lua_pop(L, 1);
    }
    if (failure.empty()) return n;
  } else if (lua_isnil(L, list)) {
    // The nil stays pushed, so the stack has the same shape as for an empty list and the caller's
    // loop simply does not run.
    return 0;
  } else {
    failure = fmt::format("ui.{} '{}': {}", kind, name, conversion_text("table", L, list));
  }
  // Only the failure path removes the list; the entries were popped inside the loop.
  lua_pop(L, 1);
  return std::unexpected(std::move(failure));
}

}  // namespace

// Depth is that of the table itself; cell contents are built one level deeper. A cell can hold any
// content build_children accepts, and an error in one cell fails the whole table.
std::expected<NodeKind, BuildError> build_table(BuildContext& context, int props, std::uint32_t depth) {
  lua_State* L = context.state;
  if (auto checked = check_props(L, props, "table", {"columns", "rows", "hover"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  StackTop top(L);
  Table table;
  auto columns = read_table_prop(L, props, "table", "columns");
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (*columns) {
    int list = lua_gettop(L);
    int n = list_length(L, list);
    for (int i = 1; i <= n; ++i) {
      StackTop entry(L);
      lua_rawgeti(L, list, i);
      auto column = read_column(L, lua_gettop(L));
      if (!column) return std::unexpected(std::move(column.error()));
      table.columns.push_back(std::move(*column));
    }
  }
  auto rows = read_table_list(L, props, "table", "rows");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The top of the stack is the rows list that read_table_list left there.
  int list = lua_gettop(L);
  for (int r = 1; r <= *rows; ++r) {
    StackTop row_top(L);
    lua_rawgeti(L, list, r);
    int row = lua_gettop(L);
    std::vector<Node> cells;
    for (int i = 1;; ++i) {
      StackTop cell_top(L);
      lua_rawgeti(L, row, i);
      int cell = lua_gettop(L);
      // A row ends at its first nil: { "a", nil, "c" } gives one cell.
      if (lua_isnil(L, cell)) break;
      std::vector<Node> nodes;
      if (auto built = build_children(context, cell, depth + 1, nodes); !built) {
        return std::unexpected(std::move(built.error()));
      }
      // A cell without content still needs a node, or the cells after it would move one column to
      // the left. This node is made here and not by build_children, so it is counted here.
      if (nodes.empty()) {
        if (auto counted = count_node(context); !counted) return std::unexpected(std::move(counted.error()));
        cells.push_back(Node::of(plain_text("")));
      } else if (nodes.size() == 1) {
        cells.push_back(std::move(nodes.front()));
      } else {
        // A cell is a single Node, so several nodes are put side by side in one row.
        Stack wrapper;
        wrapper.is_row = true;
        wrapper.children = std::move(nodes);
        wrapper.gap = 6;
        cells.push_back(Node::of(std::move(wrapper)));
      }
      // Lua counts from 1 and the columns from 0. In the row { "Rent", 900 } the number is at
      // position 1, so a second column aligned Start becomes End. One number in any row is enough;
      // other alignments are kept, and cells beyond the last column change nothing.
      std::size_t position = static_cast<std::size_t>(i - 1);
      if (lua_type(L, cell) == LUA_TNUMBER && position < table.columns.size() &&
          table.columns[position].align == Alignment::Start) {
        table.columns[position].align = Alignment::End;
      }
    }
    table.rows.push_back(std::move(cells));
  }
  // 500 rows pass, 501 fail.
  if (table.rows.size() > max_table_rows) {
    return std::unexpected("ui.table has more than 500 rows; summarize or paginate");
  }
  auto hover = read_bool_prop(L, props, "table", "hover");
  if (!hover) return std::unexpected(std::move(hover.error()));
  table.hover = hover->value_or(true);
  return table;
}

namespace {

// How many values and points a series holds, by its lists' raw lengths:
// nothing is read or copied.
std::size_t series_size(lua_State* L, int series) {
  StackTop top(L);
  std::size_t size = 0;
  for (std::string_view name : {"values", "points"}) {
    push_raw_field(L, series, name);
    // A prop that is not a table adds nothing here; read_series reports its type. A point counts
    // once, not once per coordinate: 3 values and 2 points give 5.
    if (lua_type(L, -1) == LUA_TTABLE) size += lua_objlen(L, -1);
    lua_pop(L, 1);
  }
  return size;
}

// Reads one series and checks the type of each entry, even past the limit. The position is
// zero-based and only picks the default color.
std::expected<ChartSeries, BuildError> read_series(lua_State* L, int series, std::size_t position) {
  SeenKeysScope scope(L);
  if (auto checked = check_props(L, series, "chart series", {"name", "values", "points", "color"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  ChartSeries out;
  // Runs on through both lists, so 12,000 values and 9,000 points in one series are 21,000 and
  // fail.
  std::size_t count = 0;
  {
    StackTop top(L);
    push_raw_field(L, series, "values");
    int values = lua_gettop(L);
    if (lua_type(L, values) == LUA_TTABLE) {
      auto n = static_cast<int>(lua_objlen(L, values));  // raw: no __len runs
      for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, values, i);
        // A nil within the raw length is kept as an empty value, so later values stay at their own
        // category: in { 3, nil, 5 } with length 3, the 5 remains third.
        std::optional<double> value;
        if (!lua_isnil(L, -1)) {
          value = number_at(L, -1);
          if (!value) return std::unexpected(conversion_text("number", L, -1));
        }
        lua_pop(L, 1);
        // Past the limit the entries are only checked, not kept.
        if (++count <= max_series_values + 1) out.values.push_back(value);
      }
    } else if (!lua_isnil(L, values)) {
      return std::unexpected(conversion_text("table", L, values));
    }
  }
  {
    StackTop top(L);
    push_raw_field(L, series, "points");
    int points = lua_gettop(L);
    if (lua_type(L, points) == LUA_TTABLE) {
      auto n = static_cast<int>(lua_objlen(L, points));
      for (int i = 1; i <= n; ++i) {
        StackTop entry_top(L);
        lua_rawgeti(L, points, i);
        int entry = lua_gettop(L);
        if (lua_type(L, entry) != LUA_TTABLE) return std::unexpected(conversion_text("table", L, entry));
        double xy[2];
        for (int axis = 0; axis < 2; ++axis) {
          // Each coordinate is looked up by position first and then by key, so { 1, 2 } and { x =
          // 1, y = 2 } are the same point.
          lua_rawgeti(L, entry, axis + 1);
          auto coordinate = number_at(L, -1);
          if (!coordinate) {
            // Removes the failed positional value, so each axis leaves exactly one value for the
            // pop at the end of the loop.
            lua_pop(L, 1);
            push_raw_field(L, entry, axis == 0 ? "x" : "y");
            coordinate = number_at(L, -1);
          }
          if (!coordinate) return std::unexpected(conversion_text("number", L, -1));
          xy[axis] = *coordinate;
          lua_pop(L, 1);
        }
        if (++count <= max_series_values + 1) out.points.emplace_back(xy[0], xy[1]);
      }
    } else if (!lua_isnil(L, points)) {
      return std::unexpected(conversion_text("table", L, points));
    }
  }
  // Tested after both lists are read, so an entry of the wrong type is reported before the size.
  if (count > max_series_values) return std::unexpected("ui.chart has more than 20,000 values in a series");
  auto name = read_text_prop(L, series, "chart series", "name");
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = name->value_or("");
  auto color = read_color_prop(L, series, "chart series", "color");
  if (!color) return std::unexpected(std::move(color.error()));
  // Keeps the index in the range 0..5 of the chart tokens: the seventh series, at position 6, gets
  // the color of the first.
  out.color = color->value_or(Color::of(ThemeToken::chart(static_cast<std::uint32_t>(position % 6))));
  return out;
}

}  // namespace

// The series are read before the checks that depend on them, and the plain options come last. A
// failure at any step drops the partly built chart with its unique_ptr.
std::expected<NodeKind, BuildError> build_chart(BuildContext& context, int props) {
  lua_State* L = context.state;
  if (auto checked = check_props(L, props, "chart",
                                 {"type", "height", "x", "series", "stacked", "horizontal", "min", "max", "unit",
                                  "prefix", "decimals", "x_unit", "x_decimals", "legend"});
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  StackTop top(L);
  auto chart = std::make_unique<Chart>();
  auto type = read_text_prop(L, props, "chart", "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type) {
    if (**type == "bar") chart->chart_type = ChartType::Bar;
    else if (**type == "line") chart->chart_type = ChartType::Line;
    else if (**type == "area") chart->chart_type = ChartType::Area;
    else if (**type == "scatter") chart->chart_type = ChartType::Scatter;
    else {
      return std::unexpected(fmt::format(
          "ui.chart has unknown type '{}': use bar, line, area, or scatter (draw anything else with ui.canvas)", **type));
    }
  }
  {
    StackTop x_top(L);
    auto x = read_table_prop(L, props, "chart", "x");
    if (!x) return std::unexpected(std::move(x.error()));
    if (*x) {
      int list = lua_gettop(L);
      // One label past the limit is enough to fail on, after the series.
      for (int i = 1; chart->x.size() <= max_chart_categories; ++i) {
        lua_rawgeti(L, list, i);
        // The labels end at the first nil, like the cells of a table row.
        if (lua_isnil(L, -1)) break;
        chart->x.push_back(display_text(L, -1));
        lua_pop(L, 1);
      }
    }
  }
  auto series = read_table_list(L, props, "chart", "series");
  if (!series) return std::unexpected(std::move(series.error()));
  // Tested on the length alone, before any series is copied.
  if (static_cast<std::size_t>(*series) > max_chart_series)
    return std::unexpected("ui.chart has more than 1,000 series");
  int list = lua_gettop(L);
  std::size_t total = 0;
  for (int i = 1; i <= *series; ++i) {
    StackTop entry(L);
    lua_rawgeti(L, list, i);
    // Counted before it is copied. A series over its own limit fails as it
    // is read, keeping only one value past the limit.
    if (const std::size_t size = series_size(L, lua_gettop(L)); size <= max_series_values) {
      // Five series of 20,000 values reach exactly 100,000 and pass; a sixth with a single value
      // fails before it is copied.
      total += size;
      if (total > max_chart_values) return std::unexpected("ui.chart has more than 100,000 values across its series");
    }
    auto read = read_series(L, lua_gettop(L), static_cast<std::size_t>(i - 1));
    if (!read) return std::unexpected(std::move(read.error()));
    chart->series.push_back(std::move(*read));
  }
  // Also reached when 'series' is missing, since read_table_list returns 0 for nil.
  if (chart->series.empty()) return std::unexpected("ui.chart needs series = { { name = ..., values = { ... } } }");
  if (chart->chart_type == ChartType::Scatter) {
    bool any = false;
    // One series with points is enough; the others may be empty.
    for (const auto& s : chart->series) any = any || !s.points.empty();
    if (!any) return std::unexpected("ui.chart of type scatter needs series with points = { {x, y}, ... }");
  } else {
    // The longest series decides how many categories there are: lengths 3 and 5 make 5. Empty
    // values count too, as they hold a place.
    std::size_t longest = 0;
    for (const auto& s : chart->series) longest = std::max(longest, s.values.size());
    if (longest == 0) return std::unexpected("ui.chart needs values in its series");
    if (longest > max_chart_categories || chart->x.size() > max_chart_categories) {
      return std::unexpected("ui.chart has more than 2,000 categories");
    }
  }
  auto format = read_number_format(L, props, "chart");
  if (!format) return std::unexpected(std::move(format.error()));
  chart->format = std::move(*format);
  auto height = read_number_prop(L, props, "chart", "height");
  if (!height) return std::unexpected(std::move(height.error()));
  // The default is 220; a height of 50 becomes 80 and 1000 becomes 600.
  chart->height = clamp_float(height->value_or(220), 80, 600);
  auto stacked = read_bool_prop(L, props, "chart", "stacked");
  if (!stacked) return std::unexpected(std::move(stacked.error()));
  chart->stacked = stacked->value_or(false);
  auto horizontal = read_bool_prop(L, props, "chart", "horizontal");
  if (!horizontal) return std::unexpected(std::move(horizontal.error()));
  chart->horizontal = horizontal->value_or(false);
  auto min = read_number_prop(L, props, "chart", "min");
  if (!min) return std::unexpected(std::move(min.error()));
  // The bounds are handed on as read, so a missing one stays missing and gets no default here.
  chart->min = *min;
  auto max = read_number_prop(L, props, "chart", "max");
  if (!max) return std::unexpected(std::move(max.error()));
  chart->max = *max;
  auto x_unit = read_text_prop(L, props, "chart", "x_unit");
  if (!x_unit) return std::unexpected(std::move(x_unit.error()));
  chart->x_unit = x_unit->value_or("");
  auto x_decimals = read_number_prop(L, props, "chart", "x_decimals");
  if (!x_decimals) return std::unexpected(std::move(x_decimals.error()));
  // Without the prop the Chart keeps its own default.
  if (*x_decimals) chart->x_decimals = decimals_of(**x_decimals);
  auto legend = read_bool_prop(L, props, "chart", "legend");
  if (!legend) return std::unexpected(std::move(legend.error()));
  chart->legend = legend->value_or(true);
  // Names the variant's alternative outright and moves the chart's ownership into the node.
  return NodeKind(std::in_place_type<std::unique_ptr<Chart>>, std::move(chart));
}

}  // namespace tessarin::visuals
