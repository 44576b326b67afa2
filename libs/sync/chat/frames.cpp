/*
 * Builds outgoing chat frames and takes incoming messages apart. Each writer turns a small header
 * record into JSON text and hands it to `encode_frame`, which puts the kind byte and the length in
 * front and the payload behind. On the way in, `split_frame` first has the length checked, then
 * the header read, and only then takes the rest of the message as payload. The `read_*_header`
 * functions are a later step, turning a split frame's JSON value into its typed record. No state
 * is kept between calls.
 */
#include "sync/chat/frames.hpp"

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"

namespace tessarin::sync {

namespace {

struct HelloHeader {
  std::uint64_t cursor = 0;
  std::string device;
};
TESSARIN_JSON_RECORD(HelloHeader, "HelloHeader", (cursor, "cursor", required), (device, "device", required));

struct PullHeader {
  std::uint64_t after = 0;
  bool exclude_own = false;
};
TESSARIN_JSON_RECORD(PullHeader, "PullHeader", (after, "after", required), (exclude_own, "excludeOwn", required));

struct PushHeader {
  std::string batch_id;
};
TESSARIN_JSON_RECORD(PushHeader, "PushHeader", (batch_id, "batchId", required));

struct PresenceHeader {
  std::uint64_t at = 0;
};
TESSARIN_JSON_RECORD(PresenceHeader, "PresenceHeader", (at, "at", required));

// Takes a const reference, so the value stays usable by the caller after the read.
template <class T>
Result<T> read_header(const json::Value& header) {
  return json::read_parsed<T>(header);
}

}  // namespace

std::string encode_frame(std::uint8_t kind, std::string_view header, std::string_view payload) {
  std::string out;
  out.reserve(frame_prefix_bytes + header.size() + payload.size());
  out.push_back(static_cast<char>(kind));
  const auto n = static_cast<std::uint32_t>(header.size());
  // Lowest byte first, whatever the host's byte order: a 300-byte header (0x12c) is written as 2c
  // 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(header);
  out.append(payload);
  return out;
}

std::string hello_frame(std::uint64_t cursor, std::string_view device) {
  return encode_frame(frame_kind::hello, json::write(HelloHeader{cursor, std::string(device)}));
}

std::string pull_frame(std::uint64_t after, bool exclude_own) {
  return encode_frame(frame_kind::pull, json::write(PullHeader{after, exclude_own}));
}

std::string push_frame(std::string_view batch_id, std::string_view bytes) {
  return encode_frame(frame_kind::push, json::write(PushHeader{std::string(batch_id)}), bytes);
}

std::string presence_frame(std::uint64_t at, std::string_view bytes) {
  return encode_frame(frame_kind::presence, json::write(PresenceHeader{at}), bytes);
}

// The header is an empty object rather than empty text, because `split_frame` refuses a header
// that does not parse as an object.
std::string probe_frame() { return encode_frame(frame_kind::probe, "{}"); }

namespace {

// The header's length, once the message holds the prefix and the whole
// header; nullopt otherwise.
std::optional<std::uint32_t> header_length(std::string_view message) {
  if (message.size() < frame_prefix_bytes) return std::nullopt;
  std::uint32_t n = 0;
  // The cast to unsigned char matters where char is signed: a length byte of 0xc8 would otherwise
  // widen to a negative number and set all the higher bits of `n`.
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[1 + i])) << (8 * i);
  // A message that ends exactly where its header does passes, with an empty payload.
  if (n > max_header_bytes || message.size() < frame_prefix_bytes + n) return std::nullopt;
  return n;
}

std::optional<json::Value> header_object(std::string_view message, std::uint32_t n) {
  auto header = json::parse(message.substr(frame_prefix_bytes, n));
  if (!header || !header->is_object()) return std::nullopt;
  return std::move(*header);
}

// The frame's kind and header; nullopt when the header is not a JSON
// object. A row's header is read straight from its text when it can be.
std::optional<ChatFrame> split_header(std::string_view message, std::uint32_t n) {
  ChatFrame frame;
  // Reading the first byte relies on `header_length` having accepted the message. An unknown kind
  // is not refused here; it is passed on as it came.
  frame.kind = static_cast<std::uint8_t>(message[0]);
  if (frame.kind == frame_kind::row) {
    frame.row = json::read_direct<RowHeader>(message.substr(frame_prefix_bytes, n));
    if (frame.row) return frame;
  }
  auto header = header_object(message, n);
  if (!header) return std::nullopt;
  frame.header = std::move(*header);
  return frame;
}

}  // namespace

std::optional<ChatFrame> split_frame(std::string_view message) {
  const auto n = header_length(message);
  if (!n) return std::nullopt;
  auto frame = split_header(message, *n);
  // The view does not own its bytes, so the payload is copied out.
  if (frame) frame->payload = std::string(message.substr(frame_prefix_bytes + *n));
  return frame;
}

std::optional<ChatFrame> split_frame(std::string&& message) {
  const auto n = header_length(message);
  if (!n) return std::nullopt;
  auto frame = split_header(message, *n);
  if (!frame) return std::nullopt;
  // Must follow `split_header`, which reads the header from this same buffer. The erase shifts the
  // payload to the front of the string, which is then moved into the frame. A refused message
  // returns earlier and is left unchanged.
  message.erase(0, frame_prefix_bytes + *n);
  frame->payload = std::move(message);
  return frame;
}

Result<StateHeader> read_state_header(const json::Value& header) { return read_header<StateHeader>(header); }
Result<RowHeader> read_row_header(const json::Value& header) { return read_header<RowHeader>(header); }
// Calls the codec directly, since going through `read_header` would bind the value as const and
// lose the move.
Result<RowHeader> read_row_header(json::Value&& header) { return json::read_parsed<RowHeader>(std::move(header)); }
Result<RowsDoneHeader> read_rows_done_header(const json::Value& header) {
  return read_header<RowsDoneHeader>(header);
}
Result<AckHeader> read_ack_header(const json::Value& header) { return read_header<AckHeader>(header); }
Result<ProbeOkHeader> read_probe_ok_header(const json::Value& header) { return read_header<ProbeOkHeader>(header); }

ErrorHeader read_error_header(const json::Value& header) {
  ErrorHeader out;
  // `find` is called only on an object; in other cases the null pointer leaves `code` at its
  // default.
  const json::Value* code = header.is_object() ? header.find("code") : nullptr;
  if (code && code->is_string()) out.code = code->as_string();
  out.message = json::string_member_or_empty(header, "message");
  out.batch_id = json::string_member_or_empty(header, "batchId");
  return out;
}

}  // namespace tessarin::sync
