/*
 * Turns lists of changes into snapshot and update blobs and back. The general form is built as a
 * body, compressed if that pays, and given a header last; a lone text append can skip the body
 * altogether. Decoding runs the other way: read_header picks the form, body_of checks and
 * inflates, and BodyReader or decode_text_append makes the changes. Bad input comes back as a
 * failed Result, and no state is kept between calls.
 */
#include "crdt/codec/blob.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "crdt/codec/body_reader.hpp"
#include "crdt/codec/body_writer.hpp"
#include "crdt/codec/varint.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt::codec {

// A map key is removed by its own kind, kMapDelete, so kDelete fits every type but map. An unknown
// kind fits nothing.
bool op_fits(std::uint8_t kind, ContainerType type) {
  switch (kind) {
    case kMapSet:
    case kMapDelete:
      return type == ContainerType::map;
    case kListInsert:
      return type == ContainerType::list || type == ContainerType::movable_list;
    case kTextInsert:
      return type == ContainerType::text;
    case kDelete:
      return type != ContainerType::map;
    case kMove:
    case kSet:
      return type == ContainerType::movable_list;
    default:
      return false;
  }
}

std::uint32_t checksum(std::span<const std::uint8_t> bytes, std::uint32_t so_far) {
  uLong crc = so_far;
  // zlib takes lengths as uInt; feed large bodies in pieces.
  while (!bytes.empty()) {
    auto n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// `header`, then `raw` or its LZ4 block when that is smaller (bodies under
// 128 bytes never are). Returns whether it compressed.
bool append_payload(Writer& out, std::span<const std::uint8_t> raw) {
  if (raw.size() >= 128 && raw.size() <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    std::size_t header = out.bytes().size();
    // The raw size goes ahead of the block because an LZ4 block does not record it; inflate reads
    // it back to size its buffer.
    out.uvarint(raw.size());
    std::size_t at = out.bytes().size();
    // The bound is LZ4's worst case, so the buffer is grown to that first and cut to the real
    // length afterwards.
    int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    out.bytes().resize(at + static_cast<std::size_t>(bound));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                 reinterpret_cast<char*>(out.bytes().data() + at), static_cast<int>(raw.size()), bound);
    // The size prefix counts against the gain: with 200 raw bytes and a 2-byte prefix, the block
    // must be 197 bytes or less to be kept.
    if (n > 0 && at - header + static_cast<std::size_t>(n) < raw.size()) {
      out.bytes().resize(at + static_cast<std::size_t>(n));
      return true;
    }
    // Takes back both the prefix and the block, so that the raw bytes start where the payload
    // should.
    out.bytes().resize(header);
  }
  out.raw(raw);
  return false;
}

// With version2 being 2, form 0x1 gives 0x21 and form 0x3 gives 0x23.
std::uint8_t short_header(std::uint8_t form) { return static_cast<std::uint8_t>(version2 << 4 | form); }

std::vector<std::uint8_t> wrap_update(std::span<const std::uint8_t> raw) {
  Writer out;
  out.bytes().reserve(short_header_bytes + 8 + raw.size());
  out.byte(magic0);
  out.byte(short_header(form_update));
  // Whether the payload was compressed is known only once it is written, so the flag is added to
  // the header afterwards: 0x21 becomes 0x29.
  if (append_payload(out, raw)) out.bytes()[1] |= form_compressed_flag;
  return out.take();
}

std::vector<std::uint8_t> wrap_snapshot(std::span<const std::uint8_t> raw) {
  Writer out;
  out.bytes().reserve(header_bytes + 8 + raw.size());
  out.byte(magic0);
  out.byte(magic1);
  out.byte(format_version);
  out.byte(static_cast<std::uint8_t>(BlobKind::snapshot));
  // Holds the place of the CRC, which can be computed only when the payload is final.
  out.fixed32(0);
  if (append_payload(out, raw)) out.bytes()[3] |= compressed_flag;
  auto& bytes = out.bytes();
  // The sum covers the payload as stored, after compression, so a reader can check it before
  // inflating. The header is not part of it.
  std::uint32_t crc = checksum(std::span(bytes).subspan(header_bytes));
  // Low byte first, as read_header puts it together: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out.take();
}

}  // namespace

// `room` counts the unused bytes at the front of `changes`, kept free for tables whose size is not
// known until the changes are written. It must not exceed the size of `changes`.
std::vector<std::uint8_t> finish_blob(BlobKind kind, std::span<const std::uint8_t> tables, WriterBytes changes,
                                      std::size_t room) {
  std::span<const std::uint8_t> body;
  if (tables.size() <= room) {
    // The tables are copied to end exactly where the changes begin, so the changes need not move:
    // with a room of 64 and 40 bytes of tables, the body starts at offset 24.
    std::uint8_t* start = changes.data() + (room - tables.size());
    if (!tables.empty()) std::memcpy(start, tables.data(), tables.size());
    body = std::span(start, changes.data() + changes.size());
  } else {
    // The tables are larger than the room, so the unused bytes are dropped and the tables
    // inserted, which shifts all the changes.
    changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(room));
    changes.insert(changes.begin(), tables.begin(), tables.end());
    body = changes;
  }
  return kind == BlobKind::update ? wrap_update(body) : wrap_snapshot(body);
}

