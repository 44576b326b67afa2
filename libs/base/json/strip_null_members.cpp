#include "base/json/strip_null_members.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessarin::json {

namespace {

// The object without its null members. The keys the text gave twice are
// carried over with their entries renumbered, so that a reader still
// refuses them; an entry that carries a repeat stays even when null.
void strip_object(Object& object) {
  const auto& repeats = object.repeats();
  auto repeated = [&](std::size_t entry) {
    return std::any_of(repeats.begin(), repeats.end(), [&](const Object::Repeat& r) { return r.entry == entry; });
  };
  if (repeats.empty()) {
    std::erase_if(object.entries, [](const Member& m) { return m.value.is_null(); });
    return;
  }
  std::vector<std::uint32_t> new_index(object.entries.size(), 0);
  std::vector<bool> kept(object.entries.size(), false);
  Object stripped;
  for (std::size_t i = 0; i < object.entries.size(); ++i) {
    if (object.entries[i].value.is_null() && !repeated(i)) continue;
    kept[i] = true;
    new_index[i] = static_cast<std::uint32_t>(stripped.entries.size());
    stripped.entries.push_back(std::move(object.entries[i]));
  }
  for (const auto& r : repeats) {
    std::uint32_t before = 0;
    for (std::size_t i = 0; i < r.before && i < kept.size(); ++i) before += kept[i] ? 1 : 0;
    Value* first = object.first_value(r.entry);
    stripped.add_repeat({new_index[r.entry], before}, first ? Value(*first) : Value());
  }
  object = std::move(stripped);
}

}  // namespace

void strip_null_members(Value& value) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) strip_null_members(element);
  } else if (value.is_object()) {
    strip_object(value.as_object());
    for (auto& m : value.as_object().entries) strip_null_members(m.value);
  }
}

}  // namespace tessarin::json
