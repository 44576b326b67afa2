#include "visuals/runner/context.hpp"

#include <cstdlib>
#include <cstring>

#include <lua.hpp>

namespace tessarin::visuals {
namespace {

void* capped_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* context = static_cast<RunContext*>(ud);
  if (new_size == 0) {
    std::free(ptr);
    context->used -= old_size;
    return nullptr;
  }
  // Lua's old size for a new block is not a size; count it as 0.
  std::size_t held = ptr ? old_size : 0;
  if (new_size > held && context->used - held + new_size > memory_limit_bytes + context->headroom) {
    context->out_of_memory = true;
    return nullptr;
  }
  void* grown = std::realloc(ptr, new_size);
  if (!grown) {
    context->out_of_memory = true;
    return nullptr;
  }
  context->used = context->used - held + new_size;
  return grown;
}

bool past_deadline(RunContext& context) {
  return context.deadline && context.clock() > *context.deadline;
}

[[noreturn]] void raise_budget(lua_State* state, int level) {
  context_of(state).expired = true;
  {
    std::string message = script_position(state, level);
    message += budget_text;
    lua_pushlstring(state, message.data(), message.size());
  }  // no C++ object may live across lua_error's jump
  lua_error(state);
  std::abort();  // lua_error does not return
}

// Counts; once per 256 calls, with a budget running, reads the clock. Once
// the budget is spent it fails at every call, so a script that catches the
// failure cannot go on.
void count_hook(lua_State* state, lua_Debug*) {
  RunContext& context = context_of(state);
  // Lua 5.1 does not collect when an allocation fails; close to the cap a
  // full collection first lets scripts use the whole cap for live data.
  if (context.used > memory_limit_bytes / 4 * 3 && context.used > context.collected_at + memory_limit_bytes / 16) {
    lua_gc(state, LUA_GCCOLLECT, 0);
    context.collected_at = context.used;
  }
  if (!context.deadline) return;
  if (context.expired) raise_budget(state, 0);
  if ((++context.calls & 0xFF) != 0) return;
  if (past_deadline(context)) raise_budget(state, 0);
}

}  // namespace

lua_State* new_capped_state(RunContext& context) {
  lua_State* state = lua_newstate(capped_alloc, &context);
  if (!state) return nullptr;
  // 512 instructions between hook calls; the clock is read every 256 calls
  // (about a millisecond of work).
  lua_sethook(state, count_hook, LUA_MASKCOUNT, 512);
  return state;
}

RunContext& context_of(lua_State* state) {
  void* ud = nullptr;
  lua_getallocf(state, &ud);
  return *static_cast<RunContext*>(ud);
}

void arm_deadline(RunContext& context, std::chrono::nanoseconds budget) {
  context.deadline = context.clock() + budget;
  context.expired = false;
}

void clear_deadline(RunContext& context) {
  context.deadline.reset();
  context.expired = false;
}

void check_budget(lua_State* state) {
  RunContext& context = context_of(state);
  if (!context.deadline) return;
  if (context.expired) raise_budget(state, 1);
  if ((++context.calls & 0x3FF) != 0) return;
  if (past_deadline(context)) raise_budget(state, 1);
}

std::string script_position(lua_State* state, int level) {
  lua_Debug ar;
  for (int l = level; lua_getstack(state, l, &ar); ++l) {
    if (!lua_getinfo(state, "Sl", &ar)) break;
    if (ar.currentline > 0 && std::strcmp(ar.source, "=visual") == 0) {
      return "visual:" + std::to_string(ar.currentline) + ": ";
    }
  }
  return {};
}

void raise_native(lua_State* state, std::string_view message) {
  {
    std::string text;
    if (!message.starts_with("visual:")) text = script_position(state, 1);
    text += message;
    lua_pushlstring(state, text.data(), text.size());
  }  // no C++ object may live across lua_error's jump
  lua_error(state);
  std::abort();
}

int raise_top(lua_State* state) {
  std::size_t size = 0;
  const char* top = lua_tolstring(state, -1, &size);
  if (top && !std::string_view(top, size).starts_with("visual:")) {
    {
      std::string position = script_position(state, 1);
      lua_pushlstring(state, position.data(), position.size());
    }
    lua_insert(state, -2);
    lua_concat(state, 2);
  }
  return lua_error(state);
}

}  // namespace tessarin::visuals
