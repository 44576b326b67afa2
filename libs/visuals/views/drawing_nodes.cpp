// The drawing kinds: canvas (2D by a draw function), scene (3D recorded by
// a draw function) and shader (GPU passes). Their draw functions are kept,
// not called: the test run and the renderer call them.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/text/utf8.hpp"
#include "visuals/views/builders.hpp"
#include "visuals/views/lua_reads.hpp"
#include "visuals/views/prop_readers.hpp"

namespace tessarin::visuals {

namespace {

// Reads the option tables of the three drawing kinds into node structs, leaving GLSL text and
// asset names uninterpreted. Scene and shader share read_camera, which starts from the yaw and
// pitch its caller passes and a zoom of 1, replaces the fields the script gives, then limits pitch
// and zoom. The shader builder also collects lists and a map from Lua; these loops go on checking
// entries past the limit, so a wrong type is reported before a wrong count. Stack values left by
// an early return are dropped by the StackTop of their scope.
std::expected<CameraSetting, BuildError> read_camera(lua_State* L, int props, std::string_view kind, float yaw,
                                                     float pitch) {
  StackTop top(L);
  CameraSetting camera{yaw, pitch, 1};
  TRY_READ(present, read_table_prop(L, props, kind, "camera"));
  if (!*present) return camera;
  int table = lua_gettop(L);
  double fields[3] = {yaw, pitch, 1};
  constexpr std::string_view names[3] = {"yaw", "pitch", "zoom"};
  for (int i = 0; i < 3; ++i) {
    push_raw_field(L, table, names[i]);
    if (!lua_isnil(L, -1)) {
      auto number = number_at(L, -1);
      if (!number) return std::unexpected(conversion_text("number", L, -1));
      fields[i] = *number;
    }
    lua_pop(L, 1);
  }
  camera.yaw = narrow_float(fields[0]);
  // The limits are applied to the doubles from the script: a pitch of 2 becomes 1.5 and a zoom of
  // 10 becomes 5. Yaw has no limit.
  camera.pitch = clamp_float(fields[1], -1.5, 1.5);
  camera.zoom = clamp_float(fields[2], 0.2, 5);
  return camera;
}

// Serves both 'buffers' and 'textures'; the caller supplies the messages, as only the wording
// differs. A missing prop gives an empty list.
std::expected<std::vector<std::string>, BuildError> read_sources(lua_State* L, int props, std::string_view name,
                                                                 std::string_view not_strings,
                                                                 std::string_view too_many) {
  StackTop top(L);
  std::vector<std::string> out;
  TRY_READ(present, read_table_prop(L, props, "shader", name));
  if (!*present) return out;
  int list = lua_gettop(L);
  for (int i = 1;; ++i) {
    lua_rawgeti(L, list, i);
    if (lua_isnil(L, -1)) break;
    // Numbers are refused too, not converted to text.
    if (lua_type(L, -1) != LUA_TSTRING) return std::unexpected(std::string(not_strings));
    // Past the limit the values are only checked.
    if (out.size() <= 4) out.push_back(text::decode_lossy(string_at(L, -1)));
    else out.emplace_back();
    lua_pop(L, 1);
  }
  // Entries past the fifth were added as empty strings, so the size is still the true count: a
  // list of 7 holds five texts and two blanks, and fails here.
  if (out.size() > 4) return std::unexpected(std::string(too_many));
  return out;
}

// Names an input may not take, compared exactly. The size must match the list: with fewer names
// the rest would be empty views.
constexpr std::array<std::string_view, 17> shader_names = {
    "main",      "iTime",     "iFrame",    "iMouse",    "iNoise",     "iCamera",     "iChannel0",         "iChannel1",
    "iChannel2", "iChannel3", "iTexture0", "iTexture1", "iTexture2",  "iTexture3",   "iTimeDelta", "iResolution",
    "iChannelResolution"};

// Plain ranges do not depend on the locale, and a negative char is simply no letter, whereas
// std::isalpha is undefined for it.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// An input name must have the form of a GLSL identifier in ASCII and not collide with a name in
// shader_names: "speed_2" passes, "2speed" and "iTime" do not.
bool is_usable_input_name(std::string_view name) {
  if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // GLSL reserves the gl_ prefix for itself.
  if (name.starts_with("gl_") || name.starts_with("tessarin_")) return false;
  return std::find(shader_names.begin(), shader_names.end(), name) == shader_names.end();
}

// The draw function is required, while on_click may be absent and is stored that way. Without
// 'animate' the canvas is not animated.
std::expected<NodeKind, BuildError> build_canvas(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "canvas", {"height", "draw", "animate", "on_click"}));
  TRY_READ(height, read_height_prop(L, props, "canvas"));
  TRY_READ(draw, require_handler_prop(context, props, "canvas", "draw"));
  TRY_READ(animate, read_bool_prop(L, props, "canvas", "animate"));
  TRY_READ(on_click, read_handler_prop(context, props, "canvas", "on_click"));
  return Canvas{.height = *height, .draw = *draw, .animate = animate->value_or(false), .on_click = *on_click};
}

