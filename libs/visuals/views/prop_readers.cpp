/*
 * Checks the props table of a view node written in Lua and turns single props into C++ values or
 * error messages. check_props goes first: it walks the table once, refuses unknown names and keeps
 * the accepted values on the Lua stack, noting their slots in a per-thread list. The readers then
 * find a prop through that list and fall back to a raw table read only for a table the list lacks.
 * A SeenKeysScope has to be open before check_props runs, since its end drops the notes together
 * with the stack slots they point at.
 */
#include "visuals/views/prop_readers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/text/utf8.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

// Accepted on every table that check_props sees, so a kind need not list them among its own names.
constexpr std::string_view common_props[] = {"__kind", "width", "grow", "key"};
// These two lists only choose the wording of a refusal. They are consulted after the accepted
// names, so a kind that takes "fill" as its own prop still gets it.
constexpr std::string_view style_props[] = {"bg",     "fill",    "blur",      "shadow",    "border",
                                            "radius", "padding", "opacity", "background"};
constexpr std::string_view font_props[] = {"font",       "family",   "fontSize",
                                           "font_size",  "fontFamily", "font_family"};

// Prop names are short and mostly differ in length or first byte: look at
// those before comparing bytes (the walk compares a great many names).
inline bool same_name(std::string_view a, std::string_view b) {
  // The empty test comes before a[0], so two empty names match without reading a byte.
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

bool one_of(std::string_view key, auto&& names) {
  for (std::string_view name : names) {
    if (same_name(key, name)) return true;
  }
  return false;
}

std::string prefixed(std::string_view kind, std::string_view name, const std::string& conversion) {
  return fmt::format("ui.{} '{}': {}", kind, name, conversion);
}

// The props that check_props met on the tables of the nodes being built,
// innermost last, with the stack slot where it left each value: a reader
// takes the value from there, or answers nil for a prop the table does not
// hold, without a table lookup. One build at a time per thread; the tables
// stay alive and unchanged during a build (no script code runs).
struct SeenKeys {
  const void* table = nullptr;
  std::vector<std::pair<std::string_view, int>> keys;
};
// Only the first seen_size entries are live. Those beyond it are stale but keep their allocated
// vectors, which check_props reuses for later nodes.
thread_local std::vector<SeenKeys> seen;
thread_local std::size_t seen_size = 0;

}  // namespace

void reset_seen_keys() { seen_size = 0; }

// Records the list size and stack height before the node adds to either. Scopes must end in
// reverse order of creation, as nested locals do, or an outer node's slots would be cut off early.
SeenKeysScope::SeenKeysScope(lua_State* state) : state_(state), size_(seen_size), top_(lua_gettop(state)) {}
SeenKeysScope::~SeenKeysScope() {
  seen_size = size_;
  lua_settop(state_, top_);
}

// Pushes exactly one value on every path, so the caller always has one to pop. The search runs
// from the newest entry down and stops at the first one for this table, even when the name is not
// in it: that is how an absent prop becomes nil without a lookup.
void push_prop(lua_State* L, int props, std::string_view name) {
  const void* table = lua_topointer(L, props);
  for (std::size_t i = seen_size; i-- > 0;) {
    if (seen[i].table != table) continue;
    for (const auto& [key, slot] : seen[i].keys) {
      if (same_name(key, name)) {
        lua_pushvalue(L, slot);
        return;
      }
    }
    lua_pushnil(L);
    return;
  }
  push_raw_field(L, props, name);
}

namespace {

// Where one prop's value is: the slot check_props left it in (0 when the
// table does not hold the prop), or pushed for a table the check did not see
// and dropped again when done.
class PropSlot {
 public:
  PropSlot(lua_State* L, int props, std::string_view name) : L_(L) {
    const void* table = lua_topointer(L, props);
    // Same search as push_prop, but a hit only borrows the slot that check_props filled, so
    // nothing is pushed or popped.
    for (std::size_t i = seen_size; i-- > 0;) {
      if (seen[i].table != table) continue;
      for (const auto& [key, slot] : seen[i].keys) {
        if (same_name(key, name)) {
          slot_ = slot;
          return;
        }
      }
      return;
    }
    push_raw_field(L, props, name);
    slot_ = lua_gettop(L);
    pushed_ = true;
  }
  ~PropSlot() {
    // Cuts the stack to just below the pushed value, so anything left above it goes too. A
    // borrowed slot must stay, because later readers of the same table use it.
    if (pushed_) lua_settop(L_, slot_ - 1);
  }
  PropSlot(const PropSlot&) = delete;
  PropSlot& operator=(const PropSlot&) = delete;

  // Slot 0 is no valid Lua index, so it is answered here and never handed to lua_type.
  int type() const { return slot_ == 0 ? LUA_TNIL : lua_type(L_, slot_); }
  int slot() const { return slot_; }

