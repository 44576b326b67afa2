// The record of where a chunk lies in its upload's data file. An upload in
// transit keeps two files in its staging folder: "data", the chunks' stored
// forms (decoded bytes or text as sent) each written once where the writer
// placed it, and "index", one fixed-size record per chunk written, appended
// only once the chunk's bytes are in "data". The last valid record of an
// index wins; a record that is torn, zeroed or names bytes beyond the end
// of "data" (what a crash may leave) counts as never written.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace tessarin::engine::uploads {

inline constexpr std::string_view staged_data_name = "data";
inline constexpr std::string_view staged_index_name = "index";
inline constexpr std::size_t index_record_size = 32;

struct IndexRecord {
  std::uint64_t index = 0;
  std::uint64_t offset = 0;  // in the data file
  std::uint64_t length = 0;
  bool decoded = false;  // the bytes of whole quads, else text as sent
};

std::array<char, index_record_size> encode_record(const IndexRecord& record);
std::optional<IndexRecord> decode_record(std::string_view bytes);

// The latest record of each chunk index among the whole records in
// `index_file` whose bytes lie within `data_size`.
std::map<std::uint64_t, IndexRecord> latest_records(std::string_view index_file, std::uint64_t data_size);

}  // namespace tessarin::engine::uploads
