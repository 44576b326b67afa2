// string.find, string.match, string.gmatch and string.gsub on a pattern
// matcher that counts its steps against the running time budget and bounds
// its recursion, in place of Lua 5.1's, which neither the count hook nor any
// depth limit reaches.
#pragma once

struct lua_State;

namespace tessarin::visuals {

// Replaces the four functions in the global `string` table.
void open_bounded_patterns(lua_State* state);

}  // namespace tessarin::visuals
