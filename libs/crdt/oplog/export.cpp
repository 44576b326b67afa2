// Blobs of the history: stored ops transcoded straight into a blob body
// with its own peer and container tables, changes in causal order.
#include "crdt/oplog.hpp"

#include <algorithm>
#include <tuple>

#include "crdt/oplog/stored_form.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

// The pointers lead into each log's vector of changes, so they hold only until a change is added
// to the history.
std::vector<std::pair<std::uint32_t, const ChangeRecord*>> Oplog::causal_records() const {
  std::vector<std::pair<std::uint32_t, const ChangeRecord*>> out;
  for (std::uint32_t p = 0; p < logs_.size(); ++p)
    for (const auto& rec : logs_[p].changes) out.emplace_back(p, &rec);
  // A change's Lamport time exceeds that of everything it depends on.
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    // Concurrent changes may share a Lamport time. The tie goes to the peer's id and not to its
    // index here, which depends on the order in which this history met its peers.
    return std::tuple(a.second->lamport, logs_[a.first].peer, a.second->counter) <
           std::tuple(b.second->lamport, logs_[b.first].peer, b.second->counter);
  });
  return out;
}

namespace {

// Transcodes stored ops into blob ops, numbering peers and containers in
// the blob's tables in the order the blob encoder would (a container's
// creator right after the container).
class Transcoder {
public:
  // Both number tables are indexed by the history's own numbers and sized once, so the history
  // must gain no peer or container while a transcoder is in use.
  explicit Transcoder(const Oplog& log)
      : log_(log), peer_numbers_(log.peer_count(), no_index), container_numbers_(log.container_count(), no_index) {}

  // Gives the blob's number for the history's peer `p`, taking the next free one at first use: if
  // peer 4 is written first and peer 1 second, they become 0 and 1.
  std::uint64_t peer(std::uint32_t p) {
    if (peer_numbers_[p] == no_index) {
      peer_numbers_[p] = static_cast<std::uint32_t>(peers_.size());
      peers_.push_back(p);
    }
    return peer_numbers_[p];
  }
  // The peer must be in the history, as the lookup's result is used unchecked.
  std::uint64_t peer_of(PeerId id) { return peer(*log_.find_peer(id)); }
  std::uint64_t container(std::uint32_t c) {
    if (container_numbers_[c] == no_index) {
      container_numbers_[c] = static_cast<std::uint32_t>(containers_.size());
      containers_.push_back(c);
      // tables() writes the peer table before the containers, so a creator's peer has to be
      // numbered by now; one first met there would be missing from the table.
      if (ContainerId id = log_.container_at(c); !id.root) peer_of(id.creator.peer);
    }
    return container_numbers_[c];
  }
  void origin(Writer& w, const std::optional<OpId>& o, OpId self) {
    write_origin(w, o, self, [&](PeerId p) { return peer_of(p); });
  }
  // To be called once every op has been transcoded, since only then are both lists complete.
  std::vector<std::uint8_t> tables() {
    Writer w;
    w.uvarint(peers_.size());
    for (std::uint32_t p : peers_) w.fixed64(log_.peer_at(p));
    w.uvarint(containers_.size());
    for (std::uint32_t c : containers_) {
      ContainerId id = log_.container_at(c);
      // The low seven bits hold the type and the top bit marks a root, so a root of type 1 is
      // written as 0x81. read_container_table takes the byte apart the same way.
      w.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(id.type) | (id.root ? 0x80 : 0)));
      if (id.root) {
        w.str(id.name);
      } else {
        w.uvarint(peer_of(id.creator.peer));
        w.uvarint(static_cast<std::uint32_t>(id.creator.counter));
      }
    }
    return w.take();
  }

  // Atoms [from, to) of `op` (relative to its first atom) as a blob op.
  void op(Writer& w, std::uint32_t p, const StoredOp& op, Counter from, Counter to) {
    const PeerLog& log = log_.log(p);
    OpId self{log.peer, op.counter + from};
    // An insert cut in the middle starts at an atom whose origin is the atom just before it. For
    // an op at counter 10 with `from` 3, `self` is 13 and the origin 12; the stored origin belongs
    // to atom 10 alone.
    std::optional<OpId> origin = from > 0 ? std::optional<OpId>(OpId{log.peer, self.counter - 1}) : op.origin;
    w.byte(op.kind);
    w.uvarint(container(op.container));
    switch (op.kind) {
      case kMapSet:
      case kMapDelete:
        w.str(log_.key_at(op.key));
        if (op.kind == kMapSet) copy_value(w, log, op.value);
        return;
      case kListInsert: {
        this->origin(w, origin, self);
        w.uvarint(static_cast<std::uint64_t>(to - from));
        // Values differ in length and have no index, so the start of the range is found by
        // stepping over the earlier ones. With `from` 2 and `to` 5, two are skipped and the bytes
        // of the next three are copied in one piece.
        Cursor v{log.ops.at(op.value)};
        for (Counter k = 0; k < from; ++k) skip_value(v);
        const std::uint8_t* start = v.p;
        for (Counter k = from; k < to; ++k) skip_value(v);
        w.raw(std::span(start, v.p));
        return;
      }
      case kTextInsert: {
        this->origin(w, origin, self);
        // The view may point into scratch_, so it is written out before another text is fetched.
        std::string_view text = log.text.view(op.text, op.bytes, scratch_);
        if (from > 0 || to < op.atoms) {
          // Atoms count characters while the view is cut by bytes. Atoms [1, 3) of "héllo" give b
          // = 1 and e = 4, as "é" takes two bytes, and leave "él".
          std::size_t b = utf8::byte_offset(text, static_cast<std::size_t>(from));
          std::size_t e = b + utf8::byte_offset(text.substr(b), static_cast<std::size_t>(to - from));
          text = text.substr(b, e - b);
        }
        w.str(text);
        return;
      }
      // A delete is a single atom, so it is never cut and its whole list of spans is written.
      case kDelete: {
        w.uvarint(op.n_spans);
        Cursor c{log.ops.at(op.spans)};
        for (std::uint32_t i = 0; i < op.n_spans; ++i) {
          // Only the peer needs a new number; the span's counter and length are the same in both
          // forms.
          w.uvarint(peer(static_cast<std::uint32_t>(c.uv())));
          w.uvarint(c.uv());
          w.uvarint(c.uv());
        }
        return;
      }
      case kMove:
        w.uvarint(peer_of(op.element.peer));
        w.uvarint(static_cast<std::uint32_t>(op.element.counter));
        this->origin(w, origin, self);
        return;
      default:
        w.uvarint(peer_of(op.element.peer));
        w.uvarint(static_cast<std::uint32_t>(op.element.counter));
        copy_value(w, log, op.value);
        return;
    }
  }