 private:
  lua_State* L_;
  int slot_ = 0;
  bool pushed_ = false;
};

}  // namespace

std::expected<void, BuildError> check_props(lua_State* L, int props, std::string_view kind, PropNames own) {
  // The values stay on the stack until the caller's SeenKeysScope ends: at
  // most one slot per prop name the kind takes.
  if (!lua_checkstack(L, static_cast<int>(own.size() + std::size(common_props)) + 4)) {
    return std::unexpected("the view nests too deeply");
  }
  // May move the entries, so the reference below is taken only after it. The entry counts as live
  // from then on, even if the walk fails halfway; the caller's scope removes it.
  if (seen.size() <= seen_size) seen.resize(seen_size + 1);
  SeenKeys& entry = seen[seen_size++];
  entry.table = lua_topointer(L, props);
  entry.keys.clear();
  lua_pushnil(L);
  while (lua_next(L, props) != 0) {
    // Keys that are not strings, such as the list positions of children, are passed over without a
    // complaint; the builders read those themselves.
    if (lua_type(L, -2) != LUA_TSTRING) {
      lua_pop(L, 1);  // the value; the key stays for the next step
      continue;
    }
    std::string_view key = string_at(L, -2);
    if (one_of(key, common_props) || one_of(key, own)) {
      // With the key at slot 6 and the value at 7, the swap puts the value at 6 and the key at 7.
      // Slot 6 is noted, and lua_next then replaces the key at 7 by the next pair, leaving the
      // value in place.
      lua_insert(L, -2);  // the value below, the key on top for lua_next
      entry.keys.emplace_back(key, lua_gettop(L) - 1);
      continue;
    }
    std::string suffix;
    if (one_of(key, style_props)) {
      suffix = ": visuals have no containers, fills, borders, or shadows: lay content directly on the chat with gap, "
               "ui.rule(), and type";
    } else if (one_of(key, font_props)) {
      // Without own names the suffix stays empty. With them, size on a span gives "ui.span has no
      // 'size' (it takes weight, color, mono, italic)".
      suffix = ": text always renders in Tessarin's interface font; size it with size = xs, sm, body, lg, xl, or 2xl";
    } else if (own.size() > 0) {
      suffix = " (it takes ";
      bool first = true;
      for (std::string_view name : own) {
        if (!first) suffix += ", ";
        suffix += name;
        first = false;
      }
      suffix += ")";
    }
    return std::unexpected(fmt::format("ui.{} has no '{}'{}", kind, key, suffix));
  }
  return {};
}

// Shortens over-long text without an error. The limit counts bytes, not characters.
std::string cut_text(std::string text) {
  if (text.size() <= max_text_bytes) return text;
  // The boundary at or below the limit: the start of the character that
  // crosses it.
  text.resize(text::previous_char_boundary(text, max_text_bytes));
  return text;
}

std::expected<std::optional<std::string>, BuildError> read_text_prop(lua_State* L, int props, std::string_view kind,
                                                                     std::string_view name) {
  PropSlot value(L, props, name);
  switch (value.type()) {
    case LUA_TNIL:
      return std::nullopt;
    case LUA_TSTRING:
      // Decoded before it is cut, so the search for a character boundary works on the decoded text
      // and not on the script's raw bytes.
      return cut_text(text::decode_lossy(string_at(L, value.slot())));
    case LUA_TNUMBER:
      return cut_text(number_text(lua_tonumber(L, value.slot())));
    default:
      return std::unexpected(fmt::format("ui.{} '{}' must be a string", kind, name));
  }
}

std::expected<std::string, BuildError> require_text_prop(lua_State* L, int props, std::string_view kind,
                                                         std::string_view name) {
  auto text = read_text_prop(L, props, kind, name);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only an absent prop is refused; an empty string counts as given and is returned.
  if (!*text) return std::unexpected(fmt::format("ui.{} needs {}", kind, name));
  return std::move(**text);
}

std::expected<std::optional<double>, BuildError> read_number_prop(lua_State* L, int props, std::string_view kind,
                                                                  std::string_view name) {
  PropSlot value(L, props, name);
  if (value.type() == LUA_TNIL) return std::nullopt;
  if (auto number = number_at(L, value.slot())) return *number;
  return std::unexpected(prefixed(kind, name, conversion_text("number", L, value.slot())));
}

std::expected<std::optional<bool>, BuildError> read_bool_prop(lua_State* L, int props, std::string_view kind,
                                                              std::string_view name) {
  PropSlot value(L, props, name);
  if (value.type() == LUA_TNIL) return std::nullopt;
  // No truthiness here: 0 or "true" is an error. False stays distinct from absent, so callers can
  // pick their own default.
  if (value.type() == LUA_TBOOLEAN) return lua_toboolean(L, value.slot()) != 0;
  return std::unexpected(fmt::format("ui.{} '{}' must be true or false", kind, name));
}

