// The clipboard payload: the targets (name and bytes) the launcher hands the
// owner on an inherited descriptor, and the reader and parser of its byte
// form. The layout is written down in FORMAT.md beside this file.
//
// Pure functions and plain values, safe from any thread. A parsed target's
// bytes are shared and immutable, so serving never copies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::selection_owner {

// The only generation this owner reads; the launch build tag ends with it.
inline constexpr std::uint8_t payload_generation = 1;
// 256 MiB of content plus 1 MiB for names and lengths.
inline constexpr std::size_t payload_cap = 269'484'032;
// An empty name and empty data: a length of 4 bytes and one of 8.
inline constexpr std::size_t smallest_target_record = 12;

struct PayloadTarget {
  std::string name;
  std::shared_ptr<const std::string> data;
};

struct ClipboardPayload {
  std::uint8_t generation = payload_generation;
  // In payload order; duplicate names are kept, the first one answers.
  std::vector<PayloadTarget> targets;
};

// The byte form of `payload` (the launcher's side; tests and the bench use it).
std::string encode_payload(const ClipboardPayload& payload);
// One target from a name and its bytes.
PayloadTarget payload_target(std::string name, std::string data);

// Parses the complete payload bytes; the error is the reason alone (the
// caller puts "The clipboard payload is damaged: " before it). A count the
// bytes cannot hold is refused before anything is allocated for it.
std::expected<ClipboardPayload, std::string> parse_payload(std::string_view bytes);

// Reads the open file `fd` to its end, never more than the cap and one byte;
// the error is the complete failure text.
std::expected<std::string, std::string> read_payload(int fd);

}  // namespace tessarin::selection_owner