private:
  // `at` is an offset into the log's ops. A value has the same bytes in stored and blob form, so
  // it is stepped over to find its end and copied undecoded.
  static void copy_value(Writer& w, const PeerLog& log, std::uint32_t at) {
    const std::uint8_t* start = log.ops.at(at);
    Cursor v{start};
    skip_value(v);
    w.raw(std::span(start, v.p));
  }

  const Oplog& log_;
  std::string scratch_;  // text that crosses a frozen block
  std::vector<std::uint32_t> peers_, peer_numbers_;
  std::vector<std::uint32_t> containers_, container_numbers_;
};

}  // namespace

// Each piece is a range of atoms [from, to) within one change, with the Lamport time of its first
// atom. Without `sort` the pieces must already be in causal order.
std::vector<std::uint8_t> Oplog::export_pieces(BlobKind kind, std::vector<Piece>& pieces, bool sort) const {
  if (sort)
    std::sort(pieces.begin(), pieces.end(), [&](const Piece& a, const Piece& b) {
      return std::tuple(a.lamport, logs_[a.peer].peer, a.from) < std::tuple(b.lamport, logs_[b.peer].peer, b.from);
    });
  Transcoder transcoder(*this);
  Writer w;
  // The tables go before the changes but are known only after them: the
  // changes are written after room for the largest tables this history can
  // need, whose unwritten part is never touched.
  std::size_t room = 0;
  if (kind == BlobKind::snapshot) {
    // The bound follows what tables() writes: two counts, eight bytes a peer, and for each
    // container its head byte with either a name and its length or a creator. Two peers and one
    // root with a four-byte name need at most 20 + 16 + 15 = 51 bytes.
    room = 20 + logs_.size() * 8;
    for (const ContainerRecord& r : containers_) room += r.root ? 11 + root_names_[r.ref].size() : 21;
  }
  // A snapshot is about as large as the history: one buffer, never regrown.
  std::size_t estimate = room + 16 + pieces.size() * 16 + containers_.size() * 12 + logs_.size() * 9;
  if (kind == BlobKind::snapshot)
    for (const PeerLog& log : logs_) estimate += log.ops.size() + log.text.size();
  w.bytes().reserve(estimate);
  w.bytes().resize(room);
  w.uvarint(pieces.size());
  for (const Piece& piece : pieces) {
    const PeerLog& log = logs_[piece.peer];
    const ChangeRecord& rec = *piece.rec;
    w.uvarint(transcoder.peer(piece.peer));
    w.uvarint(static_cast<std::uint32_t>(piece.from));
    // The reader adds the counter back: a piece from counter 5 at Lamport time 9 stores 4.
    w.svarint(static_cast<std::int64_t>(piece.lamport) - piece.from);
    // The deps belong to the first atom; a later start depends on the atom
    // before it, which is implied.
    if (piece.from == rec.counter) {
      w.uvarint(rec.n_deps);
      for (std::uint32_t i = 0; i < rec.n_deps; ++i) {
        const OpId& d = log.deps[rec.deps + i];
        w.uvarint(transcoder.peer_of(d.peer));
        w.uvarint(static_cast<std::uint32_t>(d.counter));
      }
    } else {
      w.uvarint(0);
    }
    StoredOp first = first_op_from(piece.peer, rec, piece.from);
    std::uint64_t n_ops = 0;
    // The count comes before the ops in the body, so a cut change is walked once to count them and
    // again to write them. A whole change already has its count.
    if (piece.from == rec.counter && piece.to == rec.end()) {
      n_ops = rec.n_ops;
    } else {
      for (StoredOp op = first;;) {
        ++n_ops;
        if (op.counter + op.atoms >= piece.to) break;
        // A stored op does not carry its counter: the next one starts at the byte where this one
        // ends, and at the counter after this one's last atom.
        op = read_op(piece.peer, op.end, op.counter + op.atoms);
      }
    }
    w.uvarint(n_ops);
    for (StoredOp op = first;;) {
      // The first and last ops may stick out of the piece. For an op of five atoms at counter 10
      // and a piece [12, 14), a = 2 and b = 4.
      Counter a = std::max(piece.from, op.counter) - op.counter;
      Counter b = std::min(piece.to, op.counter + op.atoms) - op.counter;
      transcoder.op(w, piece.peer, op, a, b);
      if (op.counter + op.atoms >= piece.to) break;
      op = read_op(piece.peer, op.end, op.counter + op.atoms);
    }
  }
  // Kept until after the loop, because writing the ops is what numbers the peers and containers.
  std::vector<std::uint8_t> tables = transcoder.tables();
  return finish_blob(kind, tables, w.take_buffer(), room);
}

