/*
 * Builds the global `ui` table by evaluating an embedded Lua chunk and then adding two native
 * functions to the table it returns. The base and math libraries must be open first, because the
 * chunk copies their functions into locals as it starts. The constructors only tag tables with a
 * kind and draw nothing themselves. The native functions check their Lua arguments and pass plain
 * values to format_number and axis_ticks, which never touch the Lua state.
 */
#include "visuals/runner/ui_library.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <lua.hpp>

#include "visuals/runner/context.hpp"

namespace tessarin::visuals {
namespace {

// A constructor tags the caller's own table and does not copy it. A plain value, or a table that
// already has a kind, is wrapped first, so ui.column(ui.text("a")) becomes a column with one
// child. ui.series wraps after six: 7 gives chart1 and 0 gives chart6. ui.scale uses a span of 1
// for an empty domain to avoid dividing by zero, ui.clamp gives `lo` when the bounds are reversed,
// and ui.range(3) counts 1, 2, 3.
constexpr std::string_view library = R"lua(local ui = {}
local type, rawget, ipairs, max, min = type, rawget, ipairs, math.max, math.min
local function constructor(kind)
  return function(props)
    if type(props) ~= "table" or rawget(props, "__kind") ~= nil then
      props = { props }
    end
    props.__kind = kind
    return props
  end
end
for _, kind in ipairs({ "column", "row", "grid", "text", "span", "rule", "space", "stat", "table", "chart",
                        "canvas", "scene", "shader", "button", "tabs", "toggle", "slider", "link" }) do
  ui[kind] = constructor(kind)
end
function ui.color(token, alpha)
  return { __color = true, token = token, alpha = alpha }
end
function ui.mix(a, b, t)
  return { __color = true, token = a, mix = b, t = t }
end
function ui.series(i)
  return "chart" .. ((i - 1) % 6 + 1)
end
function ui.state(initial)
  if initial then return initial end
  return {}
end
function ui.scale(d0, d1, r0, r1)
  local span = d1 - d0
  if span == 0 then span = 1 end
  return function(v)
    return r0 + (v - d0) / span * (r1 - r0)
  end
end
function ui.clamp(v, lo, hi)
  return max(lo, min(hi, v))
end
function ui.lerp(a, b, t)
  return a + (b - a) * t
end
function ui.map(list, f)
  local out = {}
  for i, v in ipairs(list) do
    out[i] = f(v, i)
  end
  return out
end
function ui.range(a, b, step)
  if b == nil then a, b = 1, a end
  local out, n = {}, 0
  for v = a, b, step or 1 do
    n = n + 1
    out[n] = v
  end
  return out
end
return ui
)lua";

// Reads a number argument the way Lua does (numbers and numeric strings).
bool number_arg(lua_State* L, int index, double& out) {
  if (!lua_isnumber(L, index)) return false;
  out = lua_tonumber(L, index);
  return true;
}

int raise_expected(lua_State* L, const char* kind, int index) {
  lua_pushfstring(L, "expected %s, got %s", kind, luaL_typename(L, index));
  return raise_top(L);
}

void read_text_option(lua_State* L, int index, std::string& out) {
  // lua_type keeps numbers apart from strings, which lua_isstring would not. A value of another
  // type leaves `out` at its default without an error.
  if (lua_type(L, index) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* s = lua_tolstring(L, index, &size);
    out.assign(s, size);
  } else if (lua_type(L, index) == LUA_TNUMBER) {
    out = fmt::format("{}", lua_tonumber(L, index));
  }
}

int ui_fmt(lua_State* L) {
  double n = 0;
  if (!number_arg(L, 1, n)) return raise_expected(L, "number", 1);
  int options = lua_type(L, 2);
  if (options != LUA_TNONE && options != LUA_TNIL && options != LUA_TTABLE) return raise_expected(L, "table", 2);
  // The options are read (which may run metamethods, and fail) before any
  // C++ object exists: a Lua error jumps over this frame.
  lua_settop(L, 2);
  // Both branches leave prefix, unit and decimals in slots 3, 4 and 5.
  if (options == LUA_TTABLE) {
    lua_getfield(L, 2, "prefix");
    lua_getfield(L, 2, "unit");
    lua_getfield(L, 2, "decimals");
  } else {
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
  }
  {
    FmtOptions o;
    read_text_option(L, 3, o.prefix);
    read_text_option(L, 4, o.unit);
    if (!lua_isnil(L, 5)) {
      o.has_decimals = true;
      // A value that is not a number still counts as given and means zero, so decimals = "2"
      // prints no fraction.
      o.decimals = lua_type(L, 5) == LUA_TNUMBER ? lua_tonumber(L, 5) : 0;
    }
    std::string text = format_number(n, o);
    lua_pushlstring(L, text.data(), text.size());
  }
  return 1;
}

int ui_ticks(lua_State* L) {
  double lo = 0, hi = 0, count = 5;
  // Unlike ui.fmt, this accepts no numeric strings, as lua_type looks at the actual type.
  if (lua_type(L, 1) != LUA_TNUMBER) return raise_expected(L, "number", 1);
  if (lua_type(L, 2) != LUA_TNUMBER) return raise_expected(L, "number", 2);
  lo = lua_tonumber(L, 1);
  hi = lua_tonumber(L, 2);
  if (!lua_isnoneornil(L, 3)) {
    if (lua_type(L, 3) != LUA_TNUMBER) return raise_expected(L, "a non-negative whole number", 3);
    count = lua_tonumber(L, 3);
    // The negated comparison also refuses NaN, which `count < 0` would let through.
    if (!(count >= 0) || count != std::floor(count) || count > 4294967295.0) {
      lua_pushliteral(L, "the tick count must be a non-negative whole number");
      return raise_top(L);
    }
  }
  // axis_ticks stops at 100 values, so this array holds its whole result and needs no destructor
  // if a Lua call below fails.
  double values[100];
  std::size_t size = 0;
  {
    std::vector<double> ticks = axis_ticks(lo, hi, count);
    size = std::min(ticks.size(), std::size(values));
    std::copy_n(ticks.begin(), size, values);
  }  // gone before Lua may fail on memory below
  lua_createtable(L, static_cast<int>(size), 0);
  for (std::size_t i = 0; i < size; ++i) {
    lua_pushnumber(L, values[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

}  // namespace

std::string_view ui_library_text() { return library; }

// Without given decimals, the magnitude decides: 12.34 prints as 12.3 and 0.5 as 0.50, while whole
// numbers and values from 100 up get no fraction. The sign goes before the prefix, so -1234.5 with
// prefix "$" gives -$1,234.
std::string format_number(double n, const FmtOptions& options) {
  int decimals = 0;
  if (options.has_decimals) {
    // clamp passes NaN through, and converting NaN to int is undefined, so it is replaced first. A
    // request for 2.9 decimals gives 2, and 9 gives 6.
    double d = std::isnan(options.decimals) ? 0 : options.decimals;
    decimals = static_cast<int>(std::trunc(std::clamp(d, 0.0, 6.0)));
  } else if (n == 0 || n == std::trunc(n) || !std::isfinite(n)) {
    decimals = 0;
  } else {
    double m = std::fabs(n);
    decimals = m >= 100 ? 0 : (m >= 10 ? 1 : 2);
  }
  std::string text;
  if (std::isnan(n)) {
    text = "NaN";
  } else if (std::isinf(n)) {
    text = n > 0 ? "inf" : "-inf";
  } else {
    // printf rounds from the exact binary value, ties to even.
    char buf[512];
    // The largest double has 309 digits before the point, so with a sign and six decimals it still
    // fits the buffer.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, n);
    text = buf;
  }
  bool negative = !text.empty() && text[0] == '-';
  // The sign is taken off so that it neither counts as a digit in the grouping nor ends up after
  // the prefix.
  if (negative) text.erase(0, 1);
  std::string whole = text, fraction;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes wherever the digits left are a multiple of three: 1234567 gets one with six
    // left and one with three left. "NaN" and "inf" are three characters long and get none.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  std::string out = negative ? "-" : "";
  out += options.prefix;
  out += grouped;
  if (!fraction.empty()) out += "." + fraction;
  // A unit is set off by a space unless it starts with a percent sign: "12.3 ms", but "12.3%".
  if (!options.unit.empty() && options.unit[0] != '%') out += ' ';
  out += options.unit;
  return out;
}

// The bounds may come in either order, and a count of 0 is taken as 1. For 0, 97 and 5 the raw
// step is 19.4, which becomes 20, and the ticks are 0, 20, 40, 60 and 80.
std::vector<double> axis_ticks(double lo, double hi, double count) {
  double n = count == 0 ? 1 : count;
  double a = std::min(lo, hi), b = std::max(lo, hi);
  if (!std::isfinite(a) || !std::isfinite(b)) return {};
  // A range with practically no width yields one tick, which also keeps a zero out of the
  // logarithm below.
  if (std::fabs(b - a) < 2.220446049250313e-16) return {a};
  double raw = (b - a) / n;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double r = raw / mag;
  // `r` is the raw step's leading part, roughly from 1 to 10, and is snapped to 1, 2, 5 or 10 so
  // that labels stay round.
  double nice = r < 1.5 ? 1 : (r < 3 ? 2 : (r < 7 ? 5 : 10));
  double step = mag * nice;
  double start = std::ceil(a / step) * step;
  // This is the number of decimals the step needs: 0.05 gives 2 and 20 gives 0.
  double dd = std::max(0.0, -std::floor(std::log10(step)));
  int d = 0;
  // Converting a double beyond int's range is undefined, so a huge or infinite value is capped
  // first.
  if (!std::isnan(dd)) d = dd > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(dd);
  double scale = std::pow(10.0, d);
  // The slack of a billionth of a step keeps rounding errors in the running sum from losing the
  // last tick.
  double end = b + 1e-9 * step;
  std::vector<double> out;
  for (double v = start; v <= end && out.size() < 100; v += step) {
    // Snapping to a multiple of the step and then to its decimals removes the drift of repeated
    // addition: with a step of 0.1, 0.30000000000000004 becomes 0.3.
    out.push_back(std::round(std::round(v / step) * step * scale) / scale);
  }
  return out;
}

void install_ui_library(lua_State* L) {
  // A failed load leaves its message on top of the stack, which is the value lua_error raises.
  if (luaL_loadbuffer(L, library.data(), library.size(), "=ui") != 0) lua_error(L);
  lua_call(L, 0, 1);
  lua_pushcfunction(L, ui_fmt);
  lua_setfield(L, -2, "fmt");
  lua_pushcfunction(L, ui_ticks);
  lua_setfield(L, -2, "ticks");
  lua_setglobal(L, "ui");
}

}  // namespace tessarin::visuals
