// The walk over a view's value, the node limit, the dispatch on `__kind`
// and the layout kinds (column, row, grid, space, rule).
#include <fmt/format.h>
#include <lua.hpp>

#include "base/text/utf8.hpp"
#include "visuals/views/builders.hpp"
#include "visuals/views/lua_reads.hpp"
#include "visuals/views/prop_readers.hpp"

namespace tessarin::visuals {

// Releases the references a failed or abandoned build still holds; without this the registry would
// keep the script's functions alive. The Lua state must still be open here.
BuildContext::~BuildContext() {
  for (int ref : handlers) luaL_unref(state, LUA_REGISTRYINDEX, ref);
}

// The exchange leaves an empty list behind, so the destructor does not release references that now
// belong to the caller.
std::vector<int> BuildContext::take_handlers() { return std::exchange(handlers, {}); }

std::expected<void, BuildError> count_node(BuildContext& context) {
  // The count goes up before the test: node 4000 passes and node 4001 ends the build.
  if (++context.node_count > max_view_nodes) {
    return std::unexpected("the view has more than 4000 nodes; summarize or paginate the data");
  }
  return {};
}

// luaL_ref pops what it stores, so a copy is pushed first and the caller's stack stays as it was.
// The id is the list size before the append: the first handler gets 0, the second 1. It is not the
// registry reference itself.
HandlerId register_handler(BuildContext& context, int index) {
  lua_pushvalue(context.state, index);
  auto id = static_cast<HandlerId>(context.handlers.size());
  context.handlers.push_back(luaL_ref(context.state, LUA_REGISTRYINDEX));
  return id;
}

void push_kind(BuildContext& context, int table) {
  lua_State* L = context.state;
  // Outside a walk there is no cached key, so the name is looked up as a string. During a walk the
  // key already sits in a stack slot and is copied from there for each table.
  if (context.kind_key == 0) {
    push_raw_field(L, table, "__kind");
    return;
  }
  // A negative index counts from the top and would point at the wrong slot once the key is pushed.
  // With five values on the stack, -1 becomes 5.
  int absolute = table < 0 ? lua_gettop(L) + table + 1 : table;
  lua_pushvalue(L, context.kind_key);
  lua_rawget(L, absolute);
}

namespace {

// Counts the text against the node limit before cutting it, so a plain string or number child
// costs one node like a ui.text does.
std::expected<void, BuildError> append_plain_text(BuildContext& context, std::string text, std::vector<Node>& out) {
  if (auto counted = count_node(context); !counted) return counted;
  out.push_back(Node::of(plain_text(cut_text(std::move(text)))));
  return {};
}

}  // namespace

// Nodes are appended in script order, and nested lists are flattened into the same out. On failure
// out may already hold the nodes built so far, so callers drop it and pass the error on. Depth 48
// is still accepted and 49 is refused; this also bounds the recursion for a table that contains
// itself.
std::expected<void, BuildError> build_children(BuildContext& context, int index, std::uint32_t depth,
                                               std::vector<Node>& out) {
  if (depth > max_view_depth) return std::unexpected("the view nests too deeply");
  lua_State* L = context.state;
  int value = index < 0 ? lua_gettop(L) + index + 1 : index;
  // Every level holds a few values; Lua guarantees only a handful to C.
  if (!lua_checkstack(L, 8)) return std::unexpected("the view nests too deeply");
  switch (lua_type(L, value)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return {};
    case LUA_TBOOLEAN:
      // A false child yields nothing, so a script can write "condition and node" in a list. A true
      // child is an error.
      if (!lua_toboolean(L, value)) return {};
      return std::unexpected("a view child must be a ui node or a string, not a boolean");
    case LUA_TNUMBER:
      return append_plain_text(context, number_text(lua_tonumber(L, value)), out);
    case LUA_TSTRING:
      return append_plain_text(context, text::decode_lossy(string_at(L, value)), out);
    case LUA_TTABLE: {
      StackTop top(L);
      push_kind(context, value);
      // A table without __kind is a list of children; one with any other value there, even a wrong
      // one, goes to build_node, which reports it.
      bool is_list = lua_isnil(L, -1);
      lua_pop(L, 1);
      if (!is_list) {
        auto node = build_node(context, value, depth);
        if (!node) return std::unexpected(std::move(node.error()));
        out.push_back(std::move(*node));
        return {};
      }
      for (int i = 1;; ++i) {
        lua_rawgeti(L, value, i);
        // The first nil ends the list, while false merely yields nothing: {a, false, b} gives a
        // and b, but {a, nil, b} gives a alone.
        if (lua_isnil(L, -1)) return {};
        auto built = build_children(context, -1, depth + 1, out);
        if (!built) return built;
        lua_pop(L, 1);
      }
    }
    default:
      return std::unexpected(
          fmt::format("a view child must be a ui node or a string, not a {}", value_type_name(L, value)));
  }
}

namespace {


std::expected<NodeKind, BuildError> dispatch(BuildContext& context, std::string_view kind, int props,
                                             std::uint32_t depth) {
  if (kind == "column" || kind == "row") return build_stack(context, props, depth, kind == "row");
  if (kind == "grid") return build_grid(context, props, depth);
  if (kind == "rule") return build_rule(context, props);
  if (kind == "space") return build_space(context, props);
  if (kind == "text") return build_text(context, props, depth);
  if (kind == "stat") return build_stat(context, props);
  if (kind == "table") return build_table(context, props, depth);
  if (kind == "chart") return build_chart(context, props);
  if (kind == "button") return build_button(context, props);
  if (kind == "tabs") return build_tabs(context, props);
  if (kind == "toggle") return build_toggle(context, props);
  if (kind == "slider") return build_slider(context, props);
  if (kind == "link") return build_link(context, props);
  if (kind == "canvas") return build_canvas(context, props);
  if (kind == "scene") return build_scene(context, props);
  if (kind == "shader") return build_shader(context, props);
  if (kind == "span") return std::unexpected("ui.span goes inside ui.text { ... }, not directly in a layout");
  return std::unexpected(fmt::format("unknown node '{}'", text::decode_lossy(kind)));
}

}  // namespace

std::expected<Node, BuildError> build_node(BuildContext& context, int index, std::uint32_t depth) {
  // The node is counted before its children are built, so a container takes its place in the limit
  // ahead of what it holds.
  if (auto counted = count_node(context); !counted) return std::unexpected(std::move(counted.error()));
  lua_State* L = context.state;
  SeenKeysScope scope(L);
  int props = index < 0 ? lua_gettop(L) + index + 1 : index;
  // The name stays valid while the props table holds it: the walk changes
  // nothing.
  std::string_view kind;
  // Declared outside the block because kind may view its bytes until the end of the function.
  std::string number_kind;
  {
    StackTop top(L);
    push_kind(context, props);
    if (lua_type(L, -1) == LUA_TSTRING) {
      kind = string_at(L, -1);
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      number_kind = number_text(lua_tonumber(L, -1));
      kind = number_kind;
    } else {
      // Only a constructor sets __kind; any other value is a script's own.
      return std::unexpected(fmt::format("a node's __kind must be a kind name, not a {}", value_type_name(L, -1)));
    }
  }
  // The kind's builder runs before the common props are read, so an error in a child or in a
  // kind's own prop is the one reported when width, grow or key is wrong too.
  auto built = dispatch(context, kind, props, depth);
  if (!built) return std::unexpected(std::move(built.error()));
  Node node = Node::of(std::move(*built));
  auto width = read_number_prop(L, props, kind, "width");
  if (!width) return std::unexpected(std::move(width.error()));
  // An absent width leaves the node's default in place; a given one is held to 0..2000, so 5000
  // becomes 2000.
  if (*width) node.width = clamp_float(**width, 0, 2000);
  auto grow = read_bool_prop(L, props, kind, "grow");
  if (!grow) return std::unexpected(std::move(grow.error()));
  node.grow = grow->value_or(false);
  auto key = read_text_prop(L, props, kind, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  node.key = std::move(*key);
  return node;
}

namespace {

// Reads the children from the array part of a props table, whose named fields are the props. Each
// child sits one level deeper than the node that holds it.
std::expected<void, BuildError> build_list_children(BuildContext& context, int props, std::uint32_t depth,
                                                    std::vector<Node>& out) {
  lua_State* L = context.state;
  // The length is just a size hint. The loop goes by the first nil, and a child that is itself a
  // list can add more nodes than reserved.
  out.reserve(static_cast<std::size_t>(list_length(L, props)));
  for (int i = 1;; ++i) {
    StackTop top(L);
    lua_rawgeti(L, props, i);
    if (lua_isnil(L, -1)) return {};
    if (auto built = build_children(context, -1, depth + 1, out); !built) return built;
  }
}

}  // namespace

std::expected<NodeKind, BuildError> build_stack(BuildContext& context, int props, std::uint32_t depth, bool is_row) {
  lua_State* L = context.state;
  std::string_view kind = is_row ? "row" : "column";
  if (auto checked = check_props(L, props, kind, {"gap", "align", "justify", "wrap", "hover", "on_click"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Stack stack;
  stack.is_row = is_row;
  // The default differs by direction, 12 for a row and 8 for a column, and holds unless the script
  // gives a gap.
  stack.gap = is_row ? 12.0f : 8.0f;
  // Children are built before the remaining props are read, so with a bad child and a bad gap the
  // child's error is reported.
  if (auto built = build_list_children(context, props, depth, stack.children); !built) {
    return std::unexpected(std::move(built.error()));
  }
  auto gap = read_number_prop(L, props, kind, "gap");
  if (!gap) return std::unexpected(std::move(gap.error()));
  if (*gap) stack.gap = clamp_float(**gap, 0, 96);
  auto align = read_align_prop(L, props, kind);
  if (!align) return std::unexpected(std::move(align.error()));
  stack.align = *align;
  auto justify = read_justify_prop(L, props, kind);
  if (!justify) return std::unexpected(std::move(justify.error()));
  stack.justify = *justify;
  auto wrap = read_bool_prop(L, props, kind, "wrap");
  if (!wrap) return std::unexpected(std::move(wrap.error()));
  stack.wrap = wrap->value_or(false);
  auto hover = read_bool_prop(L, props, kind, "hover");
  if (!hover) return std::unexpected(std::move(hover.error()));
  stack.hover = hover->value_or(false);
  auto on_click = read_handler_prop(context, props, kind, "on_click");
  if (!on_click) return std::unexpected(std::move(on_click.error()));
  stack.on_click = *on_click;
  return stack;
}

std::expected<NodeKind, BuildError> build_grid(BuildContext& context, int props, std::uint32_t depth) {
  lua_State* L = context.state;
  if (auto checked = check_props(L, props, "grid", {"columns", "gap"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Grid grid;
  if (auto built = build_list_children(context, props, depth, grid.children); !built) {
    return std::unexpected(std::move(built.error()));
  }
  auto columns = read_number_prop(L, props, "grid", "columns");
  if (!columns) return std::unexpected(std::move(columns.error()));
  // A NaN column count has no meaning; it keeps the default.
  if (*columns) grid.columns = static_cast<std::uint16_t>(clamped_whole(**columns, 1, 12, 3));
  auto gap = read_number_prop(L, props, "grid", "gap");
  if (!gap) return std::unexpected(std::move(gap.error()));
  if (*gap) grid.gap = clamp_float(**gap, 0, 96);
  return grid;
}

std::expected<NodeKind, BuildError> build_space(BuildContext& context, int props) {
  lua_State* L = context.state;
  if (auto checked = check_props(L, props, "space", {"size"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Spacer spacer;
  auto size = read_number_prop(L, props, "space", "size");
  if (!size) return std::unexpected(std::move(size.error()));
  // Without a size the Spacer's own default stays; a given size is held to 0..200.
  if (*size) spacer.size = clamp_float(**size, 0, 200);
  return spacer;
}

std::expected<NodeKind, BuildError> build_rule(BuildContext& context, int props) {
  if (auto checked = check_props(context.state, props, "rule", {}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return Rule{};
}

// An empty list becomes an empty column, so there is a root even for a view that returned nil. The
// added column is not counted against the node limit.
Node root_of(std::vector<Node> nodes) {
  if (nodes.size() == 1) return std::move(nodes.front());
  Stack column;
  column.children = std::move(nodes);
  column.gap = 16;
  return Node::of(std::move(column));
}

}  // namespace tessarin::visuals
