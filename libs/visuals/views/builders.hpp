// The builders of the node kinds, called by build_node after it counted the
// node; each runs its props check and reads its own props in order. The
// common props (width, grow, key) are build_node's.
#pragma once

#include "visuals/views/build_context.hpp"

// Reads into `var`, or returns the read's failure from the builder.
#define TRY_READ(var, expr)      \
  auto var = (expr);             \
  if (!var) return std::unexpected(std::move(var.error()))

namespace tessarin::visuals {

std::expected<NodeKind, BuildError> build_stack(BuildContext& context, int props, std::uint32_t depth, bool is_row);
std::expected<NodeKind, BuildError> build_grid(BuildContext& context, int props, std::uint32_t depth);
std::expected<NodeKind, BuildError> build_space(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_rule(BuildContext& context, int props);

std::expected<NodeKind, BuildError> build_text(BuildContext& context, int props, std::uint32_t depth);
std::expected<NodeKind, BuildError> build_stat(BuildContext& context, int props);
// A text of one plain run, as a string or number child makes it.
Text plain_text(std::string text);

std::expected<NodeKind, BuildError> build_table(BuildContext& context, int props, std::uint32_t depth);
std::expected<NodeKind, BuildError> build_chart(BuildContext& context, int props);

std::expected<NodeKind, BuildError> build_button(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_tabs(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_toggle(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_slider(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_link(BuildContext& context, int props);

std::expected<NodeKind, BuildError> build_canvas(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_scene(BuildContext& context, int props);
std::expected<NodeKind, BuildError> build_shader(BuildContext& context, int props);

}  // namespace tessarin::visuals
