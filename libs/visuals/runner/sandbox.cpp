/*
 * Prepares the Lua state for a visual script in two stages whose order matters. While the library
 * tables can still be changed, open_libraries loads them, strips names out and swaps in
 * replacements; seal_globals then covers the tables with proxies and leaves the script's own
 * global table on the stack. The stages share a registry table that maps each proxy to the table
 * behind it, which `pairs` and `next` consult because a proxy itself is empty. on_error stands
 * apart and runs when a protected call fails, using the `error` function saved in the registry by
 * the first stage.
 */
#include "visuals/runner/sandbox.hpp"

#include <cstring>
#include <string>

#include <lua.hpp>

#include "visuals/runner/context.hpp"
#include "visuals/runner/luau_library.hpp"
#include "visuals/runner/patterns.hpp"
#include "visuals/text/text_values.hpp"

namespace tessarin::visuals {
namespace {

// Only the addresses of these two variables matter, as light userdata keys that cannot collide
// with string or number keys in the registry.
char proxy_map_key;     // registry: proxy -> the table it guards
char error_function_key;  // registry: the base library's `error`

// Lua 5.1 openers must run as called C functions, not as plain C++ calls. Their results are
// dropped because they register their globals themselves.
void open(lua_State* L, lua_CFunction opener, const char* name) {
  lua_pushcfunction(L, opener);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

void remove_global(lua_State* L, const char* name) {
  lua_pushnil(L);
  lua_setglobal(L, name);
}

int capturing_print(lua_State* L) {
  int n = lua_gettop(L);
  RunContext& context = context_of(L);
  // Lines past the cap are dropped silently, before any text is built, so a script that prints in
  // a loop keeps running.
  if (context.printed.size() >= max_printed_lines) return 0;
  std::string line;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) line += '\t';
    line += display_text(L, i);
  }
  context.printed.push_back(std::move(line));
  return 0;
}

int collect_garbage(lua_State* L) {
  const char* option = luaL_optstring(L, 1, "count");
  if (std::strcmp(option, "count") != 0) raise_native(L, "collectgarbage must be called with 'count'");
  // The figure comes from the run's own byte counter and is given in kilobytes: 65536 bytes used
  // answers 64.
  lua_pushnumber(L, static_cast<double>(context_of(L).used) / 1024.0);
  return 1;
}

// pcall and xpcall that cannot catch a spent budget or the memory cap.
int budget_aware_call(lua_State* L) {
  // The upvalue is the original pcall or xpcall. It goes beneath the arguments so that it receives
  // them unchanged, and its status then lands in slot 1.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  if (!lua_toboolean(L, 1)) {
    RunContext& context = context_of(L);
    // A spent budget or a met memory cap reaches this point as an ordinary false status. Raising
    // the error value again stops a script from looping around pcall to outlive its limits.
    if (context.expired || context.out_of_memory) {
      lua_pushvalue(L, 2);
      return lua_error(L);
    }
  }
  return lua_gettop(L);
}

