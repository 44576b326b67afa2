// A JSON value as the engine's records see it: null, a boolean, a number of
// one of three kinds (non-negative integer, negative integer, floating point),
// a string, an array, or an object that keeps its entries in text order.
//
// Numbers keep the kind their text gave them: a whole number without fraction
// or exponent is an integer when it fits (0..2^64-1 or -2^63..-1), everything
// else is a float; readers accept or refuse a number by that kind.
//
// An object holds each key once. When parsed text repeats a key, the object
// keeps the key's first position with the last value and remembers the repeat
// and the first value (see Object::repeats) so that a record read straight
// from text can read what the text gave first and then refuse the repeat.
//
// Values are plain data: copyable, movable, safe to read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin::json {

class Value;

struct Member;

// An array's elements, in order.
using Array = std::vector<Value>;

// An object: entries in the order the text (or the writer) gave them.
struct Object {
  // A key the parsed text gave again: `entry` is the index of the entry that
  // holds it, `before` the number of distinct entries seen when the repeat was
  // met (so it lies between entries before-1 and before in text order).
  struct Repeat {
    std::uint32_t entry;
    std::uint32_t before;
    friend bool operator==(const Repeat&, const Repeat&) = default;
  };

  std::vector<Member> entries;

  // Defined where Member and the repeat store are complete.
  Object() noexcept;
  Object(std::vector<Member> e) noexcept;
  Object(const Object& other);
  Object& operator=(const Object& other);
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();

  // The keys the parsed text repeated, in text order; empty for most objects.
  const std::vector<Repeat>& repeats() const;
  // The value the text gave first for the key of entry `entry`, when the text
  // repeated that key; nullptr otherwise.
  Value* first_value(std::size_t entry);
  // Records a repeat of entry `repeat.entry`'s key; `replaced` is the value
  // the repeat replaces, kept when it is the first one given.
  void add_repeat(Repeat repeat, Value&& replaced);

  // The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key` to `value`: replaces the value in place when the key exists,
  // appends an entry otherwise.
  void set(std::string key, Value value);

  std::size_t size() const noexcept;
  bool empty() const noexcept;

  // Equal when the entries are equal in order; repeats are parse history and
  // take no part.
  friend bool operator==(const Object& a, const Object& b);

private:
  // Held apart so that an object (and so every value) stays small.
  struct Repeats;
  std::unique_ptr<Repeats> repeats_;
};

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value {
public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Integers are held by kind: a non-negative one as UInt, a negative one as Int.
  Value(int i) noexcept : Value(static_cast<long long>(i)) {}
  Value(long i) noexcept : Value(static_cast<long long>(i)) {}
  Value(long long i) noexcept {
    if (i >= 0) v_.emplace<2>(static_cast<std::uint64_t>(i));
    else v_.emplace<3>(static_cast<std::int64_t>(i));
  }
  Value(unsigned u) noexcept : v_(std::in_place_index<2>, u) {}
  Value(unsigned long u) noexcept : v_(std::in_place_index<2>, u) {}
  Value(unsigned long long u) noexcept : v_(std::in_place_index<2>, static_cast<std::uint64_t>(u)) {}
  Value(double d) noexcept : v_(std::in_place_index<4>, d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_index<5>, s) {}
  Value(const char* s) : v_(std::in_place_index<5>, s) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors for a value known to be of that kind (checked by the caller).
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_uint() const { return std::get<2>(v_); }
  std::int64_t as_int() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Any number as a double (integers converted to the nearest double).
  double to_double() const;

  // Object member access: nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::size_t Object::size() const noexcept { return entries.size(); }
inline bool Object::empty() const noexcept { return entries.empty(); }

}  // namespace tessarin::json
