// The props check and the readers of one prop each, with their messages.
// `props` is the absolute stack index of the props table; `kind` the label
// messages name ("column", "span", "chart series"). Every read is raw; none
// raises a Lua error.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "visuals/views/build_context.hpp"

namespace tessarin::visuals {

using PropNames = std::initializer_list<std::string_view>;

// Pushes props[name] read raw; answers nil at once for a key that
// check_props did not meet on that table during this build.
void push_prop(lua_State* state, int props, std::string_view name);
// Forgets the keys met by check_props; at the start of every build.
void reset_seen_keys();
// Forgets, when it ends, the props met while it lived and drops the values
// check_props left on the stack: one per node, span and series.
class SeenKeysScope {
 public:
  explicit SeenKeysScope(lua_State* state);
  ~SeenKeysScope();
  SeenKeysScope(const SeenKeysScope&) = delete;
  SeenKeysScope& operator=(const SeenKeysScope&) = delete;

 private:
  lua_State* state_;
  std::size_t size_;
  int top_;
};

// Refuses every string key that is neither common nor one of `own`.
std::expected<void, BuildError> check_props(lua_State* state, int props, std::string_view kind, PropNames own);

std::expected<std::optional<std::string>, BuildError> read_text_prop(lua_State* state, int props,
                                                                     std::string_view kind, std::string_view name);
std::expected<std::string, BuildError> require_text_prop(lua_State* state, int props, std::string_view kind,
                                                         std::string_view name);
std::expected<std::optional<double>, BuildError> read_number_prop(lua_State* state, int props, std::string_view kind,
                                                                  std::string_view name);
std::expected<std::optional<bool>, BuildError> read_bool_prop(lua_State* state, int props, std::string_view kind,
                                                              std::string_view name);
// A function prop, registered when present.
std::expected<std::optional<HandlerId>, BuildError> read_handler_prop(BuildContext& context, int props,
                                                                      std::string_view kind, std::string_view name);
std::expected<HandlerId, BuildError> require_handler_prop(BuildContext& context, int props, std::string_view kind,
                                                          std::string_view name);
// A table prop: when present it is left pushed on the stack and true comes back.
std::expected<bool, BuildError> read_table_prop(lua_State* state, int props, std::string_view kind,
                                                std::string_view name);
std::expected<float, BuildError> read_height_prop(lua_State* state, int props, std::string_view kind);
std::expected<std::optional<Color>, BuildError> read_color_prop(lua_State* state, int props, std::string_view kind,
                                                                std::string_view name);
std::expected<Alignment, BuildError> read_align_prop(lua_State* state, int props, std::string_view kind);
std::expected<Justify, BuildError> read_justify_prop(lua_State* state, int props, std::string_view kind);
std::expected<NumberFormat, BuildError> read_number_format(lua_State* state, int props, std::string_view kind);

// The values at 1, 2, ... of the table at `index`, up to the first nil.
int list_length(lua_State* state, int index);
// Decimals: clamped to 0..6 with the fraction dropped; NaN gives 0.
std::uint8_t decimals_of(double value);

}  // namespace tessarin::visuals