std::expected<std::optional<HandlerId>, BuildError> read_handler_prop(BuildContext& context, int props,
                                                                      std::string_view kind, std::string_view name) {
  lua_State* L = context.state;
  PropSlot value(L, props, name);
  if (value.type() == LUA_TNIL) return std::nullopt;
  // Checked before registering, so a refused value leaves no handler behind in the context.
  if (value.type() != LUA_TFUNCTION) {
    return std::unexpected(fmt::format("ui.{} '{}' must be a function", kind, name));
  }
  return register_handler(context, value.slot());
}

std::expected<HandlerId, BuildError> require_handler_prop(BuildContext& context, int props, std::string_view kind,
                                                          std::string_view name) {
  auto handler = read_handler_prop(context, props, kind, name);
  if (!handler) return std::unexpected(std::move(handler.error()));
  if (!*handler) return std::unexpected(fmt::format("ui.{} needs {} = function(...) end", kind, name));
  return **handler;
}

std::expected<bool, BuildError> read_table_prop(lua_State* L, int props, std::string_view kind,
                                                std::string_view name) {
  // Uses push_prop and not PropSlot because the table has to outlive this call. The caller pops it
  // after true; after false or an error the stack is back at its old height.
  push_prop(L, props, name);
  if (lua_type(L, -1) == LUA_TTABLE) return true;
  bool absent = lua_isnil(L, -1);
  // The message must be built before the pop, as it describes the value still on top of the stack.
  std::string failure = absent ? std::string() : prefixed(kind, name, conversion_text("table", L, -1));
  lua_pop(L, 1);
  if (absent) return false;
  return std::unexpected(std::move(failure));
}

std::expected<float, BuildError> read_height_prop(lua_State* L, int props, std::string_view kind) {
  auto height = read_number_prop(L, props, kind, "height");
  if (!height) return std::unexpected(std::move(height.error()));
  if (!*height) {
    return std::unexpected(fmt::format("ui.{} needs height (in pixels, 40-720); its width is the reply column's", kind));
  }
  return clamp_float(**height, 40, 720);
}

std::expected<std::optional<Color>, BuildError> read_color_prop(lua_State* L, int props, std::string_view kind,
                                                                std::string_view name) {
  PropSlot value(L, props, name);
  if (value.type() == LUA_TNIL) return std::nullopt;
  auto color = read_color(L, value.slot());
  if (!color) return std::unexpected(fmt::format("ui.{} {}", kind, color.error()));
  return *color;
}

std::expected<Alignment, BuildError> read_align_prop(lua_State* L, int props, std::string_view kind) {
  auto name = read_text_prop(L, props, kind, "align");
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name) return Alignment::Start;
  return parse_alignment(**name);
}

std::expected<Justify, BuildError> read_justify_prop(lua_State* L, int props, std::string_view kind) {
  auto name = read_text_prop(L, props, kind, "justify");
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name) return Justify::Start;
  if (**name == "between" || **name == "space-between") return Justify::Between;
  auto align = parse_alignment(**name);
  if (!align) return std::unexpected(std::move(align.error()));
  // The number carries over unchanged, so Justify must give the names that parse_alignment knows
  // the same values as Alignment. Changing the order of one enum means changing the other.
  return static_cast<Justify>(*align);
}

std::uint8_t decimals_of(double value) {
  // 2.9 becomes 2 and 12 becomes 6, so the result fits the narrow type.
  return static_cast<std::uint8_t>(clamped_whole(value, 0, 6, 0));
}

std::expected<NumberFormat, BuildError> read_number_format(lua_State* L, int props, std::string_view kind) {
  NumberFormat format;
  auto prefix = read_text_prop(L, props, kind, "prefix");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto unit = read_text_prop(L, props, kind, "unit");
  if (!unit) return std::unexpected(std::move(unit.error()));
  auto decimals = read_number_prop(L, props, kind, "decimals");
  if (!decimals) return std::unexpected(std::move(decimals.error()));
  format.prefix = prefix->value_or("");
  format.unit = unit->value_or("");
  // When decimals is absent, the default that NumberFormat sets for itself stays.
  if (*decimals) format.decimals = decimals_of(**decimals);
  return format;
}

// A table holding "a", "b", nil, "d" gives 2. Each round pops what it pushed, so a negative index
// keeps pointing at the same table.
int list_length(lua_State* L, int index) {
  int n = 0;
  for (;;) {
    lua_rawgeti(L, index, n + 1);
    bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!present) return n;
    ++n;
  }
}

}  // namespace tessarin::visuals
