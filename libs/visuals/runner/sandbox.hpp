// The sandbox of a visual script's state: which libraries exist, what is
// taken out of them, and the read-only holds on everything a script shares.
//
// Nothing a script can reach reads or writes files, starts processes, opens
// sockets or loads code: Lua 5.1's `io`, `os`, `debug`, `package` and
// `coroutine` are not opened, and `dofile`, `loadfile`, `load`,
// `loadstring`, `string.dump`, `getfenv`, `setfenv`, `newproxy`, `gcinfo`,
// `module` and `require` are removed; `collectgarbage` only answers "count".
// Library tables, `ui`, `_G` and the string metatable are read-only.
#pragma once

struct lua_State;

namespace tessarin::visuals {

// Opens the base, table, string and math libraries with Luau's additions,
// the capturing `print` and the budget-aware `pcall`/`xpcall`.
void open_libraries(lua_State* state);

// Makes every library table and `ui` read-only behind proxies and pushes the
// fresh global table that script chunks run with.
void seal_globals(lua_State* state);

// The message handler of the runner's protected calls: puts the running
// line in front of a failure raised by a library function.
int on_error(lua_State* state);

}  // namespace tessarin::visuals
