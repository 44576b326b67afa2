// The handles services hand each other: a service's open step provides its
// handle under a typed key, and the services that need it take it from
// there as a constructor input. A key is declared once, beside the service
// it names (`inline constexpr graph::Key<DocHost> doc_host_key{"chat documents"}`),
// and its name is unique in the engine.
//
// Handles is filled by the assembly's open (one thread) and read-only once
// the engine is open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace tessarin::engine::graph {

// A handle's key without its type: what declarations list.
struct Handle {
  std::string_view name;
  friend bool operator==(const Handle&, const Handle&) = default;
};

template <class T>
struct Key : Handle {
  using type = T;
  constexpr explicit Key(std::string_view key_name) : Handle{key_name} {}
};

class Handles {
public:
  // A null value still counts as provided: a service may have nothing to
  // hand on in this engine.
  template <class T>
  void put(const Key<T>& key, std::shared_ptr<T> value) {
    entries_.insert_or_assign(std::string(key.name), Entry{std::type_index(typeid(T)), std::move(value)});
  }

  // Null when absent or held under another type.
  template <class T>
  std::shared_ptr<T> get(const Key<T>& key) const {
    auto it = entries_.find(key.name);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  bool has(std::string_view name) const { return entries_.contains(name); }

private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tessarin::engine::graph
