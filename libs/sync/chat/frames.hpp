// The binary frames of a chat room, both ways: a kind byte, the header
// length as 32-bit little-endian, a compact JSON object of at most 4096
// bytes, then the payload. Writers for the client frames, the splitter for
// incoming messages and the readers of the server headers.
//
// Pure functions over bytes; safe from any thread. The layout is written
// down in libs/sync/FORMAT.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::sync {

namespace frame_kind {
// client → room
inline constexpr std::uint8_t hello = 1;
inline constexpr std::uint8_t pull = 3;
inline constexpr std::uint8_t push = 6;
inline constexpr std::uint8_t presence = 8;  // both ways
inline constexpr std::uint8_t probe = 9;
// room → client
inline constexpr std::uint8_t state = 2;
inline constexpr std::uint8_t row = 4;
inline constexpr std::uint8_t rows_done = 5;
inline constexpr std::uint8_t ack = 7;
inline constexpr std::uint8_t probe_ok = 10;
inline constexpr std::uint8_t error = 11;
}  // namespace frame_kind

inline constexpr std::size_t frame_prefix_bytes = 5;
inline constexpr std::size_t max_header_bytes = 4096;

struct RowHeader {
  std::uint64_t seq = 0;
  std::string device;
  std::string batch_id;
};
TESSARIN_JSON_RECORD(RowHeader, "RowHeader",
  (seq, "seq", required),
  (device, "device", defaulted),
  (batch_id, "batchId", defaulted));

// One message split into its parts; the header is a JSON object. A row's
// header, which comes with every row of a catch-up, is read as the message
// is split, without building its value: `row` then holds it and `header` is
// left null.
struct ChatFrame {
  std::uint8_t kind = 0;
  json::Value header;
  std::string payload;
  std::optional<RowHeader> row;
};

// Writers of the client frames: the whole binary message.
std::string hello_frame(std::uint64_t cursor, std::string_view device);
std::string pull_frame(std::uint64_t after, bool exclude_own);
std::string push_frame(std::string_view batch_id, std::string_view bytes);
std::string presence_frame(std::uint64_t at, std::string_view bytes);
std::string probe_frame();
// Any frame from its kind, compact header text and payload (the room's
// side, in tests and the fake service).
std::string encode_frame(std::uint8_t kind, std::string_view header, std::string_view payload = {});

// nullopt when the message is unparseable: shorter than 5 bytes or than
// 5 + the header length, a header length above 4096, or a header that is
// not a JSON object. A row's header that reads cleanly is read into `row`;
// any other (a missing `seq`, say) is kept as its value for
// read_row_header, which gives the error.
std::optional<ChatFrame> split_frame(std::string_view message);
// The same, the payload keeping the message's own storage: a row costs no
// copy of its bytes.
std::optional<ChatFrame> split_frame(std::string&& message);

struct StateHeader {
  std::uint64_t head_seq = 0;
  std::uint64_t seq_floor = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t checkpoint_size = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_bytes = 0;
  friend bool operator==(const StateHeader&, const StateHeader&) = default;
};
TESSARIN_JSON_RECORD(StateHeader, "StateHeader",
  (head_seq, "headSeq", required),
  (seq_floor, "seqFloor", required),
  (checkpoint_seq, "checkpointSeq", required),
  (checkpoint_size, "checkpointSize", required),
  (row_count, "rowCount", defaulted),
  (row_bytes, "rowBytes", defaulted));

struct RowsDoneHeader {
  std::uint64_t head_seq = 0;
};
TESSARIN_JSON_RECORD(RowsDoneHeader, "RowsDoneHeader", (head_seq, "headSeq", required));

struct AckHeader {
  std::string batch_id;
  std::uint64_t seq = 0;
  bool dup = false;
};
TESSARIN_JSON_RECORD(AckHeader, "AckHeader",
  (batch_id, "batchId", required),
  (seq, "seq", required),
  (dup, "dup", defaulted));

struct ProbeOkHeader {
  std::uint64_t head_seq = 0;
};
TESSARIN_JSON_RECORD(ProbeOkHeader, "ProbeOkHeader", (head_seq, "headSeq", required));

// Readers of a frame's header (or any JSON value): the record, or the
// codec's error ("missing field `seq`", "duplicate field `seq`", ...).
Result<StateHeader> read_state_header(const json::Value& header);
Result<RowHeader> read_row_header(const json::Value& header);
// Reads a header that is not needed afterwards, moving its texts out rather
// than reading a copy of it.
Result<RowHeader> read_row_header(json::Value&& header);
Result<RowsDoneHeader> read_rows_done_header(const json::Value& header);
Result<AckHeader> read_ack_header(const json::Value& header);
Result<ProbeOkHeader> read_probe_ok_header(const json::Value& header);

// The error frame's header, read leniently: a missing or non-text `code` is
// "?", a missing `message` or `batchId` empty; a header that is not an
// object has none of them.
struct ErrorHeader {
  std::string code = "?";
  std::string message;
  std::string batch_id;
};
ErrorHeader read_error_header(const json::Value& header);

}  // namespace tessarin::sync
