// What Luau's standard library has beyond Lua 5.1's, added natively to a
// state before its sandbox is switched on: `bit32`, `utf8`, the table, math
// and string additions, `typeof`, `rawlen`, a random generator per state and
// the set of tables that scripts may not change; and the helpers the front
// end's translation calls, which a chunk takes as its arguments and no table
// holds.
#pragma once

struct lua_State;

namespace tessarin::visuals {

// Adds the libraries to the state's globals (the `math`, `string` and `table`
// libraries must be open). Runs before any script, without a budget.
void open_luau_library(lua_State* state);

// Pushes the helpers a translated chunk is called with, in their order
// (`translation_helper_count` of them), and gives their count.
int push_translation_helpers(lua_State* state);

// Marks the table at `index` as one that rawset and the table functions
// refuse to change.
void protect_table(lua_State* state, int index);
bool is_protected(lua_State* state, int index);

}  // namespace tessarin::visuals