std::vector<std::uint8_t> encode_blob(BlobKind kind, std::span<const Change* const> changes) {
  BodyWriter enc;
  Writer body_changes;
  body_changes.bytes().reserve(64);
  body_changes.uvarint(changes.size());
  // The changes go through `enc` before its tables are written, although the tables stand first in
  // the body; finish_blob puts the two in order.
  for (const Change* c : changes) enc.change(body_changes, *c);
  Writer tables;
  enc.tables(tables);
  return finish_blob(kind, tables.bytes(), body_changes.take_buffer());
}

std::vector<std::uint8_t> encode_update(const Change& change, bool lamport_follows_previous) {
  const TextInsertOp* ins = change.ops.size() == 1 ? std::get_if<TextInsertOp>(&change.ops[0].content) : nullptr;
  // Each condition covers something the compact form cannot carry or its decoder refuses: it has
  // no place for deps or a second op, and counter 0 has no atom before it to continue.
  bool compact = lamport_follows_previous && change.deps.empty() && !change.unresolved && change.counter > 0 && ins &&
                 ins->origin == OpId{change.peer, change.counter - 1} && !ins->text.empty();
  if (!compact) {
    const Change* one = &change;
    return encode_blob(BlobKind::update, std::span(&one, 1));
  }
  // Everything but the peer, the counter and the text follows from the
  // atom the text continues.
  Writer out;
  // Beyond the header and the text, 8 bytes are for the peer and up to 5 for the counter, the most
  // a 32-bit varint takes.
  out.bytes().reserve(short_header_bytes + 8 + 5 + ins->text.size());
  out.byte(magic0);
  out.byte(short_header(form_text_append));
  out.fixed64(change.peer);
  out.uvarint(static_cast<std::uint32_t>(change.counter));
  out.raw(std::span(reinterpret_cast<const std::uint8_t*>(ins->text.data()), ins->text.size()));
  return out.take();
}

namespace {

// An LZ4 block behind its raw size, inflated into a buffer that is not
// zeroed first (LZ4 writes every byte or fails).
struct Inflated {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};
Result<Inflated> inflate(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  std::uint64_t raw_size = r.uvarint();
  std::size_t packed = r.remaining();
  // LZ4 cannot expand a block by more than 255 to 1.
  if (!r.ok() || raw_size > max_body_bytes || raw_size > packed * 255 + 16 ||
      packed > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail("blob declares an impossible body size");
  // Allocated only after the checks, so a short payload cannot ask for a huge buffer: 100 packed
  // bytes may declare at most 100 * 255 + 16 = 25516. The limit of max_body_bytes also keeps the
  // size within the int that LZ4 takes.
  Inflated out{std::make_unique_for_overwrite<std::uint8_t[]>(raw_size), raw_size};
  auto src = r.raw(packed);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(out.bytes.get()),
                              static_cast<int>(packed), static_cast<int>(raw_size));
  // Output shorter than declared is refused too, since the rest of the buffer was never written.
  if (n < 0 || static_cast<std::uint64_t>(n) != raw_size) return fail("blob body does not decompress");
  return out;
}

Result<BlobBody> general_body(BlobKind kind, std::span<const std::uint8_t> payload, bool compressed) {
  // An uncompressed body is a view of the caller's bytes, which must outlive it.
  BlobBody body{kind, payload, nullptr};
  if (compressed) {
    auto out = inflate(payload);
    if (!out) return fail(std::move(out.error()));
    body.inflated = std::move(out->bytes);
    // The span points into the heap array, so it stays valid when the BlobBody is moved.
    body.bytes = std::span(body.inflated.get(), out->size);
  }
  return body;
}

// peer, counter, then UTF-8 text to the end of the blob.
Result<std::vector<Change>> decode_text_append(std::span<const std::uint8_t> body) {
  Reader r(body);
  PeerId peer = r.fixed64();
  std::uint64_t counter = r.uvarint(5);
  if (!r.ok()) return fail("text append is truncated");
  // Counter 0 is refused because the origin below is the atom before it.
  if (counter == 0 || counter > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max()))
    return fail("text append's counter is out of range");
  auto bytes = r.raw(r.remaining());
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto chars = utf8::count_valid(text);
  if (!chars || *chars == 0) return fail("text append is empty or not UTF-8");
  auto c = static_cast<Counter>(counter);
  // The end counter must be representable as well. Subtracting from the maximum tests this without
  // computing a sum that could overflow.
  if (*chars > static_cast<std::size_t>(std::numeric_limits<Counter>::max() - c))
    return fail("text append runs past the counter range");
  Change change;
  change.peer = peer;
  change.counter = c;
  // The Lamport time and the container are not in the blob, so both are left at their defaults and
  // the change is marked as waiting for them.
  change.unresolved = true;
  change.ops.push_back(Op{ContainerId{}, c,
                          TextInsertOp{OpId{peer, c - 1}, std::string(text), static_cast<std::uint32_t>(*chars)}});
  std::vector<Change> out;
  out.push_back(std::move(change));
  return out;
}

}  // namespace

