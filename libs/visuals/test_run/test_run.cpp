/*
 * Plays a rendered view through its draws and control handlers and turns the first failure into
 * text. test_run renders, walks the tree with run_draws, collects probes from that first tree and
 * hands each one to replay. replay renders again, finds the node by its child positions, calls its
 * handler through Lua, then renders and draws once more. The steps share one VisualRuntime:
 * handler ids are positions in its handler_table, and what a handler changes in the script's state
 * can reach later probes.
 */
#include "visuals/test_run/test_run.hpp"

#include <optional>

#include <fmt/format.h>
#include <lua.hpp>

#include "visuals/images/image_probe.hpp"
#include "visuals/scene/scene_draw.hpp"
#include "visuals/views/view_tree.hpp"

namespace tessarin::visuals {
namespace {

using Done = std::expected<void, std::string>;

// Carries one handler call through lua_cpcall, which passes a single pointer in and hands no
// results back. The pointers are borrowed from call_handler, whose frame outlives the call;
// failure is the way back for an error that runtime->call returns as a value.
struct HandlerCall {
  VisualRuntime* runtime;
  int function;
  const HandlerArg* argument;
  std::optional<std::string> failure;
};

// Pushes inside a protected call, so a memory error while pushing the
// argument is a Lua error and never a panic.
int handler_entry(lua_State* L) {
  auto* call = static_cast<HandlerCall*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, call->function);
  // The count must match what the visit pushes on top of the function. For monostate nothing is
  // pushed and the count becomes 0, so the handler receives no argument instead of a nil.
  int args = 1;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) args = 0;
        else if constexpr (std::is_same_v<T, std::string>) lua_pushlstring(L, value.data(), value.size());
        else if constexpr (std::is_same_v<T, bool>) lua_pushboolean(L, value ? 1 : 0);
        else lua_pushnumber(L, value);
      },
      *call->argument);
  auto called = call->runtime->call(args, script_budget);
  if (!called) call->failure = std::move(called.error());
  return 0;
}

Done call_handler(VisualRuntime& runtime, HandlerId id, const HandlerArg& argument) {
  if (id >= runtime.handler_table.size()) return std::unexpected("stale handler");
  if (auto seeded = runtime.reseed(); !seeded) return seeded;
  HandlerCall call{&runtime, runtime.handler_table[id], &argument, std::nullopt};
  int status = lua_cpcall(runtime.state, handler_entry, &call);
  // A nonzero status means a Lua error escaped handler_entry and left its value on the stack, so
  // the text is taken before the pop. An error returned by runtime->call arrives in call.failure
  // with status 0 instead.
  if (status != 0) {
    std::string text = lua_error_text(runtime.state, *runtime.context, status);
    lua_pop(runtime.state, 1);
    return std::unexpected(std::move(text));
  }
  if (call.failure) return std::unexpected(std::move(*call.failure));
  return {};
}

// The handler a probe plays on the node its path reaches, if it has one.
std::optional<HandlerId> handler_of(const Node& node) {
  if (const auto* button = std::get_if<Button>(&node.kind)) return button->on_click;
  if (const auto* tabs = std::get_if<Tabs>(&node.kind)) return tabs->on_change;
  if (const auto* toggle = std::get_if<Toggle>(&node.kind)) return toggle->on_change;
  if (const auto* slider = std::get_if<Slider>(&node.kind)) return slider->on_change;
  if (const auto* stack = std::get_if<Stack>(&node.kind)) return stack->on_click;
  return std::nullopt;
}

// Steps down by zero-based child positions: {1, 0} is the first child of the root's second child,
// and an empty path is the root itself. The result points into the tree of root, which must
// outlive it. A position past the children gives nullptr, since a fresh render may hold fewer
// nodes than the one the path came from.
const Node* follow(const Node& root, const std::vector<std::size_t>& path) {
  const Node* node = &root;
  for (std::size_t position : path) {
    auto children = child_nodes(*node);
    if (position >= children.size()) return nullptr;
    node = children[position];
  }
  return node;
}

// The buffers in order, then the main pass, then the textures.
Done check_shader(VisualRuntime& runtime, const Shader& shader) {
  std::vector<std::string> inputs;
  for (const auto& input : shader.inputs) inputs.push_back(input.first);
  const ShaderCheckLimits limits{.clock = *runtime.clock};
  for (std::size_t i = 0; i < shader.buffers.size(); ++i) {
    if (auto checked = check_shader_pass(shader.buffers[i], inputs, &runtime.shader_checks, limits); !checked) {
      // Buffers are numbered from 1 in the message, so index 0 reads "in shader buffer 1".
      return std::unexpected(fmt::format("in shader buffer {}: {}", i + 1, checked.error()));
    }
  }
  if (auto checked = check_shader_pass(shader.code, inputs, &runtime.shader_checks, limits); !checked) return checked;
  for (const auto& name : shader.textures) {
    auto found = find_asset(runtime.assets, name);
    if (!found) return std::unexpected(fmt::format("shader textures: {}", found.error()));
    if (auto probed = probe_image_asset(**found); !probed) {
      return std::unexpected(fmt::format("shader textures: '{}': {}", name, probed.error()));
    }
  }
  return {};
}

