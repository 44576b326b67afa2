/*
 * Wraps raw Lua stack reads so that callers get a value, an empty optional or a ready message
 * text.
 */
#include "visuals/views/lua_reads.hpp"

#include <fmt/format.h>

namespace tessarin::visuals {

const char* value_type_name(lua_State* state, int index) {
  int type = lua_type(state, index);
  if (type == LUA_TLIGHTUSERDATA) return "lightuserdata";
  if (type == LUA_TNONE) return "nil";
  return lua_typename(state, type);
}

std::string conversion_text(std::string_view wanted, lua_State* state, int index) {
  return fmt::format("expected {}, got {}", wanted, value_type_name(state, index));
}

void push_raw_field(lua_State* state, int table, std::string_view name) {
  // The push below moves the top, so a relative index is made absolute first: with five values on
  // the stack, -1 becomes 5.
  int absolute = table < 0 ? lua_gettop(state) + table + 1 : table;
  lua_pushlstring(state, name.data(), name.size());
  lua_rawget(state, absolute);
}

std::optional<double> number_at(lua_State* state, int index) {
  int type = lua_type(state, index);
  if (type == LUA_TNUMBER) return lua_tonumber(state, index);
  // lua_isnumber on a string converts into a temporary: nothing is allocated.
  if (type == LUA_TSTRING && lua_isnumber(state, index)) return lua_tonumber(state, index);
  return std::nullopt;
}

std::string_view string_at(lua_State* state, int index) {
  std::size_t size = 0;
  // The returned view points into Lua's own string, so it is valid only while that value stays
  // reachable.
  const char* bytes = lua_tolstring(state, index, &size);
  return {bytes, size};
}

}  // namespace tessarin::visuals
