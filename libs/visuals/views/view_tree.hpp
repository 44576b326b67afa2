// Rendering a visual's view into its checked native tree: the view function
// runs under the script budget, then its value is walked with raw reads only
// (no script code runs during the walk). The tree's function props are kept
// as handler ids into the runtime's handler table.
//
// On the run's thread, one render at a time per runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "visuals/views/build_context.hpp"
#include "visuals/views/node.hpp"

namespace tessarin::visuals {

struct VisualRuntime;

struct RenderedView {
  Node root;
  std::uint64_t nodes = 0;     // nodes the build counted
  std::uint64_t handlers = 0;  // functions it kept
};

// Calls the view function and builds its tree. On success the runtime's
// handler table is replaced by the build's; on failure it is left as it was.
std::expected<RenderedView, std::string> render_view(VisualRuntime& runtime);

// Builds the tree of the value at `index` of the context's state: one node
// as the root, any other number wrapped in a column with gap 16.
std::expected<Node, BuildError> build_view(BuildContext& context, int index);

// A shader input name GLSL can use and the shader prelude does not define.
bool is_usable_input_name(std::string_view name);

}  // namespace tessarin::visuals
