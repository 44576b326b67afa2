// The root containers of a chat document and the small helpers the
// chat-document operations share. Internal to this library; pure helpers,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crdt/document.hpp"

namespace tessarin::doc::roots {

inline crdt::ContainerId meta() { return crdt::Document::root("meta", crdt::ContainerType::map); }
inline crdt::ContainerId messages() { return crdt::Document::root("messages", crdt::ContainerType::list); }
inline crdt::ContainerId commands() { return crdt::Document::root("commands", crdt::ContainerType::list); }
inline crdt::ContainerId queue() { return crdt::Document::root("queue", crdt::ContainerType::movable_list); }

// The container a value refers to, when it refers to one of `type`.
inline std::optional<crdt::ContainerId> container_of(const Result<crdt::Value>& value, crdt::ContainerType type) {
  if (!value) return std::nullopt;
  const auto* id = value->get_if<crdt::ContainerId>();
  if (!id || id->type != type) return std::nullopt;
  return *id;
}

inline std::optional<std::string> string_of(const Result<crdt::Value>& value) {
  if (!value) return std::nullopt;
  if (const auto* s = value->get_if<std::string>()) return *s;
  return std::nullopt;
}

// Library results as chat-document results.
inline Result<void> check(Result<void> r) {
  if (!r) return fail(Error::crdt(r.error()));
  return {};
}
template <class T>
Result<T> check(Result<T> r) {
  if (!r) return fail(Error::crdt(r.error()));
  return r;
}

}  // namespace tessarin::doc::roots
