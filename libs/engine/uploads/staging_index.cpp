/*
 * Packs the place of a chunk into a 32-byte record with a checksum, and reads an index file back
 * into one record per chunk index. A record that fails its check is skipped and the scan goes on,
 * so a damaged one hides nothing after it.
 */
#include "engine/uploads/staging_index.hpp"

#include <cstring>

namespace tessarin::engine::uploads {

namespace {

constexpr std::uint32_t record_mark = 0x54494458;  // tells a record from zeros or text

// FNV-1a over the record's fields and its mark.
std::uint32_t checksum(const char* bytes, std::size_t n) {
  // The start value is not zero and the multiplier is odd, so zero bytes never bring the sum to 0:
  // a zeroed record, whose stored sum is 0, fails the check.
  std::uint32_t h = 2166136261u ^ record_mark;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 16777619u;
  }
  return h;
}

// The sum covers the first 28 bytes, three 8-byte fields and four zero bytes, and fills the last
// four.
constexpr std::size_t checked_bytes = index_record_size - sizeof(std::uint32_t);

}  // namespace

std::array<char, index_record_size> encode_record(const IndexRecord& record) {
  std::array<char, index_record_size> out{};
  // The lowest bit holds the form and the rest the length: 100 decoded bytes give 201, 100 bytes
  // of text give 200.
  const std::uint64_t length_and_form = record.length << 1 | (record.decoded ? 1 : 0);
  std::memcpy(out.data(), &record.index, 8);
  std::memcpy(out.data() + 8, &record.offset, 8);
  std::memcpy(out.data() + 16, &length_and_form, 8);
  const auto sum = checksum(out.data(), checked_bytes);
  std::memcpy(out.data() + checked_bytes, &sum, sizeof sum);
  return out;
}

std::optional<IndexRecord> decode_record(std::string_view bytes) {
  if (bytes.size() != index_record_size) return std::nullopt;
  std::uint32_t sum = 0;
  std::memcpy(&sum, bytes.data() + checked_bytes, sizeof sum);
  if (sum != checksum(bytes.data(), checked_bytes)) return std::nullopt;
  IndexRecord record;
  std::uint64_t length_and_form = 0;
  std::memcpy(&record.index, bytes.data(), 8);
  std::memcpy(&record.offset, bytes.data() + 8, 8);
  std::memcpy(&length_and_form, bytes.data() + 16, 8);
  record.length = length_and_form >> 1;
  record.decoded = (length_and_form & 1) != 0;
  return record;
}

std::map<std::uint64_t, IndexRecord> latest_records(std::string_view index_file, std::uint64_t data_size) {
  std::map<std::uint64_t, IndexRecord> latest;
  for (std::size_t at = 0; at + index_record_size <= index_file.size(); at += index_record_size) {
    auto record = decode_record(index_file.substr(at, index_record_size));
    // The offset is tested first so that the subtraction cannot wrap: with 100 bytes of data,
    // offset 90 and length 20 fail because 20 is more than 10.
    if (!record || record->offset > data_size || record->length > data_size - record->offset) continue;
    latest[record->index] = *record;
  }
  return latest;
}

}  // namespace tessarin::engine::uploads
