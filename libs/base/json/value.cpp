/*
 * Holds the parts of objects and values that need complete types, chiefly key lookup and the
 * record of repeated keys. Lookup scans the entries in order, so its cost grows with the object.
 * Repeat data is allocated on the first repeat and refers to entries by index, so removing or
 * reordering entries makes it stale.
 */
#include "base/json/value.hpp"

namespace tessarin::json {

const Value* Object::find(std::string_view key) const {
  for (const auto& m : entries)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : entries)
    if (m.key == key) return &m.value;
  return nullptr;
}

void Object::set(std::string key, Value value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
}

struct Object::Repeats {
  std::vector<Repeat> list;
  std::vector<std::pair<std::uint32_t, Value>> firsts;  // by entry index
};

Object::Object(const Object& other)
    : entries(other.entries), repeats_(other.repeats_ ? std::make_unique<Repeats>(*other.repeats_) : nullptr) {}

Object& Object::operator=(const Object& other) {
  // The copy is completed before the move, so a failed allocation leaves this object as it was.
  if (this != &other) *this = Object(other);
  return *this;
}

Object::Object() noexcept = default;
Object::Object(std::vector<Member> e) noexcept : entries(std::move(e)) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

const std::vector<Object::Repeat>& Object::repeats() const {
  // Gives objects without repeats something lasting to return a reference to.
  static const std::vector<Repeat> none;
  return repeats_ ? repeats_->list : none;
}

Value* Object::first_value(std::size_t entry) {
  if (!repeats_) return nullptr;
  for (auto& [index, value] : repeats_->firsts)
    if (index == entry) return &value;
  return nullptr;
}

void Object::add_repeat(Repeat repeat, Value&& replaced) {
  if (!repeats_) repeats_ = std::make_unique<Repeats>();
  // For a key given as 1, 2, 3, the calls bring 1 and then 2: only 1 is kept here, while the list
  // gains two repeats.
  if (!first_value(repeat.entry)) repeats_->firsts.emplace_back(repeat.entry, std::move(replaced));
  repeats_->list.push_back(repeat);
}

bool operator==(const Object& a, const Object& b) { return a.entries == b.entries; }

double Value::to_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return 0.0;
  }
}

}  // namespace tessarin::json
