// The binary form of snapshots and updates (see FORMAT.md beside this
// code). Snapshots keep format version 1: a header with magic, version, kind
// and CRC-32, then a body of changes, LZ4-compressed when that makes it
// smaller. Updates use version 2: a two-byte header and no checksum (the
// store and the transport carry integrity), with a compact form for the
// commit that appends text right after its peer's previous atom. Readers
// take both versions. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "crdt/change.hpp"
#include "crdt/history_buffer.hpp"
#include "crdt/version_vector.hpp"

namespace tessarin::crdt {

enum class BlobKind : std::uint8_t { update = 1, snapshot = 2 };

// What a blob covers, read without applying it.
struct BlobMeta {
  BlobKind kind = BlobKind::update;
  // Per peer the first counter the blob holds (the version it starts from)
  // and the counter after its last atom (the version it brings a document
  // to, together with the start).
  VersionVector start;
  VersionVector end;
  std::size_t changes = 0;
  std::size_t atoms = 0;
};

namespace codec {

inline constexpr std::uint8_t magic0 = 0xC7;
inline constexpr std::uint8_t magic1 = 0x74;
// Version 1: magic (2), version, kind, CRC-32.
inline constexpr std::uint8_t format_version = 1;
inline constexpr std::uint8_t compressed_flag = 0x80;
inline constexpr std::size_t header_bytes = 8;
// Version 2: magic0, then the version in the high nibble and the form in
// the low one. A version-1 blob's second byte (magic1) has high nibble 7,
// so the two never mix.
inline constexpr std::uint8_t version2 = 2;
inline constexpr std::size_t short_header_bytes = 2;
inline constexpr std::uint8_t form_update = 0x1;
inline constexpr std::uint8_t form_text_append = 0x3;
inline constexpr std::uint8_t form_compressed_flag = 0x8;
// No body may claim to inflate beyond this.
inline constexpr std::size_t max_body_bytes = std::size_t{1} << 30;

// The CRC-32 (zlib's) of a version-1 payload, `so_far` being that of the
// bytes before these (0 for none).
std::uint32_t checksum(std::span<const std::uint8_t> bytes, std::uint32_t so_far = 0);

// Snapshots in version 1, updates in version 2's general form.
std::vector<std::uint8_t> encode_blob(BlobKind kind, std::span<const Change* const> changes);
// The update of one commit. `lamport_follows_previous` says the change's
// Lamport time is one more than that of its peer's previous atom (the
// encoder cannot know that); with it, a text insert after that atom and
// without deps takes the compact form.
std::vector<std::uint8_t> encode_update(const Change& change, bool lamport_follows_previous);

// Changes of a compact update come out `unresolved`: the document that
// applies them fills in their Lamport time and container.
//
// A blob read as it arrived (BlobStream) may also bring the frozen history
// blocks of its long texts, packed while the rest downloaded: the import
// takes them instead of copying and compressing those texts again.
struct PackedText {
  OpId insert;                  // the text insert's first atom
  const char* text = nullptr;   // the bytes of its text they were packed from
  std::size_t bytes = 0;
  // The first HistoryBuffer::settled_blocks(bytes) blocks of the text.
  std::vector<HistoryBuffer::Block> blocks;
};
struct DecodedBlob {
  BlobKind kind = BlobKind::update;
  std::vector<Change> changes;
  std::vector<PackedText> packed;
};
Result<DecodedBlob> decode_blob(std::span<const std::uint8_t> bytes, bool verify_checksum = true);

// What a blob's header says: its length, the form of what follows, and the
// checksum a version-1 payload carries.
struct BlobHeader {
  std::size_t size = 0;  // short_header_bytes or header_bytes
  BlobKind kind = BlobKind::update;
  bool compressed = false;
  bool text_append = false;  // version 2's compact form
  std::optional<std::uint32_t> checksum;
};
// The header at the start of `bytes`, refused as decode_blob refuses it.
Result<BlobHeader> read_header(std::span<const std::uint8_t> bytes);

// The body of a blob in the general form (a snapshot, or an update that is
// not a compact text append), checked and inflated as decode_blob does;
// nullopt for a compact append. The changes in it are not read.
struct BlobBody {
  BlobKind kind = BlobKind::update;
  std::span<const std::uint8_t> bytes;  // into the blob or `inflated`
  std::unique_ptr<std::uint8_t[]> inflated;
};
Result<std::optional<BlobBody>> body_of(std::span<const std::uint8_t> bytes, bool verify_checksum = true);

BlobMeta meta_of(BlobKind kind, std::span<const Change> changes);

}  // namespace codec

// Reads a blob's header and change list without touching any document;
// the checksum (version 1 only) is verified unless the caller only wants a
// quick look at bytes it produced itself.
Result<BlobMeta> read_blob_meta(std::span<const std::uint8_t> bytes, bool verify_checksum = true);

}  // namespace tessarin::crdt
