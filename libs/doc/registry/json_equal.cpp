/*
 * Compares two JSON values recursively, descending into arrays and objects and leaving other kinds
 * to the value's own equality.
 */
#include "doc/registry/json_equal.hpp"

namespace tessarin::registry {

bool json_equal(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // Equal sizes make one direction enough: with distinct keys, finding each member of x in y
      // leaves y no extra key.
      if (x.size() != y.size()) return false;
      for (const auto& member : x.entries) {
        const json::Value* other = y.find(member.key);
        if (!other || !json_equal(member.value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace tessarin::registry
