// Helpers of the visual script tests: run a script and read what it printed,
// and run plain Lua 5.1 text, in a bare state or under the real `lua5.1`, as
// the twin to compare with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "support/captured_run.hpp"
#include "visuals/runner/run_visual.hpp"
#include "visuals/text/text_values.hpp"

namespace tessarin::visuals::testing {

// The lines a script printed (it is given a view to return), or its error
// text as the single line "error: ...".
inline std::vector<std::string> printed(std::string_view script,
                                        RunOptions options = RunOptions{.clock = rt::system_clock()}) {
  std::string text(script);
  text += "\nreturn ui.column {}";
  auto report = run_visual(text, 7, nullptr, nullptr, std::move(options));
  if (!report) return {"error: " + report.error()};
  return report->printed;
}

inline std::string error_of(std::string_view script, RunOptions options = RunOptions{.clock = rt::system_clock()}) {
  auto report = run_visual(script, 7, nullptr, nullptr, std::move(options));
  return report ? std::string("<no error>") : report.error();
}

inline int plain_print(lua_State* L) {
  auto* lines = static_cast<std::vector<std::string>*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string line;
  for (int i = 1; i <= lua_gettop(L); ++i) {
    if (i > 1) line += '\t';
    line += display_text(L, i);
  }
  lines->push_back(line);
  return 0;
}

// Plain Lua 5.1, all libraries, print captured the same way.
inline std::vector<std::string> plain_lua_printed(std::string_view text) {
  std::vector<std::string> lines;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushlightuserdata(L, &lines);
  lua_pushcclosure(L, plain_print, 1);
  lua_setglobal(L, "print");
  if (luaL_loadbuffer(L, text.data(), text.size(), "=twin") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    lines.push_back(std::string("error: ") + lua_tostring(L, -1));
  }
  lua_close(L);
  return lines;
}

// What plain Lua 5.1 text prints under the `lua5.1` interpreter, a line an
// entry, or the single line "error: ..." when it fails.
inline std::vector<std::string> lua51_printed(std::string_view text) {
  const auto lua = test::find_program("lua5.1");
  if (!lua) return {"error: lua5.1 is not installed"};
  const auto run = test::run_captured({*lua, "-"}, {}, std::string(text));
  if (run.exit_code != 0) return {"error: lua5.1 exited with " + std::to_string(run.exit_code)};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < run.out.size()) {
    auto end = run.out.find('\n', start);
    if (end == std::string::npos) end = run.out.size();
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tessarin::visuals::testing
