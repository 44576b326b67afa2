#include "base/json/strip_null_members.hpp"

namespace tessarin::json {

void strip_null_members(Value& value) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) strip_null_members(element);
  } else if (value.is_object()) {
    auto& entries = value.as_object().entries;
    std::erase_if(entries, [](const Member& m) { return m.value.is_null(); });
    for (auto& m : entries) strip_null_members(m.value);
  }
}

}  // namespace tessarin::json
