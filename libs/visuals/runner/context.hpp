// The state of one run that the Lua state's callbacks share: the memory
// account behind the allocator, the time budget the count hook checks, the
// print buffer and the random generator. One per run, used on the run's
// thread only; reached from a lua_State through its allocator's pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "visuals/runner/run_visual.hpp"

struct lua_State;

namespace tessarin::visuals {

inline constexpr std::string_view budget_text =
    "the script ran past its time budget (an endless loop, or too much work per render; precompute data at the "
    "top level)";
inline constexpr std::string_view memory_text = "the script used more than 64 MB";
inline constexpr std::string_view readonly_text = "attempt to modify a readonly table";

struct RunContext {
  MonotonicClock clock;
  std::optional<std::chrono::nanoseconds> deadline;  // empty: no budget running
  std::uint32_t calls = 0;                           // hook calls, wrapping
  bool expired = false;                              // the running budget is spent
  std::size_t used = 0;                              // bytes the state holds
  bool out_of_memory = false;                        // an allocation was refused
  std::size_t collected_at = 0;                      // `used` after the last early collection
  std::size_t headroom = 0;                          // bytes allowed past the cap (native work)
  std::vector<std::string> printed;
  std::uint64_t random_state = 0;
  AssetTable assets;
};

// A new state whose allocations are counted against `context` and capped at
// 64 MiB, with the count hook installed; nullptr when none can be made.
lua_State* new_capped_state(RunContext& context);
RunContext& context_of(lua_State* state);

void arm_deadline(RunContext& context, std::chrono::nanoseconds budget);
void clear_deadline(RunContext& context);

// Raises the time-budget error when the running budget is spent; for native
// loops that the count hook does not reach. Reads the clock every 1024 calls.
void check_budget(lua_State* state);

// "visual:<line>: " for the innermost frame of the script at or above
// `level`, or empty when no script line is running.
std::string script_position(lua_State* state, int level);

// Raises `message` as a native function's failure: with the running script
// line in front, unless it already names one.
// Callers must hold no C++ object with a destructor: Lua's errors jump.
[[noreturn]] void raise_native(lua_State* state, std::string_view message);
// The same for the string on top of the stack; for `return raise_top(L);`.
int raise_top(lua_State* state);

}  // namespace tessarin::visuals
