/*
 * Walks a Value recursively to examine its nesting, estimate its memory and print it. Lists and
 * maps are handled by recursing into their elements, and the other alternatives are leaves. The
 * recursion goes as deep as the value does, except in nests_deeper_than, which stops at its limit.
 * Printing passes a single output string down, so nested parts append to the same buffer.
 */
#include "crdt/value.hpp"

#include <fmt/format.h>

namespace tessarin::crdt {

bool Value::holds_container() const noexcept {
  if (is<ContainerId>()) return true;
  if (auto* list = get_if<ValueList>()) {
    for (const auto& v : *list)
      if (v.holds_container()) return true;
  }
  if (auto* map = get_if<ValueMap>()) {
    for (const auto& [k, v] : *map)
      if (v.holds_container()) return true;
  }
  return false;
}

// Each list or map spends one level of the limit, even when it is empty. For [[1]] with limit 1,
// the inner list meets 0 and the answer is true; with limit 2, the 0 reaches only the integer and
// the answer is false.
bool Value::nests_deeper_than(std::size_t limit) const noexcept {
  if (auto* list = get_if<ValueList>()) {
    // Must precede the subtraction below: limit - 1 would wrap round to a huge number at 0.
    if (limit == 0) return true;
    for (const auto& v : *list)
      if (v.nests_deeper_than(limit - 1)) return true;
  }
  if (auto* map = get_if<ValueMap>()) {
    if (limit == 0) return true;
    for (const auto& [k, v] : *map)
      if (v.nests_deeper_than(limit - 1)) return true;
  }
  return false;
}

namespace {

// Escapes only quotes and backslashes; control characters are written as they are, so the output
// need not parse as JSON.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_debug(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          // The suffix tells a double from an integer in the text: 2.5 prints as 2.5d.
          out += fmt::format("{}d", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += "b\"";
          for (auto b : x) out += fmt::format("{:02x}", b);
          out += "\"";
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            append_debug(out, x[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          out.push_back('{');
          bool first = true;
          for (const auto& [k, item] : x) {
            if (!first) out.push_back(',');
            first = false;
            append_quoted(out, k);
            out.push_back(':');
            append_debug(out, item);
          }
          out.push_back('}');
        } else {
          // ContainerId is the one alternative left. A type added to the variant without a branch
          // of its own would land here and need a to_string().
          out.push_back('<');
          out += x.to_string();
          out.push_back('>');
        }
      },
      v.data);
}

}  // namespace

std::size_t value_memory(const Value& v) noexcept {
  std::size_t n = sizeof(Value);
  // A string of capacity 15 or less adds nothing, as its text is taken to lie inside the object
  // that sizeof(Value) already covers.
  if (auto* s = v.get_if<std::string>()) n += s->capacity() > 15 ? s->capacity() : 0;
  if (auto* b = v.get_if<Bytes>()) n += b->capacity();
  // Each element brings its own sizeof(Value), so a list of two integers counts as three Values.
  if (auto* l = v.get_if<ValueList>())
    for (const auto& x : *l) n += value_memory(x);
  if (auto* m = v.get_if<ValueMap>())
    for (const auto& [k, x] : *m) n += 48 + sizeof(std::string) + k.size() + value_memory(x);
  return n;
}

std::string Value::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

}  // namespace tessarin::crdt