// The table a proxy guards, in place of the proxy at `index`.
void unwrap_proxy(lua_State* L, int index) {
  // `index` must be positive, since the pushes below would shift a negative one. A table that is
  // not in the map stays where it is.
  lua_pushlightuserdata(L, &proxy_map_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
      lua_replace(L, index);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

int proxy_next(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  // A missing key becomes nil, which starts the traversal at the first entry.
  lua_settop(L, 2);
  unwrap_proxy(L, 1);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

int proxy_pairs(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  unwrap_proxy(L, 1);
  // The loop gets Lua's own next together with the guarded table, so unwrapping happens once per
  // loop and not at each step.
  lua_pushvalue(L, lua_upvalueindex(1));  // Lua's own next
  lua_insert(L, 1);
  lua_pushnil(L);
  return 3;
}

int refuse_write(lua_State* L) { raise_native(L, readonly_text); }

// Pushes a read-only proxy of the table at `index`.
void push_proxy(lua_State* L, int index) {
  // The index is made absolute before anything is pushed: with five values on the stack, -1
  // becomes 5.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  protect_table(L, index);
  lua_newtable(L);  // proxy
  lua_newtable(L);  // its metatable
  lua_pushvalue(L, index);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, refuse_write);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  // With this field set, getmetatable answers false and setmetatable refuses the proxy.
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  protect_table(L, -1);
  lua_pushlightuserdata(L, &proxy_map_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  // The map keeps strong references, so a proxy and its table live as long as the state. The proxy
  // is left on top for the caller.
  lua_pushvalue(L, -2);
  lua_pushvalue(L, index);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

}  // namespace

void open_libraries(lua_State* L) {
  open(L, luaopen_base, "");
  open(L, luaopen_table, LUA_TABLIBNAME);
  open(L, luaopen_string, LUA_STRLIBNAME);
  open(L, luaopen_math, LUA_MATHLIBNAME);
  // In Lua 5.1 the base opener also registers `coroutine`, the loaders and the environment
  // functions. Clearing a name that was not opened changes nothing.
  for (const char* name : {"coroutine", "dofile", "loadfile", "load", "loadstring", "getfenv", "setfenv",
                           "newproxy", "gcinfo", "module", "require", "package", "io", "os", "debug"}) {
    remove_global(L, name);
  }
  lua_getglobal(L, "string");
  for (const char* name : {"dump", "gfind"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);

  lua_pushlightuserdata(L, &proxy_map_key);
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &error_function_key);
  lua_getglobal(L, "error");
  lua_rawset(L, LUA_REGISTRYINDEX);

  lua_pushliteral(L, "Luau");
  lua_setglobal(L, "_VERSION");
  lua_pushcfunction(L, capturing_print);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, collect_garbage);
  lua_setglobal(L, "collectgarbage");
  for (const char* name : {"pcall", "xpcall"}) {
    lua_getglobal(L, name);
    lua_pushcclosure(L, budget_aware_call, 1);
    lua_setglobal(L, name);
  }
  // Lua's own next is captured before the global is replaced below; in the other order, `pairs`
  // would hand out proxy_next.
  lua_getglobal(L, "next");
  lua_pushcclosure(L, proxy_pairs, 1);
  lua_setglobal(L, "pairs");
  lua_pushcfunction(L, proxy_next);
  lua_setglobal(L, "next");
  open_luau_library(L);
  open_bounded_patterns(L);
}

// Call this once `ui` is stored: a listed name that does not hold a table yet is skipped and gets
// no proxy.
void seal_globals(lua_State* L) {
  // The string metatable: methods read the string library directly (one
  // lookup, not two through the proxy); the table is out of reach
  // (getmetatable gives false) and cannot be changed.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_getglobal(L, "string");
    lua_setfield(L, -2, "__index");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    protect_table(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  for (const char* name : {"string", "table", "math", "utf8", "bit32", "ui"}) {
    lua_getglobal(L, name);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    push_proxy(L, -1);
    lua_setglobal(L, name);
    lua_pop(L, 1);
  }
  // _G reads the shared globals and refuses writes.
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  push_proxy(L, -1);
  lua_setglobal(L, "_G");
  lua_pop(L, 1);
  // The script's own globals: reads fall through to the shared ones.
  lua_newtable(L);
  // There is no __newindex here, so a script's assignments land in its own table and shadow the
  // shared globals without changing them.
  lua_newtable(L);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setfield(L, -2, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
}

int on_error(lua_State* L) {
  // lua_isstring also accepts numbers, so a raised number is treated as a message.
  if (!lua_isstring(L, 1)) {
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
  }
  std::size_t size = 0;
  const char* text = lua_tolstring(L, 1, &size);
  std::string_view message(text, size);
  if (message.starts_with("visual:") || message.starts_with("ui:")) return 1;
  lua_Debug ar;
  // Level 0 is this handler and level 1 is the function that raised. The "f" option pushes that
  // function for the comparison with the saved `error`.
  if (!lua_getstack(L, 1, &ar) || !lua_getinfo(L, "Sf", &ar)) return 1;
  bool raised_by_c = std::strcmp(ar.what, "C") == 0;
  lua_pushlightuserdata(L, &error_function_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool by_error = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  // A message passed to `error` stays as it was raised, even when it carries no position.
  if (!raised_by_c || by_error) return 1;
  // A library function's failure: the innermost script or ui line.
  for (int level = 2; lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "Sl", &ar)) break;
    // C functions have no current line, so the walk passes over them to their callers.
    if (ar.currentline <= 0) continue;
    if (std::strcmp(ar.source, "=visual") == 0 || std::strcmp(ar.source, "=ui") == 0) {
      lua_pushfstring(L, "%s:%d: ", ar.source + 1, ar.currentline);
      lua_pushvalue(L, 1);
      lua_concat(L, 2);
      return 1;
    }
  }
  return 1;
}

}  // namespace tessarin::visuals
