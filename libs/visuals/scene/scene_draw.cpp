/*
 * Runs a script's draw function against a fresh recorder lent to Lua as a userdata. draw_scene
 * makes the recorder and enters Lua twice over: draw_entry under lua_cpcall, then run_draw through
 * the runtime's call with the draw budget. While the draw runs, index_scene resolves a method name
 * to a call_method closure, which checks the slot, lends the recorder to one method body and turns
 * a kept failure into a Lua error. The slot only points at the recorder, so draw_scene must close
 * it before that recorder is returned or dropped.
 */
#include "visuals/scene/scene_draw.hpp"

#include <optional>

#include <fmt/format.h>
#include <lua.hpp>

#include "visuals/runner/context.hpp"
#include "visuals/runner/visual_runtime.hpp"
#include "visuals/scene/scene_call.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

// Registry key of the shared metatable. slot_at compares against the table stored here, so this is
// also what identifies a Scene.
constexpr const char* metatable_name = "tessarin.Scene";
// Allocations a method's native work may make past the cap, so that the cap
// is never met while C++ objects are alive (Lua's errors jump).
constexpr std::size_t method_headroom = 4 * 1024 * 1024;

// What the userdata holds: the recorder while its draw runs, and whether a
// method is running on it.
struct SceneSlot {
  // Null once the draw is over; the userdata itself may live on in the script.
  Scene* scene = nullptr;
  // A method body can run script code, such as a surface's f. The flag makes a method call from
  // there on the same `s` fail instead of changing the recorder under the outer call.
  bool borrowed = false;
};

using Method = bool (*)(SceneCall&, Scene&);

// Lua closures keep the address of a row, so rows need static storage.
struct MethodRow {
  const char* name;
  Method method;
};

constexpr MethodRow methods[] = {
    {"box", scene_box},       {"sphere", scene_sphere},
    {"cylinder", scene_cylinder}, {"surface", scene_surface},
    {"mesh", scene_mesh},     {"line", scene_line},
    {"path", scene_path},     {"point", scene_point},
    {"label", scene_label},   {"model", scene_model},
    {"environment", scene_environment},
    {"sprite", scene_sprite}, {"grid", scene_grid},
    {"axes", scene_axes},
};

