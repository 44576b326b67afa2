#include "doc/chat/doc_values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessarin::doc {

crdt::Value json_to_doc_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return crdt::Value(crdt::Null{});
    case json::Kind::Bool: return crdt::Value(value.as_bool());
    case json::Kind::UInt:
      if (value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return crdt::Value(static_cast<std::int64_t>(value.as_uint()));
      return crdt::Value(static_cast<double>(value.as_uint()));
    case json::Kind::Int: return crdt::Value(value.as_int());
    case json::Kind::Float: return crdt::Value(value.as_float());
    case json::Kind::String: return crdt::Value(value.as_string());
    case json::Kind::Array: {
      crdt::ValueList list;
      list.reserve(value.as_array().size());
      for (const auto& element : value.as_array()) list.push_back(json_to_doc_value(element));
      return crdt::Value(std::move(list));
    }
    case json::Kind::Object: {
      crdt::ValueMap map;
      for (const auto& member : value.as_object().entries) map.insert_or_assign(member.key, json_to_doc_value(member.value));
      return crdt::Value(std::move(map));
    }
  }
  return crdt::Value(crdt::Null{});
}

json::Value doc_value_to_json(const crdt::Value& value) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, crdt::Null>) return json::Value();
        else if constexpr (std::is_same_v<V, bool>) return json::Value(v);
        else if constexpr (std::is_same_v<V, std::int64_t>) return json::Value(static_cast<long long>(v));
        else if constexpr (std::is_same_v<V, double>) return std::isfinite(v) ? json::Value(v) : json::Value();
        else if constexpr (std::is_same_v<V, std::string>) return json::Value(v);
        else if constexpr (std::is_same_v<V, crdt::Bytes>) {
          json::Array bytes;
          bytes.reserve(v.size());
          for (auto b : v) bytes.emplace_back(static_cast<unsigned>(b));
          return json::Value(std::move(bytes));
        } else if constexpr (std::is_same_v<V, crdt::ValueList>) {
          json::Array array;
          array.reserve(v.size());
          for (const auto& element : v) array.push_back(doc_value_to_json(element));
          return json::Value(std::move(array));
        } else if constexpr (std::is_same_v<V, crdt::ValueMap>) {
          json::Object object;
          object.entries.reserve(v.size());
          for (const auto& [key, element] : v) object.entries.push_back(json::Member{key, doc_value_to_json(element)});
          return json::Value(std::move(object));
        } else {
          // A container reference: deep values never hold one.
          return json::Value();
        }
      },
      value.data);
}

}  // namespace tessarin::doc
