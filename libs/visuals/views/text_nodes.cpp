// Text with its runs and spans, and the stat figure.
#include <fmt/format.h>
#include <lua.hpp>

#include "visuals/views/builders.hpp"
#include "visuals/views/lua_reads.hpp"
#include "visuals/views/prop_readers.hpp"

namespace tessarin::visuals {
namespace {

std::expected<std::optional<FontWeight>, BuildError> read_weight_prop(lua_State* L, int props, std::string_view kind) {
  // push_prop leaves one value on the stack and no branch below pops it by hand; that is left to
  // this guard.
  StackTop top(L);
  push_prop(L, props, "weight");
  switch (lua_type(L, -1)) {
    case LUA_TNIL:
      // Absent is kept apart from a real weight: build_text turns it into Regular, while a span
      // stores it as unset.
      return std::nullopt;
    case LUA_TNUMBER:
      return weight_from_number(lua_tonumber(L, -1));
    case LUA_TSTRING:
      return parse_weight_name(string_at(L, -1));
    default:
      return std::unexpected(fmt::format("ui.{} 'weight' must be a number or a name", kind));
  }
}

// Needs `props` as an absolute index, because values are pushed while it is in use. The span is a
// table of its own with its own prop check, so it opens its own scope inside that of the text
// around it.
std::expected<Span, BuildError> build_span(lua_State* L, int props) {
  SeenKeysScope scope(L);
  if (auto checked = check_props(L, props, "span", {"weight", "color", "mono", "italic"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Span span;
  for (int i = 1;; ++i) {
    StackTop top(L);
    lua_rawgeti(L, props, i);
    if (lua_isnil(L, -1)) break;
    // The pieces are joined with nothing between them: "to" and "tal" give "total". The first nil
    // ends the list.
    span.text += display_text(L, -1);
  }
  auto weight = read_weight_prop(L, props, "span");
  if (!weight) return std::unexpected(std::move(weight.error()));
  span.weight = *weight;
  auto color = read_color_prop(L, props, "span", "color");
  if (!color) return std::unexpected(std::move(color.error()));
  span.color = *color;
  auto mono = read_bool_prop(L, props, "span", "mono");
  if (!mono) return std::unexpected(std::move(mono.error()));
  // Absent and false come out the same here, unlike weight and color, which can stay unset.
  span.mono = mono->value_or(false);
  auto italic = read_bool_prop(L, props, "span", "italic");
  if (!italic) return std::unexpected(std::move(italic.error()));
  span.italic = italic->value_or(false);
  return span;
}

}  // namespace

Text plain_text(std::string text) {
  Text node;
  node.spans.push_back(Span::run(std::move(text)));
  return node;
}

// Opens no SeenKeysScope, so the values check_props leaves on the stack last until a scope of the
// caller ends. Children are read before the named props, so a bad child is reported ahead of a bad
// size or color.
std::expected<NodeKind, BuildError> build_text(BuildContext& context, int props, std::uint32_t) {
  lua_State* L = context.state;
  if (auto checked = check_props(L, props, "text", {"size", "weight", "color", "mono", "italic", "align", "truncate"});
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Text text;
  // An upper bound: children that are false, or that come after the limit is passed, add no span.
  text.spans.reserve(static_cast<std::size_t>(list_length(L, props)));
  std::size_t total = 0;
  for (int i = 1;; ++i) {
    StackTop top(L);
    lua_rawgeti(L, props, i);
    int type = lua_type(L, -1);
    if (type == LUA_TNIL) break;
    // Lets a script write `condition and "text"` as a child: a false condition leaves false in the
    // list, which is skipped without ending the loop. True is not skipped and goes on to
    // display_text.
    if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1)) continue;
    if (type == LUA_TTABLE) {
      push_raw_field(L, -1, "__kind");
      // The type is tested before the string is read, so a table without the tag, or with a tag of
      // another type, is simply not a span. The pop then puts the child back on top, where
      // build_span expects it.
      bool is_span = lua_type(L, -1) == LUA_TSTRING && string_at(L, -1) == "span";
      lua_pop(L, 1);
      if (!is_span) return std::unexpected("ui.text children must be strings or ui.span { ... }");
      auto span = build_span(L, lua_gettop(L));
      if (!span) return std::unexpected(std::move(span.error()));
      total += span->text.size();
      // The total only grows, so once it passes the limit no later child is kept either, however
      // short. With a limit of 100, children of 90, 20 and 5 bytes make 90, 110 and 115: only the
      // first is stored.
      if (total <= max_text_bytes) text.spans.push_back(std::move(*span));
    } else {
      Span run = Span::run(display_text(L, -1));
      // The size has to be taken before the run is moved into the list.
      total += run.text.size();
      // Past the limit the runs are only checked, not kept.
      if (total <= max_text_bytes) text.spans.push_back(std::move(run));
    }
  }
  // Tested after the loop, so a wrong child past the limit gets its own message first. A total of
  // exactly the limit passes. Unlike text props, which are cut to length, children that are too
  // long are refused.
  if (total > max_text_bytes) return std::unexpected("ui.text is over 8000 characters");
  auto size = read_text_prop(L, props, "text", "size");
  if (!size) return std::unexpected(std::move(size.error()));
  // Without a size prop the default of Text stays.
  if (*size) {
    auto parsed = parse_text_size(**size);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    text.size = *parsed;
  }
  auto weight = read_weight_prop(L, props, "text");
  if (!weight) return std::unexpected(std::move(weight.error()));
  text.weight = weight->value_or(FontWeight::Regular);
  auto color = read_color_prop(L, props, "text", "color");
  if (!color) return std::unexpected(std::move(color.error()));
  text.color = *color;
  auto mono = read_bool_prop(L, props, "text", "mono");
  if (!mono) return std::unexpected(std::move(mono.error()));
  text.mono = mono->value_or(false);
  auto italic = read_bool_prop(L, props, "text", "italic");
  if (!italic) return std::unexpected(std::move(italic.error()));
  text.italic = italic->value_or(false);
  auto align = read_align_prop(L, props, "text");
  if (!align) return std::unexpected(std::move(align.error()));
  text.align = *align;
  auto truncate = read_bool_prop(L, props, "text", "truncate");
  if (!truncate) return std::unexpected(std::move(truncate.error()));
  text.truncate = truncate->value_or(false);
  return text;
}

// Like build_text, relies on the caller's scope to drop the checked values. Value, label and delta
// go through read_text_prop, so plain numbers are accepted and formatted as text.
std::expected<NodeKind, BuildError> build_stat(BuildContext& context, int props) {
  lua_State* L = context.state;
  if (auto checked = check_props(L, props, "stat", {"value", "label", "delta", "tone"}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Stat stat;
  auto value = read_text_prop(L, props, "stat", "value");
  if (!value) return std::unexpected(std::move(value.error()));
  stat.value = value->value_or("");
  auto label = read_text_prop(L, props, "stat", "label");
  if (!label) return std::unexpected(std::move(label.error()));
  stat.label = label->value_or("");
  auto delta = read_text_prop(L, props, "stat", "delta");
  if (!delta) return std::unexpected(std::move(delta.error()));
  // Stays optional where value and label fall back to an empty string, so a missing delta can be
  // told from an empty one.
  stat.delta = std::move(*delta);
  auto tone = read_color_prop(L, props, "stat", "tone");
  if (!tone) return std::unexpected(std::move(tone.error()));
  stat.tone = *tone;
  return stat;
}

}  // namespace tessarin::visuals