// The camera is read first, so its errors come before those of height and draw. Orbiting is on
// unless switched off, and spin is limited to -3..3, so 10 becomes 3.
std::expected<NodeKind, BuildError> build_scene(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "scene", {"height", "draw", "animate", "orbit", "spin", "camera"}));
  TRY_READ(camera, read_camera(L, props, "scene", 0.6f, 0.45f));
  TRY_READ(height, read_height_prop(L, props, "scene"));
  TRY_READ(draw, require_handler_prop(context, props, "scene", "draw"));
  TRY_READ(animate, read_bool_prop(L, props, "scene", "animate"));
  TRY_READ(orbit, read_bool_prop(L, props, "scene", "orbit"));
  TRY_READ(spin, read_number_prop(L, props, "scene", "spin"));
  return SceneNode{.height = *height,
                   .draw = *draw,
                   .animate = animate->value_or(false),
                   .orbit = orbit->value_or(true),
                   .spin = clamp_float(spin->value_or(0), -3, 3),
                   .camera = *camera};
}

// Code is the only required prop. Sources, blend and inputs are read before the camera and the
// plain settings, so their errors come first.
std::expected<NodeKind, BuildError> build_shader(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "shader",
                                {"height", "code", "inputs", "animate", "orbit", "spin", "camera", "blend", "bloom",
                                 "buffers", "textures", "transparent"}));
  Shader shader;
  {
    StackTop top(L);
    push_raw_field(L, props, "code");
    // A missing prop gets its own message, which tells the script what signature to define.
    if (lua_isnil(L, -1)) {
      return std::unexpected("ui.shader needs code: GLSL defining void mainImage(out vec4 fragColor, in vec2 fragCoord)");
    }
    if (lua_type(L, -1) != LUA_TSTRING) return std::unexpected("ui.shader 'code' must be a string of GLSL");
    shader.code = text::decode_lossy(string_at(L, -1));
  }
  TRY_READ(buffers, read_sources(L, props, "buffers", "ui.shader 'buffers' is a list of GLSL strings",
                                 "ui.shader takes at most 4 buffers"));
  shader.buffers = std::move(*buffers);
  TRY_READ(textures, read_sources(L, props, "textures", "ui.shader 'textures' is a list of asset names",
                                  "ui.shader takes at most 4 textures"));
  shader.textures = std::move(*textures);
  TRY_READ(blend, read_text_prop(L, props, "shader", "blend"));
  TRY_READ(transparent, read_bool_prop(L, props, "shader", "transparent"));
  // An explicit blend wins, and 'transparent' counts only without one: blend = "opaque" with
  // transparent = true stays opaque. With neither, the Shader's default holds.
  if (*blend) {
    const std::string& name = **blend;
    if (name == "alpha") shader.blend = ShaderBlend::Alpha;
    else if (name == "light" || name == "add" || name == "additive") shader.blend = ShaderBlend::Light;
    else if (name == "opaque") shader.blend = ShaderBlend::Opaque;
    else return std::unexpected("ui.shader 'blend' is \"alpha\", \"light\", or \"opaque\"");
  } else if (*transparent) {
    shader.blend = **transparent ? ShaderBlend::Alpha : ShaderBlend::Opaque;
  }
  {
    StackTop top(L);
    TRY_READ(inputs, read_table_prop(L, props, "shader", "inputs"));
    if (*inputs) {
      int table = lua_gettop(L);
      lua_pushnil(L);
      while (lua_next(L, table) != 0) {
        std::string name;
        // lua_next needs the key unchanged on the stack. Reading a number key with lua_tolstring
        // would turn it into a string in place, so it is formatted from its numeric value instead.
        if (lua_type(L, -2) == LUA_TSTRING) name = std::string(string_at(L, -2));
        else if (lua_type(L, -2) == LUA_TNUMBER) name = number_text(lua_tonumber(L, -2));
        auto value = number_at(L, -1);
        // Worked out before the pop, while the key is still at -2.
        bool named = lua_type(L, -2) == LUA_TSTRING || lua_type(L, -2) == LUA_TNUMBER;
        // Removes only the value; the key stays as the starting point of the next lua_next.
        lua_pop(L, 1);
        if (!named || !value) return std::unexpected("ui.shader 'inputs' maps names to numbers");
        if (!is_usable_input_name(name)) {
          return std::unexpected(fmt::format("ui.shader input '{}' is not a usable GLSL name", name));
        }
        // Past the limit the pairs are only checked.
        if (shader.inputs.size() <= 16) shader.inputs.emplace_back(std::move(name), narrow_float(*value));
        else shader.inputs.emplace_back();
      }
      // Blank pairs past the limit keep the count true, as in read_sources.
      if (shader.inputs.size() > 16) return std::unexpected("ui.shader takes at most 16 inputs");
      // lua_next has no defined order; sorting by name gives the same inputs the same order every
      // time.
      std::sort(shader.inputs.begin(), shader.inputs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  TRY_READ(camera, read_camera(L, props, "shader", 0, 0));
  shader.camera = *camera;
  TRY_READ(height, read_height_prop(L, props, "shader"));
  shader.height = *height;
  TRY_READ(animate, read_bool_prop(L, props, "shader", "animate"));
  // Unlike canvas and scene, a shader animates by default; unlike a scene, it does not orbit by
  // default.
  shader.animate = animate->value_or(true);
  TRY_READ(orbit, read_bool_prop(L, props, "shader", "orbit"));
  shader.orbit = orbit->value_or(false);
  TRY_READ(spin, read_number_prop(L, props, "shader", "spin"));
  shader.spin = clamp_float(spin->value_or(0), -3, 3);
  TRY_READ(bloom, read_number_prop(L, props, "shader", "bloom"));
  // No bloom by default; 5 becomes 3 and a negative value 0.
  shader.bloom = clamp_float(bloom->value_or(0), 0, 3);
  return shader;
}

}  // namespace tessarin::visuals
