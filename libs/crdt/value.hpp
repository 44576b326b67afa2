// The values a document holds: null, bool, 64-bit integer, double, string,
// bytes, plain lists and maps (stored and replaced whole), and references to
// child containers. Plain values, safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/types.hpp"

namespace tessarin::crdt {

struct Value;
using ValueList = std::vector<Value>;
// Sorted by key, so a deep value prints and hashes the same on every peer.
using ValueMap = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<std::uint8_t>;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

struct Value {
  std::variant<Null, bool, std::int64_t, double, std::string, Bytes, ValueList, ValueMap, ContainerId> data;

  Value() = default;
  Value(Null) {}
  Value(bool b) : data(b) {}
  Value(std::int64_t i) : data(i) {}
  Value(int i) : data(static_cast<std::int64_t>(i)) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Bytes b) : data(std::move(b)) {}
  Value(ValueList l) : data(std::move(l)) {}
  Value(ValueMap m) : data(std::move(m)) {}
  Value(ContainerId c) : data(std::move(c)) {}

  bool is_null() const noexcept { return std::holds_alternative<Null>(data); }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  // True when the value or anything nested in it refers to a container.
  bool holds_container() const noexcept;
  // True when plain lists and maps nest more than `limit` deep in the value
  // ([[1]] is 2 deep, as JSON counts); looks no deeper than that.
  bool nests_deeper_than(std::size_t limit) const noexcept;

  // A compact, deterministic text form for logs and test failures:
  // {"a":[1,2.5,"x",b"0aff",null,true]} with containers as <text@1:2>.
  std::string debug_string() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Approximate heap and inline bytes a value occupies.
std::size_t value_memory(const Value& value) noexcept;

}  // namespace tessarin::crdt
