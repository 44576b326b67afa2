/*
 * Encodes values and changes as body bytes and collects the peers and containers they name, so
 * that each mention becomes an index into a table. Changes are written first, while the tables
 * fill; tables() runs after the last of them, though its bytes stand first in the body. Entries
 * are only appended, so an index once handed out stays right. The field order must match what
 * BodyReader reads.
 */
#include "crdt/codec/body_writer.hpp"

#include <cstring>

namespace tessarin::crdt::codec {

// Returns the peer's index, adding the peer when new. The first call that finds 16 entries copies
// them into the hash map, and from then on list and map grow together.
std::uint64_t BodyWriter::peer(PeerId p) {
    if (peers_.size() < small_size) {
      for (std::size_t i = 0; i < peers_.size(); ++i)
        if (peers_[i] == p) return i;
    } else {
      if (peer_index_.empty())
        for (std::size_t i = 0; i < peers_.size(); ++i) peer_index_.emplace(peers_[i], i);
      if (auto it = peer_index_.find(p); it != peer_index_.end()) return it->second;
      // Done before the push_back, so the current size is the index the peer is about to get: the
      // seventeenth peer gets 16.
      peer_index_.emplace(p, peers_.size());
    }
    peers_.push_back(p);
    return peers_.size() - 1;
  }
  std::uint64_t BodyWriter::container(const ContainerId& c) {
    if (containers_.size() < small_size) {
      for (std::size_t i = 0; i < containers_.size(); ++i)
        if (containers_[i] == c) return i;
    } else {
      if (container_index_.empty())
        for (std::size_t i = 0; i < containers_.size(); ++i) container_index_.emplace(containers_[i], i);
      if (auto it = container_index_.find(c); it != container_index_.end()) return it->second;
      container_index_.emplace(c, containers_.size());
    }
    containers_.push_back(c);
    // Adds the creator's peer now, because tables() writes the peer count and list before the
    // containers; a peer first met there would get an index the reader has no entry for.
    if (!c.root) peer(c.creator.peer);
    return containers_.size() - 1;
  }

  // Writes a tag, then the content, recursing into lists and maps. Depth is not checked here,
  // while BodyReader refuses values nested beyond json::max_depth, so callers must stay within it.
  void write_value(Writer& w, const Value& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            w.byte(kNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.byte(x ? kTrue : kFalse);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.byte(kInt);
            w.svarint(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.byte(kDouble);
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            w.fixed64(bits);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.byte(kString);
            w.str(x);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            w.byte(kBytes);
            w.uvarint(x.size());
            w.raw(x);
          } else if constexpr (std::is_same_v<T, ValueList>) {
            w.byte(kList);
            w.uvarint(x.size());
            for (const auto& item : x) write_value(w, item);
          } else if constexpr (std::is_same_v<T, ValueMap>) {
            w.byte(kMap);
            w.uvarint(x.size());
            for (const auto& [k, item] : x) {
              w.str(k);
              write_value(w, item);
            }
          } else {
            // A child container: its id is the atom that holds it.
            w.byte(kChild);
            // Belongs only directly in an op: BodyReader refuses this tag inside a list or map.
            w.byte(static_cast<std::uint8_t>(x.type));
          }
        },
        v.data);
  }

  // May add a peer to the table, when the origin is written out in full and names a new one.
  void BodyWriter::origin(Writer& w, const std::optional<OpId>& o, OpId self) {
    write_origin(w, o, self, [&](PeerId p) { return peer(p); });
  }

  void BodyWriter::change(Writer& w, const Change& c) {
    w.uvarint(peer(c.peer));
    w.uvarint(static_cast<std::uint32_t>(c.counter));
    // Signed, since the lamport may be below the counter; lamport 108 at counter 100 is written as
    // 8.
    w.svarint(static_cast<std::int64_t>(c.lamport) - c.counter);
    w.uvarint(c.deps.size());
    for (const auto& d : c.deps) {
      w.uvarint(peer(d.peer));
      w.uvarint(static_cast<std::uint32_t>(d.counter));
    }
    w.uvarint(c.ops.size());
    for (const auto& op : c.ops) {
      // The op's counter is not written: the reader finds it by adding up the atoms of the ops
      // before. Ops must therefore follow each other without gaps from the change's counter, or a
      // previous-atom origin would come back as another atom.
      OpId self{c.peer, op.counter};
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, MapSetOp>) {
              w.byte(x.value ? kMapSet : kMapDelete);
              w.uvarint(container(op.container));
              w.str(x.key);
              if (x.value) write_value(w, *x.value);
            } else if constexpr (std::is_same_v<T, ListInsertOp>) {
              w.byte(kListInsert);
              w.uvarint(container(op.container));
              origin(w, x.origin, self);
              w.uvarint(x.values.size());
              for (const auto& v : x.values) write_value(w, v);
            } else if constexpr (std::is_same_v<T, TextInsertOp>) {
              w.byte(kTextInsert);
              w.uvarint(container(op.container));
              origin(w, x.origin, self);
              // The number of code points is not written; the reader counts them again and refuses
              // an empty text.
              w.str(x.text);
            } else if constexpr (std::is_same_v<T, DeleteOp>) {
              w.byte(kDelete);
              w.uvarint(container(op.container));
              w.uvarint(x.spans.size());
              for (const auto& s : x.spans) {
                w.uvarint(peer(s.peer));
                w.uvarint(static_cast<std::uint32_t>(s.counter));
                w.uvarint(static_cast<std::uint32_t>(s.len));
              }
            } else if constexpr (std::is_same_v<T, MoveOp>) {
              w.byte(kMove);
              w.uvarint(container(op.container));
              w.uvarint(peer(x.element.peer));
              w.uvarint(static_cast<std::uint32_t>(x.element.counter));
              origin(w, x.origin, self);
            } else {
              w.byte(kSet);
              w.uvarint(container(op.container));
              w.uvarint(peer(x.element.peer));
              w.uvarint(static_cast<std::uint32_t>(x.element.counter));
              write_value(w, x.value);
            }
          },
          op.content);
    }
  }

  void BodyWriter::tables(Writer& w) {
    w.uvarint(peers_.size());
    for (PeerId p : peers_) w.fixed64(p);
    w.uvarint(containers_.size());
    for (const ContainerId& cid : containers_) {
      const ContainerId* c = &cid;
      w.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c->type) | (c->root ? 0x80 : 0)));
      if (c->root) {
        w.str(c->name);
      } else {
        // Only a lookup, as container() has already added this peer.
        w.uvarint(peer(c->creator.peer));
        w.uvarint(static_cast<std::uint32_t>(c->creator.counter));
      }
    }
  }


}  // namespace tessarin::crdt::codec
