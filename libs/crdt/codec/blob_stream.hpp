// A blob read as it arrives, for downloads of megabytes (a chat room's
// checkpoint): its checksum and its changes are read piece by piece, so
// that once the last byte is in only the changes are left to apply, and a
// long text goes straight from the pieces into its insert instead of being
// collected first and copied after. finish() gives what decode_blob gives
// for the same bytes, refusals included, the checksum's first. Blobs it
// cannot read in pieces (compressed payloads, compact text appends) are
// collected and decoded at the end.
//
// Nothing is allocated on the blob's word beyond what arrived: a long text
// reserves at most the bytes the stream still expects.
//
// A long text whose bytes all fit in what it reserved is also packed into
// the frozen history blocks an import would make of it (TextPacking), by
// jobs given to `offload` as its bytes come, and handed over with the
// changes (DecodedBlob::packed).
//
// A single-task value; destroyed, never overwritten (the texts its packing
// jobs read go with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/codec/blob.hpp"
#include "crdt/codec/body_reader.hpp"
#include "crdt/codec/text_packing.hpp"

namespace tessarin::crdt::codec {

class BlobStream {
public:
  BlobStream() = default;
  BlobStream(const BlobStream&) = delete;
  BlobStream& operator=(const BlobStream&) = delete;
  BlobStream& operator=(BlobStream&&) = delete;

  // Where long texts are packed while the blob arrives (without: at finish).
  void offload(Offload offload) { offload_ = std::move(offload); }
  // How many bytes the whole blob takes, when known (a download's length):
  // bounds what a long text reserves up front.
  void expect(std::uint64_t total) { expected_ = total; }
  void feed(std::span<const std::uint8_t> piece);
  // The blob ended with the last piece fed.
  Result<DecodedBlob> finish();
  std::uint64_t size() const noexcept { return size_; }

private:
  enum class Mode { header, body, whole };
  void start_body();
  void take(std::span<const std::uint8_t> piece);
  // Reads what the pending bytes complete: the tables, then changes.
  void read();
  // Clears the holes a change took; a hole left untaken stops its packing
  // before its text goes.
  void clear_holes();
  std::vector<PackedText> collect_packed();

  Mode mode_ = Mode::header;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> expected_;
  std::vector<std::uint8_t> head_;   // the header, then (collecting) everything
  BlobKind kind_ = BlobKind::update;
  std::optional<std::uint32_t> stored_crc_;  // version 1's payload CRC-32
  std::uint32_t crc_ = 0;

  // Body bytes from the change being read on (`start_`), long texts of it
  // taken out into `holes_` (the one filling now: `filling_`).
  std::vector<std::uint8_t> pending_;
  std::size_t start_ = 0;
  TextHoles holes_;
  std::optional<std::size_t> filling_;
  // A read that ran out is tried again once this much is pending.
  std::size_t retry_at_ = 0;
  BodyReader reader_;
  bool tables_ = false;
  std::size_t left_ = 0;
  std::vector<Change> changes_;
  std::optional<std::string> error_;
  Offload offload_;
  // Last, so that they stop before the texts they read go.
  std::vector<TextPacking> packings_;
  bool filling_packed_ = false;  // the hole filling now is packings_.back()'s
};

}  // namespace tessarin::crdt::codec
