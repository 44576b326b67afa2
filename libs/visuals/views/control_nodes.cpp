// The controls (button, tabs, toggle, slider), whose handlers change the
// script's state, and the link.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <lua.hpp>

#include "visuals/views/builders.hpp"
#include "visuals/views/lua_reads.hpp"
#include "visuals/views/prop_readers.hpp"

namespace tessarin::visuals {

// Turns the options table of one control or link into a node. Each builder first hands check_props
// the names it takes, then reads the props in a fixed order; the first failure comes back in place
// of the node, so that order decides which error the script sees. The four controls require their
// handler, and the readers for it take the whole context instead of just the Lua state; the
// handler is stored, not called. Optional props fall back to a default with value_or, so a button
// is not primary unless asked.
std::expected<NodeKind, BuildError> build_button(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "button", {"label", "on_click", "primary"}));
  TRY_READ(label, require_text_prop(L, props, "button", "label"));
  TRY_READ(on_click, require_handler_prop(context, props, "button", "on_click"));
  TRY_READ(primary, read_bool_prop(L, props, "button", "primary"));
  return Button{.label = std::move(*label), .on_click = *on_click, .primary = primary->value_or(false)};
}

std::expected<NodeKind, BuildError> build_tabs(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "tabs", {"options", "value", "on_change"}));
  Tabs tabs;
  {
    StackTop top(L);
    TRY_READ(options, read_table_prop(L, props, "tabs", "options"));
    if (*options) {
      int list = lua_gettop(L);
      for (int i = 1;; ++i) {
        lua_rawgeti(L, list, i);
        // The list ends at its first nil, so entries after a hole are not read. The nil stays
        // pushed here and is dropped when the StackTop scope closes.
        if (lua_isnil(L, -1)) break;
        tabs.options.push_back(display_text(L, -1));
        lua_pop(L, 1);
      }
    }
  }
  // Covers both a missing 'options' and an empty list, and must come before the default below,
  // because front() needs at least one entry.
  if (tabs.options.empty()) return std::unexpected("ui.tabs needs options = { ... }");
  TRY_READ(value, read_text_prop(L, props, "tabs", "value"));
  tabs.value = value->value_or(tabs.options.front());
  TRY_READ(on_change, require_handler_prop(context, props, "tabs", "on_change"));
  tabs.on_change = *on_change;
  return tabs;
}

std::expected<NodeKind, BuildError> build_toggle(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "toggle", {"label", "value", "on_change"}));
  TRY_READ(label, read_text_prop(L, props, "toggle", "label"));
  TRY_READ(value, read_bool_prop(L, props, "toggle", "value"));
  TRY_READ(on_change, require_handler_prop(context, props, "toggle", "on_change"));
  return Toggle{.label = label->value_or(""), .value = value->value_or(false), .on_change = *on_change};
}

std::expected<NodeKind, BuildError> build_slider(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "slider",
                                {"label", "value", "min", "max", "step", "on_change", "unit", "prefix", "decimals"}));
  Slider slider;
  TRY_READ(min, read_number_prop(L, props, "slider", "min"));
  TRY_READ(max, read_number_prop(L, props, "slider", "max"));
  TRY_READ(label, read_text_prop(L, props, "slider", "label"));
  TRY_READ(value, read_number_prop(L, props, "slider", "value"));
  slider.min = min->value_or(0);
  // A NaN lower end leaves no range at all; refuse it rather than keep a
  // slider that cannot be moved.
  if (std::isnan(slider.min)) return std::unexpected("ui.slider 'min' must be a number, not NaN");
  constexpr double epsilon = std::numeric_limits<double>::epsilon();
  double wanted_max = max->value_or(1);
  // NaN is tested first because std::max returns its first argument when that is NaN.
  slider.max = std::isnan(wanted_max) ? slider.min + epsilon : std::max(wanted_max, slider.min + epsilon);
  double wanted = value->value_or(slider.min);
  // Needs the final min and max: with 0..10, a value of 12 becomes 10 and -3 becomes 0.
  slider.value = wanted < slider.min ? slider.min : wanted > slider.max ? slider.max : wanted;
  TRY_READ(step, read_number_prop(L, props, "slider", "step"));
  double wanted_step = step->value_or(0);
  // NaN < 0 is false, so NaN has its own test; a step of -0.5 becomes 0, the same as no step.
  slider.step = std::isnan(wanted_step) || wanted_step < 0 ? 0 : wanted_step;
  slider.label = std::move(*label);
  TRY_READ(on_change, require_handler_prop(context, props, "slider", "on_change"));
  slider.on_change = *on_change;
  TRY_READ(format, read_number_format(L, props, "slider"));
  slider.format = std::move(*format);
  return slider;
}

std::expected<NodeKind, BuildError> build_link(BuildContext& context, int props) {
  lua_State* L = context.state;
  TRY_READ(checked, check_props(L, props, "link", {"label", "url"}));
  TRY_READ(url, require_text_prop(L, props, "link", "url"));
  // The comparison is case-sensitive, so a scheme in capitals is refused.
  if (!url->starts_with("https://") && !url->starts_with("http://")) {
    return std::unexpected("ui.link url must be http(s)");
  }
  TRY_READ(label, read_text_prop(L, props, "link", "label"));
  // Braced initializers run left to right, so the label copies the url before the url is moved
  // from.
  return Link{.label = label->value_or(*url), .url = std::move(*url)};
}

}  // namespace tessarin::visuals
