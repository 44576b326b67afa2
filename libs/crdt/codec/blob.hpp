// The binary form of snapshots and updates (see FORMAT.md beside this
// code): a header with magic, version, kind and CRC-32, then a body of
// changes, LZ4-compressed when that makes it smaller. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "crdt/change.hpp"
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

inline constexpr std::uint8_t kMagic0 = 0xC7;
inline constexpr std::uint8_t kMagic1 = 0x74;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kCompressedFlag = 0x80;
inline constexpr std::size_t kHeaderBytes = 8;
// Nesting of plain lists and maps inside one value.
inline constexpr int kMaxValueDepth = 64;
// No body may claim to inflate beyond this.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 30;

std::vector<std::uint8_t> encode_blob(BlobKind kind, std::span<const Change* const> changes);

struct DecodedBlob {
  BlobKind kind = BlobKind::update;
  std::vector<Change> changes;
};
Result<DecodedBlob> decode_blob(std::span<const std::uint8_t> bytes, bool verify_checksum = true);

BlobMeta meta_of(BlobKind kind, std::span<const Change> changes);

}  // namespace codec

// Reads a blob's header and change list without touching any document;
// the checksum is verified unless the caller only wants a quick look at
// bytes it produced itself.
Result<BlobMeta> read_blob_meta(std::span<const std::uint8_t> bytes, bool verify_checksum = true);

}  // namespace tessarin::crdt
