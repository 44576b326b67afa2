#include "crdt/state/container_states.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace tessarin::crdt {

namespace {
// Deeper nesting than any real document; only a hostile history reaches it,
// and it must not exhaust the stack.
constexpr int kMaxDeepValueDepth = 200;
}  // namespace

const MapState* ContainerStates::map(const ContainerId& id) const {
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : std::get_if<MapState>(&it->second);
}

const SeqState* ContainerStates::seq(const ContainerId& id) const {
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : std::get_if<SeqState>(&it->second);
}

MapState& ContainerStates::map_mut(const ContainerId& id) {
  auto it = states_.find(id);
  if (it == states_.end()) it = states_.emplace(id, MapState{}).first;
  return std::get<MapState>(it->second);
}

SeqState& ContainerStates::seq_mut(const ContainerId& id) {
  auto it = states_.find(id);
  if (it == states_.end()) it = states_.emplace(id, SeqState(id.type)).first;
  return std::get<SeqState>(it->second);
}

void ContainerStates::ensure_child(const Value& value) {
  if (auto* child = value.get_if<ContainerId>()) {
    if (child->type == ContainerType::map)
      map_mut(*child);
    else
      seq_mut(*child);
  }
}

void ContainerStates::apply(const Op& op, PeerId peer, Lamport lamport) {
  OpId id{peer, op.counter};
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MapSetOp>) {
          if (x.value) ensure_child(*x.value);
          map_mut(op.container).apply(x.key, lamport, peer, x.value);
        } else if constexpr (std::is_same_v<T, ListInsertOp>) {
          for (const auto& v : x.values) ensure_child(v);
          seq_mut(op.container).insert_values(id, lamport, x.origin, x.values);
        } else if constexpr (std::is_same_v<T, TextInsertOp>) {
          seq_mut(op.container).insert_text(id, lamport, x.origin, x.text, x.chars);
        } else if constexpr (std::is_same_v<T, DeleteOp>) {
          auto& seq = seq_mut(op.container);
          for (const auto& span : x.spans) seq.remove(span);
        } else if constexpr (std::is_same_v<T, MoveOp>) {
          seq_mut(op.container).move(id, lamport, x.element, x.origin);
        } else {
          seq_mut(op.container).set(id, lamport, x.element, x.value);
        }
      },
      op.content);
}

Value ContainerStates::deep(const ContainerId& id, int depth) const {
  if (depth > kMaxDeepValueDepth) {
    LOG_WARN("crdt", "container nesting too deep; shown as null", {"container", id.to_string()});
    return Value();
  }
  auto resolve = [&](const Value& v) -> Value {
    if (auto* child = v.get_if<ContainerId>()) return deep(*child, depth + 1);
    return v;
  };
  if (id.type == ContainerType::map) {
    ValueMap out;
    if (const MapState* m = map(id)) {
      for (const auto& [key, entry] : m->entries())
        if (entry.value) out.emplace_hint(out.end(), key, resolve(*entry.value));
    }
    return Value(std::move(out));
  }
  const SeqState* s = seq(id);
  if (id.type == ContainerType::text) return Value(s ? s->text() : std::string());
  ValueList out;
  if (s) {
    for (auto& v : s->values()) out.push_back(resolve(v));
  }
  return Value(std::move(out));
}

Value ContainerStates::deep_value(const ContainerId& id) const { return deep(id, 0); }

ValueMap ContainerStates::deep_roots() const {
  std::vector<const ContainerId*> roots;
  for (const auto& [id, state] : states_)
    if (id.root) roots.push_back(&id);
  std::sort(roots.begin(), roots.end(), [](const ContainerId* a, const ContainerId* b) { return *a < *b; });
  ValueMap out;
  for (const ContainerId* id : roots) out.insert_or_assign(id->name, deep(*id, 0));
  return out;
}

std::size_t ContainerStates::memory_estimate() const {
  std::size_t n = sizeof(*this) + states_.bucket_count() * sizeof(void*);
  for (const auto& [id, state] : states_) {
    n += sizeof(std::pair<const ContainerId, std::variant<MapState, SeqState>>) + 2 * sizeof(void*);
    n += std::visit([](const auto& s) { return s.memory_estimate(); }, state);
  }
  return n;
}

}  // namespace tessarin::crdt
