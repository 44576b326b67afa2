// The state of one tree build and the walk over a view's value. A build
// reads the Lua values it is given with raw reads only and runs no script
// code; each failure is one message and the first one ends the build.
//
// One build at a time per Lua state, on the state's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "visuals/views/node.hpp"

struct lua_State;

namespace tessarin::visuals {

inline constexpr std::uint32_t max_view_depth = 48;
inline constexpr std::uint64_t max_view_nodes = 4000;
inline constexpr std::size_t max_text_bytes = 8000;

// A failure of the build: the message the agent reads.
using BuildError = std::string;

struct BuildContext {
  lua_State* state = nullptr;
  std::vector<int> handlers;  // registry references, in registration order
  std::uint64_t node_count = 0;
  int kind_key = 0;  // stack slot of the string "__kind" during a walk (0: none)

  explicit BuildContext(lua_State* s) : state(s) {}
  // Drops the references the build still holds.
  ~BuildContext();
  BuildContext(const BuildContext&) = delete;
  BuildContext& operator=(const BuildContext&) = delete;
  // Hands the references over; the context keeps none afterwards.
  std::vector<int> take_handlers();
};

// Walks the value at `index` and appends the nodes it yields to `out`.
std::expected<void, BuildError> build_children(BuildContext& context, int index, std::uint32_t depth,
                                               std::vector<Node>& out);
// Pushes table.__kind, read raw.
void push_kind(BuildContext& context, int table);
// Builds the node whose props table (one with `__kind`) is at `index`.
std::expected<Node, BuildError> build_node(BuildContext& context, int index, std::uint32_t depth);
std::expected<void, BuildError> count_node(BuildContext& context);
// Keeps the function at `index`; the id is its position in the list.
HandlerId register_handler(BuildContext& context, int index);
// At most 8000 bytes, cut back to a character boundary.
std::string cut_text(std::string text);

// A root for the walk's result: one node as it is, any other number
// wrapped in a column with gap 16.
Node root_of(std::vector<Node> nodes);

}  // namespace tessarin::visuals
