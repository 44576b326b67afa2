#include "visuals/runner/run_visual.hpp"

#include <cmath>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/runtime/clock.hpp"
#include "visuals/front_end/translate.hpp"
#include "visuals/runner/context.hpp"
#include "visuals/runner/luau_library.hpp"
#include "visuals/runner/sandbox.hpp"
#include "visuals/runner/ui_library.hpp"
#include "visuals/runner/visual_runtime.hpp"
#include "visuals/test_run/test_run.hpp"

namespace tessarin::visuals {
namespace {

struct StateCloser {
  lua_State* state;
  ~StateCloser() {
    if (state) lua_close(state);
  }
};

// Registry references made while the state is set up (plain integers, so
// the protected set-up can fill them in).
struct Setup {
  int handler = LUA_NOREF;   // on_error
  int reseed = LUA_NOREF;    // math.randomseed, fetched before the sandbox
  int env = LUA_NOREF;       // the script's global table
  int contract = LUA_NOREF;  // evaluate_with_contract
};

constexpr std::string_view nil_text =
    "the script must end with `return function() return ui.column { ... } end` (or return a node)";

}  // namespace

std::string lua_error_text(lua_State* L, const RunContext& context, int status) {
  if (status == LUA_ERRMEM || context.out_of_memory) return std::string(memory_text);
  std::size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  return text ? std::string(text, size) : std::string("(error object is not a string)");
}

namespace {

// Calls the function below `args` values on the stack under `budget`,
// leaving one result; the failure text otherwise. Pushes nothing that
// allocates outside the protected call, so the memory cap cannot panic it.
std::expected<void, std::string> call_with_budget(lua_State* L, RunContext& context, const Setup& setup, int args,
                                                  std::chrono::nanoseconds budget) {
  int base = lua_gettop(L) - args;
  lua_rawgeti(L, LUA_REGISTRYINDEX, setup.handler);
  lua_insert(L, base);
  arm_deadline(context, budget);
  int status = lua_pcall(L, args, 1, base);
  clear_deadline(context);
  lua_remove(L, base);
  if (status != 0) {
    std::string text = lua_error_text(L, context, status);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  return {};
}

// Compiles the script: as `return <expression>` when the whole text is one
// expression, else as a block. Leaves the chunk on the stack.
std::expected<void, std::string> compile_script(lua_State* L, RunContext& context, std::string_view script) {
  if (auto as_expression = translate(script, TranslateMode::Expression)) {
    if (luaL_loadbuffer(L, as_expression->data(), as_expression->size(), "=visual") == 0) return {};
    lua_pop(L, 1);
  }
  auto block = translate(script, TranslateMode::Block);
  if (!block) return std::unexpected(syntax_error_text(block.error()));
  // The translation never starts with the precompiled-chunk signature.
  if (!block->empty() && (*block)[0] == LUA_SIGNATURE[0]) return std::unexpected("visual:1: unexpected symbol");
  int status = luaL_loadbuffer(L, block->data(), block->size(), "=visual");
  if (status != 0) {
    std::string text = lua_error_text(L, context, status);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  return {};
}

int static_view(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}

const char* value_kind(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNUMBER: {
      double v = lua_tonumber(L, index);
      bool integer = v == std::floor(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0;
      return integer ? "integer" : "number";
    }
    case LUA_TLIGHTUSERDATA:
      return "lightuserdata";
    default:
      return lua_typename(L, lua_type(L, index));
  }
}

// Runs the chunk (argument 1), with the translation's helpers as its
// arguments, and applies the return contract inside the same protected call:
// a number (the view function's registry reference), or a string (the
// contract's failure text).
int evaluate_with_contract(lua_State* L) {
  lua_call(L, push_translation_helpers(L), 1);
  switch (lua_type(L, -1)) {
    case LUA_TFUNCTION:
      break;
    case LUA_TTABLE:
      lua_pushcclosure(L, static_view, 1);
      break;
    case LUA_TNIL:
      lua_pushlstring(L, nil_text.data(), nil_text.size());
      return 1;
    default:
      lua_pushfstring(L, "the script returned a %s; return a view function or a ui node", value_kind(L, -1));
      return 1;
  }
  lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
  return 1;
}

int set_up(lua_State* L) {
  auto* setup = static_cast<Setup*>(lua_touserdata(L, 1));
  open_libraries(L);
  install_ui_library(L);
  lua_getglobal(L, "math");
  lua_getfield(L, -1, "randomseed");
  setup->reseed = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);
  seal_globals(L);
  setup->env = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushcfunction(L, on_error);
  setup->handler = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushcfunction(L, evaluate_with_contract);
  setup->contract = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

std::expected<void, std::string> VisualRuntime::call(int args, std::chrono::nanoseconds budget) {
  Setup setup;
  setup.handler = error_handler;
  return call_with_budget(state, *context, setup, args, budget);
}

std::expected<void, std::string> VisualRuntime::reseed() {
  lua_rawgeti(state, LUA_REGISTRYINDEX, reseed_function);
  lua_pushnumber(state, static_cast<double>(seed));
  auto called = call(1, script_budget);
  if (called) lua_pop(state, 1);
  return called;
}

MonotonicClock monotonic_clock(const rt::Clock& clock) {
  return [&clock] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()); };
}

std::expected<AssetBytes, std::string> find_asset(const AssetTable& assets, std::string_view name) {
  if (assets) {
    if (auto it = assets->find(name); it != assets->end()) return it->second;
  }
  if (!assets || assets->empty()) {
    return std::unexpected(fmt::format("no asset named '{}' (pass files in show_visual's assets)", name));
  }
  std::string names;
  for (const auto& [asset, bytes] : *assets) {  // the map keeps byte order
    if (!names.empty()) names += ", ";
    names += asset;
  }
  return std::unexpected(fmt::format("no asset named '{}' (this visual has {})", name, names));
}

std::expected<VisualReport, std::string> run_visual(std::string_view script, std::uint64_t seed,
                                                    AssetTable assets, std::shared_ptr<ModelCache> models,
                                                    RunOptions options) {
  return run_visual_with(script, seed, std::move(assets), std::move(models), std::move(options), test_run);
}

std::expected<VisualReport, std::string> run_visual_with(std::string_view script, std::uint64_t seed,
                                                         AssetTable assets, std::shared_ptr<ModelCache> models,
                                                         RunOptions options, const TestRun& test_run) {
  if (script.size() > max_script_bytes) return std::unexpected("the script is over 256 KB");

  RunContext context;
  context.clock = monotonic_clock(options.clock);
  context.assets = std::move(assets);
  StateCloser closer{new_capped_state(context)};
  lua_State* L = closer.state;
  if (!L) return std::unexpected("the visual runner could not make a Lua state");

  // Set-up runs protected, so that a failure there is an error, not a panic.
  Setup setup;
  if (int status = lua_cpcall(L, set_up, &setup); status != 0) return std::unexpected(lua_error_text(L, context, status));

  VisualRuntime runtime;
  runtime.clock = &options.clock.get();
  runtime.state = L;
  runtime.context = &context;
  runtime.reseed_function = setup.reseed;
  runtime.error_handler = setup.handler;
  runtime.seed = static_cast<std::uint32_t>(seed & 2147483647u);
  runtime.assets = context.assets;
  runtime.models = std::move(models);
  if (auto seeded = runtime.reseed(); !seeded) return std::unexpected(seeded.error());

  lua_rawgeti(L, LUA_REGISTRYINDEX, setup.contract);
  if (auto compiled = compile_script(L, context, script); !compiled) return std::unexpected(compiled.error());
  lua_rawgeti(L, LUA_REGISTRYINDEX, setup.env);
  lua_setfenv(L, -2);
  if (auto evaluated = call_with_budget(L, context, setup, 1, script_budget); !evaluated) {
    return std::unexpected(evaluated.error());
  }
  if (lua_type(L, -1) == LUA_TSTRING) return std::unexpected(std::string(lua_tostring(L, -1)));
  runtime.view = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  // The test run (renders, draws, controls) takes `runtime` from here.
  VisualReport report;
  if (test_run) {
    auto tested = test_run(runtime, report);
    for (int ref : runtime.handler_table) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    runtime.handler_table.clear();
    if (!tested) return std::unexpected(std::move(tested.error()));
  }
  report.printed = context.printed;
  return report;
}

}  // namespace tessarin::visuals
