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
// A single-task value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/codec/blob.hpp"
#include "crdt/codec/body_reader.hpp"

namespace tessarin::crdt::codec {

class BlobStream {
public:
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
};

}  // namespace tessarin::crdt::codec