std::vector<std::uint8_t> Oplog::export_blob(BlobKind kind, const VersionVector& since) const {
  std::vector<Piece> pieces;
  for (std::uint32_t p = 0; p < logs_.size(); ++p) {
    const PeerLog& log = logs_[p];
    Counter from = since.get(log.peer);
    for (const auto& rec : log.changes) {
      if (rec.end() <= from) continue;
      // A change known in part is sent from its first unknown atom, with the Lamport time moved as
      // far: counter 10 at time 30, cut at 14, starts at time 34.
      Counter start = std::max(from, rec.counter);
      pieces.push_back(Piece{p, &rec, start, rec.end(), rec.lamport + static_cast<Lamport>(start - rec.counter)});
    }
  }
  return export_pieces(kind, pieces, true);
}

// An unknown peer or an empty range still gives a blob, one with no changes.
std::vector<std::uint8_t> Oplog::export_range(PeerId peer, Counter from, Counter to) const {
  std::vector<Piece> pieces;
  if (auto p = find_peer(peer); p && from < to) {
    for (const auto& rec : logs_[*p].changes) {
      // Both ranges are half-open, so a change that ends at `from` or starts at `to` shares no
      // atom with the request.
      if (rec.end() <= from || rec.counter >= to) continue;
      Counter start = std::max(from, rec.counter);
      pieces.push_back(Piece{*p, &rec, start, std::min(to, rec.end()),
                             rec.lamport + static_cast<Lamport>(start - rec.counter)});
    }
  }
  // One peer's changes are already in counter order, so no sort is needed.
  return export_pieces(BlobKind::update, pieces, false);
}

}  // namespace tessarin::crdt
