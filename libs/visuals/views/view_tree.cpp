#include "visuals/views/view_tree.hpp"

#include <optional>

#include <lua.hpp>

#include "visuals/runner/context.hpp"
#include "visuals/runner/visual_runtime.hpp"
#include "visuals/views/prop_readers.hpp"

namespace tessarin::visuals {
namespace {

// What a walk may allocate in the state beyond the cap: key strings, stack
// and handler references. A refused allocation mid-walk would jump over the
// walk's own frames, so the walk is never the one to meet the cap.
constexpr std::size_t walk_headroom = 4 * 1024 * 1024;

struct RenderCall {
  VisualRuntime* runtime;
  BuildContext* build;
  std::optional<std::string> failure;
  std::optional<Node> root;
};

// Runs protected; holds no C++ object while Lua may raise (the view call is
// its own protected call, and the walk raises nothing).
int render_entry(lua_State* L) {
  auto* render = static_cast<RenderCall*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, render->runtime->view);
  {
    auto called = render->runtime->call(0, script_budget);
    if (!called) {
      render->failure = std::move(called.error());
      return 0;
    }
  }
  RunContext& context = *render->runtime->context;
  context.headroom = walk_headroom;
  {
    auto root = build_view(*render->build, lua_gettop(L));
    if (root) {
      render->root = std::move(*root);
    } else {
      render->failure = std::move(root.error());
    }
  }
  context.headroom = 0;
  return 0;
}

}  // namespace

std::expected<Node, BuildError> build_view(BuildContext& context, int index) {
  reset_seen_keys();
  lua_State* L = context.state;
  int value = index < 0 ? lua_gettop(L) + index + 1 : index;
  // One "__kind" key for every node's lookup, instead of interning it anew.
  lua_pushliteral(L, "__kind");
  context.kind_key = lua_gettop(L);
  std::vector<Node> nodes;
  auto built = build_children(context, value, 0, nodes);
  context.kind_key = 0;
  lua_pop(L, 1);
  if (!built) return std::unexpected(std::move(built.error()));
  return root_of(std::move(nodes));
}

std::expected<RenderedView, std::string> render_view(VisualRuntime& runtime) {
  lua_State* L = runtime.state;
  if (auto seeded = runtime.reseed(); !seeded) return std::unexpected(std::move(seeded.error()));
  BuildContext build(L);
  RenderCall call{&runtime, &build, std::nullopt, std::nullopt};
  int status = lua_cpcall(L, render_entry, &call);
  runtime.context->headroom = 0;
  if (status != 0) {
    std::string text = lua_error_text(L, *runtime.context, status);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  if (call.failure) return std::unexpected(std::move(*call.failure));
  RenderedView view{std::move(*call.root), build.node_count, build.handlers.size()};
  for (int ref : runtime.handler_table) luaL_unref(L, LUA_REGISTRYINDEX, ref);
  runtime.handler_table = build.take_handlers();
  return view;
}

}  // namespace tessarin::visuals