Result<BlobHeader> read_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < short_header_bytes) return fail("blob is shorter than its header");
  if (bytes[0] != magic0) return fail("blob is not a CRDT document blob (bad magic)");
  if (bytes[1] != magic1) {
    std::uint8_t version = bytes[1] >> 4, form = bytes[1] & 0x0F;
    if (version != version2) return fail(fmt::format("blob has unsupported format version {}", version));
    // Only the general form may carry the compressed flag: 0x29 has form 9, which is 1 without the
    // flag, a compressed update. 0x2B has form 11, which matches neither test and is refused.
    if ((form & ~form_compressed_flag) == form_update)
      return BlobHeader{.size = short_header_bytes, .compressed = (form & form_compressed_flag) != 0};
    if (form == form_text_append) return BlobHeader{.size = short_header_bytes, .text_append = true};
    return fail(fmt::format("blob has unknown kind {}", form));
  }
  // Only two bytes were certain to be there so far; the version 1 fields need all eight.
  if (bytes.size() < header_bytes) return fail("blob is shorter than its header");
  if (bytes[2] != format_version) return fail(fmt::format("blob has unsupported format version {}", bytes[2]));
  std::uint8_t kind = bytes[3] & ~compressed_flag;
  if (kind != static_cast<std::uint8_t>(BlobKind::update) && kind != static_cast<std::uint8_t>(BlobKind::snapshot))
    return fail(fmt::format("blob has unknown kind {}", kind));
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
  return BlobHeader{.size = header_bytes,
                    .kind = static_cast<BlobKind>(kind),
                    .compressed = (bytes[3] & compressed_flag) != 0,
                    .checksum = stored};
}

Result<std::optional<BlobBody>> body_of(std::span<const std::uint8_t> bytes, bool verify_checksum) {
  auto header = read_header(bytes);
  if (!header) return fail(std::move(header.error()));
  // An empty optional is a success, not an error, so callers must test the Result first and then
  // the optional.
  if (header->text_append) return std::nullopt;
  auto rest = bytes.subspan(header->size);
  // Version 2 headers have no checksum, so for them nothing is compared even when verification is
  // asked for.
  if (verify_checksum && header->checksum && checksum(rest) != *header->checksum)
    return fail("blob checksum mismatch");
  return general_body(header->kind, rest, header->compressed);
}

Result<DecodedBlob> decode_blob(std::span<const std::uint8_t> bytes, bool verify_checksum) {
  auto body = body_of(bytes, verify_checksum);
  if (!body) return fail(std::move(body.error()));
  if (!*body) {
    auto changes = decode_text_append(bytes.subspan(short_header_bytes));
    if (!changes) return fail(std::move(changes.error()));
    return DecodedBlob{BlobKind::update, std::move(*changes)};
  }
  // `body` may own the inflated bytes that the reader works on, so it has to live until the run is
  // over.
  auto changes = BodyReader((*body)->bytes).run();
  if (!changes) return fail(std::move(changes.error()).context("blob body is invalid"));
  return DecodedBlob{(*body)->kind, std::move(*changes)};
}

BlobMeta meta_of(BlobKind kind, std::span<const Change> changes) {
  std::map<PeerId, std::pair<Counter, Counter>> range;
  BlobMeta meta;
  meta.kind = kind;
  meta.changes = changes.size();
  for (const Change& c : changes) {
    // Changes may come in any order, so the range is widened both ways. A peer with [5, 8) and [0,
    // 3) gets start 0 and end 8, while `atoms` counts 6: the gap shows only there.
    auto [it, added] = range.try_emplace(c.peer, c.counter, c.end());
    if (!added) {
      it->second.first = std::min(it->second.first, c.counter);
      it->second.second = std::max(it->second.second, c.end());
    }
    meta.atoms += static_cast<std::size_t>(c.atoms());
  }
  for (auto [peer, r] : range) {
    meta.start.set(peer, r.first);
    meta.end.set(peer, r.second);
  }
  return meta;
}

}  // namespace tessarin::crdt::codec

namespace tessarin::crdt {

// The whole change list is decoded to get these figures, so the cost grows with the blob, not with
// its header.
Result<BlobMeta> read_blob_meta(std::span<const std::uint8_t> bytes, bool verify_checksum) {
  auto blob = codec::decode_blob(bytes, verify_checksum);
  if (!blob) return fail(std::move(blob.error()));
  return codec::meta_of(blob->kind, blob->changes);
}

}  // namespace tessarin::crdt
