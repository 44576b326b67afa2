/*
 * Walks a tree of nodes and lists the interactions to try, each with a description, an argument
 * and the path to its node. A path is a list of indices into what child_nodes returns, so whoever
 * follows one has to use the same child order.
 */
#include <fmt/format.h>

#include "visuals/test_run/test_run.hpp"

namespace tessarin::visuals {
namespace {

// Adds a node's own probes before those of its children. path is extended and cut back around each
// child, so it is unchanged on return.
void collect(const Node& node, std::vector<std::size_t>& path, std::vector<HandlerProbe>& probes) {
  auto add = [&](std::string description, HandlerArg argument) {
    probes.push_back({std::move(description), path, std::move(argument)});
  };
  if (const auto* button = std::get_if<Button>(&node.kind)) {
    add(fmt::format("pressing '{}'", button->label), std::monostate{});
  } else if (const auto* tabs = std::get_if<Tabs>(&node.kind)) {
    for (const auto& option : tabs->options) {
      // Tabs A, B, C with B current are probed as A, C, then B.
      if (option != tabs->value) add(fmt::format("selecting tab '{}'", option), option);
    }
    // The last probe selects the current tab again, so the tabs end where they started.
    add(fmt::format("selecting tab '{}'", tabs->value), tabs->value);
  } else if (const auto* toggle = std::get_if<Toggle>(&node.kind)) {
    add(fmt::format("switching '{}'", toggle->label), !toggle->value);
  } else if (const auto* slider = std::get_if<Slider>(&node.kind)) {
    std::string name = slider->label ? fmt::format("'{}'", *slider->label) : std::string("a slider");
    add(fmt::format("moving {} to its maximum", name), slider->max);
    add(fmt::format("moving {} to its minimum", name), slider->min);
  } else if (const auto* stack = std::get_if<Stack>(&node.kind); stack && stack->on_click) {
    // Reached only for a stack that has on_click; other stacks add no probe of their own.
    add("clicking a row", std::monostate{});
  }
  auto children = child_nodes(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    path.push_back(i);
    collect(*children[i], path, probes);
    path.pop_back();
  }
}

}  // namespace

// Table cells are flattened row by row: with 3 cells in the first row, the second row starts at
// index 3. Other kinds of node give an empty list. The pointers lead into the node itself, so they
// hold only while its children aren't changed.
std::vector<const Node*> child_nodes(const Node& node) {
  std::vector<const Node*> children;
  auto add_all = [&](const std::vector<Node>& nodes) {
    for (const auto& child : nodes) children.push_back(&child);
  };
  if (const auto* stack = std::get_if<Stack>(&node.kind)) add_all(stack->children);
  if (const auto* grid = std::get_if<Grid>(&node.kind)) add_all(grid->children);
  if (const auto* table = std::get_if<Table>(&node.kind)) {
    for (const auto& row : table->rows) add_all(row);
  }
  return children;
}

// The path starts empty, so a probe on the root has an empty path.
std::vector<HandlerProbe> collect_probes(const Node& root) {
  std::vector<HandlerProbe> probes;
  std::vector<std::size_t> path;
  collect(root, path, probes);
  return probes;
}

}  // namespace tessarin::visuals
