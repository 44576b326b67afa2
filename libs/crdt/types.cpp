/*
 * Names, orders and hashes container ids, treating root containers by name and the others by the
 * operation that created them.
 */
#include "crdt/types.hpp"

#include <fmt/format.h>

namespace tessarin::crdt {

std::string_view container_type_name(ContainerType type) noexcept {
  switch (type) {
    case ContainerType::map:
      return "map";
    case ContainerType::list:
      return "list";
    case ContainerType::text:
      return "text";
    case ContainerType::movable_list:
      return "movable_list";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string ContainerId::to_string() const {
  // Gives "text:notes" for a root and "list@7:42" for one created by peer 7 at counter 42.
  if (root) return fmt::format("{}:{}", container_type_name(type), name);
  return fmt::format("{}@{}:{}", container_type_name(type), creator.peer, creator.counter);
}

std::strong_ordering operator<=>(const ContainerId& a, const ContainerId& b) {
  // Roots sort first. The type decides last, so containers of different types may share a name.
  if (a.root != b.root) return a.root ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = a.root ? a.name <=> b.name : a.creator <=> b.creator; c != 0) return c;
  return a.type <=> b.type;
}

std::size_t ContainerIdHash::operator()(const ContainerId& id) const noexcept {
  // Hashes only the fields that the ordering compares for that kind of id.
  std::size_t h = id.root ? std::hash<std::string>{}(id.name)
                          : std::hash<std::uint64_t>{}(id.creator.peer * 0x9E3779B97F4A7C15ULL +
                                                       static_cast<std::uint32_t>(id.creator.counter));
  return h ^ (static_cast<std::size_t>(id.type) << 1);
}

}  // namespace tessarin::crdt