// lua_touserdata also gives a pointer for light userdata, hence the type test. The metatable is
// compared by identity, and both tables are popped again, so the stack ends as it began.
SceneSlot* slot_at(lua_State* L, int index) {
  void* data = lua_touserdata(L, index);
  if (!data || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  luaL_getmetatable(L, metatable_name);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours ? static_cast<SceneSlot*>(data) : nullptr;
}

// The open slot behind argument 1, or a failure naming it.
SceneSlot* receiver(SceneCall& call) {
  // Calling `s.box()` lands here, while `s.box({})` puts the props in the receiver's place and
  // gets the message below about ':'.
  if (lua_type(call.L, 1) == LUA_TNONE) {
    call.fail_argument(1, "missing argument");
    return nullptr;
  }
  SceneSlot* slot = slot_at(call.L, 1);
  if (!slot) {
    call.fail_argument(1, "expected userdata of type 'Scene' (call methods with ':')");
    return nullptr;
  }
  if (!slot->scene) {
    call.fail(fmt::format("Scene.{}: this scene belongs to a draw that has returned", call.method));
    return nullptr;
  }
  return slot;
}

int call_method(lua_State* L) {
  bool failed = false;
  int rethrow = LUA_NOREF;
  {
    // The row comes from the upvalue push_metatable stored, so one C function serves all the
    // names.
    const auto* row = static_cast<const MethodRow*>(lua_touserdata(L, lua_upvalueindex(1)));
    SceneCall call{L, row->name, {}};
    SceneSlot* slot = receiver(call);
    if (slot && slot->borrowed) {
      call.fail(fmt::format("Scene.{}: the scene is already in use by a method call", row->name));
      slot = nullptr;
    }
    if (slot) {
      RunContext& context = context_of(L);
      // The old headroom is saved and put back, so the larger allowance lasts for the method body
      // only.
      std::size_t headroom = context.headroom;
      context.headroom = method_headroom;
      slot->borrowed = true;
      bool done = row->method(call, *slot->scene);
      slot->borrowed = false;
      context.headroom = headroom;
      if (!done) failed = true;
    } else {
      failed = true;
    }
    // The registry reference is a plain int and may outlive the block; the message is copied onto
    // the Lua stack while `call` still exists.
    rethrow = call.rethrow;
    if (failed && rethrow == LUA_NOREF) lua_pushlstring(L, call.error.data(), call.error.size());
  }  // no C++ object may live across the error's jump
  if (rethrow != LUA_NOREF) {
    // The original error value goes back on the stack before its reference is freed, so the script
    // sees its own error without the method's prefix.
    lua_rawgeti(L, LUA_REGISTRYINDEX, rethrow);
    luaL_unref(L, LUA_REGISTRYINDEX, rethrow);
    return lua_error(L);
  }
  if (failed) return raise_top(L);
  return 0;
}

// Methods are looked up first and without touching the slot, so `s.box` on a closed scene still
// gives a function, and the call reports the failure. Unknown keys give nil.
int index_scene(lua_State* L) {
  luaL_getmetatable(L, metatable_name);
  lua_getfield(L, -1, "methods");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (!lua_isnil(L, -1)) return 1;
  lua_settop(L, 2);
  if (lua_type(L, 2) != LUA_TSTRING || string_at(L, 2) != "time") {
    lua_pushnil(L);
    return 1;
  }
  SceneSlot* slot = slot_at(L, 1);
  if (!slot || !slot->scene) {
    lua_pushliteral(L, "Scene.time: this scene belongs to a draw that has returned");
    return raise_top(L);
  }
  lua_pushnumber(L, slot->scene->time);
  return 1;
}

int refuse_assignment(lua_State* L) {
  lua_pushliteral(L, "Scene fields are read-only");
  return raise_top(L);
}

// Leaves the metatable on the stack in both cases: luaL_newmetatable pushes the existing table
// when it returns 0, so the fields are filled in once per state.
void push_metatable(lua_State* L) {
  if (luaL_newmetatable(L, metatable_name) == 0) return;
  int mt = lua_gettop(L);
  lua_createtable(L, 0, static_cast<int>(std::size(methods)));
  for (const MethodRow& row : methods) {
    lua_pushlightuserdata(L, const_cast<MethodRow*>(&row));
    lua_pushcclosure(L, call_method, 1);
    lua_setfield(L, -2, row.name);
  }
  lua_setfield(L, mt, "methods");
  lua_pushcfunction(L, index_scene);
  lua_setfield(L, mt, "__index");
  lua_pushcfunction(L, refuse_assignment);
  lua_setfield(L, mt, "__newindex");
  // getmetatable(s) in a script gives this string instead of the table; the C API used by slot_at
  // ignores the field.
  lua_pushliteral(L, "Scene");
  lua_setfield(L, mt, "__metatable");
}

// Lives on draw_scene's stack and is passed by pointer, so `ref` and `failure` can still be read
// after a Lua error has unwound the calls below.
struct DrawCall {
  VisualRuntime* runtime;
  Scene* scene;
  int draw;
  int ref = LUA_NOREF;  // the userdata, held until it is closed
  std::optional<std::string> failure;
};

// Stack: the draw call, the draw function, t. Makes `s` and calls draw(s, t).
int run_draw(lua_State* L) {
  auto* draw = static_cast<DrawCall*>(lua_touserdata(L, 1));
  auto* slot = static_cast<SceneSlot*>(lua_newuserdata(L, sizeof(SceneSlot)));
  slot->scene = draw->scene;
  slot->borrowed = false;
  push_metatable(L);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  // The reference is taken before the draw starts. Otherwise a failing draw would leave draw_scene
  // no way to find the slot and close it.
  draw->ref = luaL_ref(L, LUA_REGISTRYINDEX);
  int s = lua_gettop(L);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, s);
  lua_pushvalue(L, 3);
  lua_call(L, 2, 0);
  return 0;
}

int draw_entry(lua_State* L) {
  auto* draw = static_cast<DrawCall*>(lua_touserdata(L, 1));
  lua_pushcfunction(L, run_draw);
  lua_pushlightuserdata(L, draw);
  lua_rawgeti(L, LUA_REGISTRYINDEX, draw->draw);
  lua_pushnumber(L, draw->scene->time);
  // The three arguments are the ones run_draw expects at stack positions 1 to 3. A failure is
  // stored rather than raised, so lua_cpcall itself still ends with status 0.
  auto called = draw->runtime->call(3, draw_budget);
  if (!called) draw->failure = std::move(called.error());
  return 0;
}

}  // namespace

std::expected<Scene, std::string> draw_scene(VisualRuntime& runtime, int draw, double time) {
  lua_State* L = runtime.state;
  if (auto seeded = runtime.reseed(); !seeded) return std::unexpected(std::move(seeded.error()));
  Scene scene;
  scene.assets = runtime.assets;
  scene.model_cache = runtime.models;
  scene.time = time;
  DrawCall call{&runtime, &scene, draw, LUA_NOREF, std::nullopt};
  std::size_t headroom = runtime.context->headroom;
  int status = lua_cpcall(L, draw_entry, &call);
  runtime.context->headroom = headroom;  // also when a method's native work was cut short
  // Close `s` whether or not the draw failed: a script that kept it finds
  // it closed, never the recording that is gone.
  if (call.ref != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, call.ref);
    if (auto* slot = static_cast<SceneSlot*>(lua_touserdata(L, -1))) *slot = SceneSlot{};
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, call.ref);
  }
  // A nonzero status means draw_entry itself raised; a failure of the draw function arrives in
  // `call.failure`. Closing the slot left the stack balanced, so the error value is still on top.
  if (status != 0) {
    std::string text = lua_error_text(L, *runtime.context, status);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  if (call.failure) return std::unexpected(std::move(*call.failure));
  return scene;
}

}  // namespace tessarin::visuals
