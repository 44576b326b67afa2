// The `ui` library every visual script sees: node constructors that tag the
// table they are given, color values, and small data helpers. Most of it is
// Lua text evaluated as the chunk "=ui"; `ui.fmt` and `ui.ticks` are native.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace tessarin::visuals {

// The library's Lua text; evaluating it returns the `ui` table.
std::string_view ui_library_text();

// Compiles and evaluates the library, adds the native functions and stores
// the table as the global `ui`. Raises a Lua error when the state cannot
// (memory): call it protected.
void install_ui_library(lua_State* state);

struct FmtOptions {
  std::string prefix;
  std::string unit;
  bool has_decimals = false;
  double decimals = 0;
};

// `ui.fmt`: the number with grouped digits.
std::string format_number(double n, const FmtOptions& options);
// `ui.ticks`: round axis values from lo to hi, about `count` steps.
std::vector<double> axis_ticks(double lo, double hi, double count);

}  // namespace tessarin::visuals
