// The handles services hand each other, keyed by their type: a service's
// open step provides `std::shared_ptr<DocHost>`, and every service that
// takes a DocHost as a constructor input needs it. One handle per type in
// the engine; a value that several services share and that has no type of
// its own gets a small record naming it.
//
// Handles is filled by the assembly's open (one thread) and read-only once
// the engine is open. It lets go of its handles in the reverse of the order
// they were provided, as the services stop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace tessarin::engine::graph {

// A handle's key as declarations list it; the name is for messages.
struct Handle {
  std::type_index type;
  std::string name;
  friend bool operator==(const Handle& a, const Handle& b) { return a.type == b.type; }
};

// The type's name without the project's namespaces ("dochost::DocHost").
std::string handle_name(const std::type_info& type);

template <class T>
Handle handle() {
  return Handle{std::type_index(typeid(T)), handle_name(typeid(T))};
}

class Handles {
public:
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) entries_.at(*it).reset();
  }

  // A null value still counts as provided: a service may have nothing to
  // hand on in this engine. `T` and `const T` are one handle.
  template <class T>
  void put(std::shared_ptr<T> value) {
    std::shared_ptr<void> erased = std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
    auto [it, fresh] = entries_.insert_or_assign(std::type_index(typeid(T)), std::move(erased));
    if (fresh) order_.push_back(it->first);
  }

  // Null when absent.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  bool has(const Handle& key) const { return entries_.contains(key.type); }

private:
  std::map<std::type_index, std::shared_ptr<void>> entries_;
  std::vector<std::type_index> order_;  // first provided first
};

}  // namespace tessarin::engine::graph