// One scene draw, then whether it shows anything from the node's camera and
// whether every image it refers to is one the renderer takes.
Done check_scene(VisualRuntime& runtime, const SceneNode& node) {
  auto scene = run_scene_draw(runtime, node.draw);
  if (!scene) return std::unexpected(fmt::format("in a scene draw: {}", scene.error()));
  // One sprite is enough to pass; without sprites, the geometry has to be visible from the node's
  // own yaw and pitch.
  if (scene->sprites.empty() && !scene_has_visible_geometry(*scene, node.camera.yaw, node.camera.pitch)) {
    return std::unexpected(
        "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, s:point, s:model, "
        "s:sprite)");
  }
  for (const AssetRef& ref : scene->asset_refs) {
    if (!ref.encoded) continue;  // already decoded
    if (auto probed = probe_image_asset(*ref.encoded); !probed) {
      std::string_view key = ref.key;
      if (key.starts_with("asset:")) key.remove_prefix(6);
      return std::unexpected(fmt::format("in a scene draw: {}: {}", key, probed.error()));
    }
  }
  return {};
}

Done draw_node(VisualRuntime& runtime, const Node& node) {
  if (const auto* canvas = std::get_if<Canvas>(&node.kind)) {
    // A canvas is drawn at time 0, and an animated one again at 1.5, which reaches script errors
    // that depend on elapsed time.
    for (double time : {0.0, animated_test_time}) {
      if (time != 0 && !canvas->animate) break;
      if (auto drawn = run_canvas_draw(runtime, canvas->draw, canvas->height, time); !drawn) {
        return std::unexpected(fmt::format("in a canvas draw: {}", drawn.error()));
      }
    }
  } else if (const auto* scene = std::get_if<SceneNode>(&node.kind)) {
    return check_scene(runtime, *scene);
  } else if (const auto* shader = std::get_if<Shader>(&node.kind)) {
    return check_shader(runtime, *shader);
  }
  return {};
}

// Plays one probe on a fresh render; nullopt when the probe was skipped.
std::expected<bool, std::string> replay(VisualRuntime& runtime, const HandlerProbe& probe) {
  auto before = render_view(runtime);
  if (!before) return std::unexpected(std::move(before.error()));
  const Node* node = follow(before->root, probe.path);
  if (!node) return false;
  auto handler = handler_of(*node);
  if (!handler) return false;
  // The lambda gathers the failures of the call, the second render and the draws, so that one
  // place below can prefix them, as in "after pressing 'Save': ...". A failure of the render
  // before the call gets no such prefix. The null counter keeps these repeated draws out of the
  // node count.
  auto played = [&]() -> Done {
    if (auto called = call_handler(runtime, *handler, probe.argument); !called) return called;
    auto after = render_view(runtime);
    if (!after) return std::unexpected(std::move(after.error()));
    return run_draws(runtime, after->root, nullptr);
  }();
  if (!played) return std::unexpected(fmt::format("after {}: {}", probe.description, played.error()));
  return true;
}

}  // namespace

std::expected<Graphics, std::string> run_canvas_draw(VisualRuntime& runtime, HandlerId draw, float height,
                                                     double time) {
  if (draw >= runtime.handler_table.size()) return std::unexpected("stale handler");
  // The pointer rests at the centre: a height of 200 puts it at 320, 100.
  PointerState pointer{test_canvas_width / 2, height / 2, false};
  return draw_canvas(runtime, runtime.handler_table[draw], test_canvas_width, height, time, pointer);
}

std::expected<Scene, std::string> run_scene_draw(VisualRuntime& runtime, HandlerId draw) {
  if (draw >= runtime.handler_table.size()) return std::unexpected("stale handler");
  return draw_scene(runtime, runtime.handler_table[draw], scene_test_time);
}

std::expected<void, std::string> run_draws(VisualRuntime& runtime, const Node& node, std::uint64_t* counter) {
  if (counter) ++*counter;
  if (auto drawn = draw_node(runtime, node); !drawn) return drawn;
  for (const Node* child : child_nodes(node)) {
    if (auto drawn = run_draws(runtime, *child, counter); !drawn) return drawn;
  }
  return {};
}

std::expected<void, std::string> test_run(VisualRuntime& runtime, VisualReport& report) {
  auto first = render_view(runtime);
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint64_t nodes = 0;
  if (auto drawn = run_draws(runtime, first->root, &nodes); !drawn) return drawn;
  auto probes = collect_probes(first->root);
  // Probes come depth first, so a view with 30 controls has its first 24 played and the last 6
  // left out.
  if (probes.size() > max_probes) probes.resize(max_probes);
  std::uint64_t handlers = 0;
  for (const auto& probe : probes) {
    auto played = replay(runtime, probe);
    if (!played) return std::unexpected(std::move(played.error()));
    if (*played) ++handlers;
  }
  // The report is written after the last probe has passed; a failed run leaves it untouched.
  // Skipped probes are not in handlers.
  report.nodes = nodes;
  report.handlers = handlers;
  return {};
}

}  // namespace tessarin::visuals
