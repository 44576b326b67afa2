// Small raw readers of Lua values shared by the view builders, the color
// readers and the canvas methods. None runs a metamethod and none raises:
// a failed conversion comes back as the conversion text
// "expected <kind>, got <type>".
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

namespace tessarin::visuals {

// Lua's type name of the value ("lightuserdata" for a light userdata).
const char* value_type_name(lua_State* state, int index);
std::string conversion_text(std::string_view wanted, lua_State* state, int index);

// Pushes table[name] read raw; the table is at `table` (absolute or relative
// to the top before the push).
void push_raw_field(lua_State* state, int table, std::string_view name);

// A number, or a string that Lua reads as one.
std::optional<double> number_at(lua_State* state, int index);
// The bytes of a string value (the value must be a string).
std::string_view string_at(lua_State* state, int index);

// Restores the stack top when it goes out of scope.
struct StackTop {
  lua_State* state;
  int top;
  explicit StackTop(lua_State* s) : state(s), top(lua_gettop(s)) {}
  ~StackTop() { lua_settop(state, top); }
  StackTop(const StackTop&) = delete;
  StackTop& operator=(const StackTop&) = delete;
};

// Clamps into lo..hi; a NaN stays NaN.
inline double clamp_keep_nan(double value, double lo, double hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}
inline float clamp_float(double value, double lo, double hi) {
  return static_cast<float>(clamp_keep_nan(value, lo, hi));
}
// Single precision for a value kept as given: a number beyond its range is
// infinite rather than an undefined conversion.
inline float narrow_float(double value) {
  if (value > 3.4028234663852886e38) return INFINITY;
  if (value < -3.4028234663852886e38) return -INFINITY;
  return static_cast<float>(value);
}
// The whole part of `value` clamped into lo..hi; NaN gives `if_nan`. Never
// converts a value outside the range to an integer.
inline int clamped_whole(double value, int lo, int hi, int if_nan) {
  if (std::isnan(value)) return if_nan;
  double c = clamp_keep_nan(value, lo, hi);
  return static_cast<int>(std::trunc(c));
}

}  // namespace tessarin::visuals
