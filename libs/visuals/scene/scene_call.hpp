// One call of a `Scene` method from a draw: the readers every method shares
// (numbers, whole numbers, strings, positions, colors, the material and the
// texture) and the failure so far. Readers use raw reads and never raise:
// a failure is kept in `error` and the binding raises it once no C++ object
// is alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "visuals/scene/scene.hpp"

namespace tessarin::visuals {

struct SceneCall {
  lua_State* L;
  std::string_view method;
  std::string error;
  int rethrow = LUA_NOREF;  // a script error (from a surface's f) to raise as it is

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  // True when `done` succeeded; otherwise keeps its failure.
  bool ok(const SceneDone& done) { return done ? true : fail(done.error()); }
  bool fail_argument(int position, std::string_view reason);
  // A conversion failure of the prop `name`.
  bool fail_prop(std::string_view name, std::string_view wanted, int value_index);

  // The argument at `position` as a table (0 when absent or nil and not required).
  bool table_argument(int position, bool required, int& out);

  // Props of the table at `table` (0: no table, every prop absent). Each
  // leaves `out` empty when the prop is absent or nil.
  bool optional_number(int table, std::string_view name, std::optional<double>& out);
  bool optional_string(int table, std::string_view name, std::optional<std::string>& out);
  // Whole numbers: `unsigned_only` refuses negative values as the binding does.
  bool optional_whole(int table, std::string_view name, bool unsigned_only, std::optional<double>& out);

  // A position or size at `index`: {x, y, z}, {x = , y = , z = }, mixed; missing components 0.
  bool vec3(int index, std::string_view name, Vec3& out);
  // `color` of the props (default `fallback` when absent), hex strings allowed.
  bool scene_color(int table, ThemeToken fallback, Color& out);
  // The six material props over `defaults`.
  bool material(int table, const Material& defaults, Material& out);
  // `texture`: an asset name recorded into the scene's references.
  bool texture(Scene& scene, int table, std::optional<std::uint32_t>& out);
};

// Numbers the binding accepts as a whole number: an integral value within
// u32 (or i32 when signed); the conversion text otherwise.
std::optional<double> whole_number_at(lua_State* state, int index, bool unsigned_only);

inline constexpr ThemeToken accent_token{ThemeToken::Kind::Accent, 0};
inline constexpr ThemeToken muted_token{ThemeToken::Kind::Muted, 0};
inline constexpr ThemeToken border_token{ThemeToken::Kind::Border, 0};

// The method bodies, by the Lua name they are bound to.
bool scene_box(SceneCall& call, Scene& scene);
bool scene_sphere(SceneCall& call, Scene& scene);
bool scene_cylinder(SceneCall& call, Scene& scene);
bool scene_surface(SceneCall& call, Scene& scene);
bool scene_mesh(SceneCall& call, Scene& scene);
bool scene_line(SceneCall& call, Scene& scene);
bool scene_path(SceneCall& call, Scene& scene);
bool scene_point(SceneCall& call, Scene& scene);
bool scene_label(SceneCall& call, Scene& scene);
bool scene_model(SceneCall& call, Scene& scene);
bool scene_environment(SceneCall& call, Scene& scene);
bool scene_sprite(SceneCall& call, Scene& scene);
bool scene_grid(SceneCall& call, Scene& scene);
bool scene_axes(SceneCall& call, Scene& scene);

}  // namespace tessarin::visuals
