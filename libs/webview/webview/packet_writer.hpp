// Packets to the parent on standard output: a type letter, the page id and
// the payload length (both little-endian u32), then the payload. Writes
// block; the first failed write means the parent has gone, so the writer
// stops for good and tells its owner once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <json-glib/json-glib.h>

namespace tessarin::webview {

class PacketWriter {
public:
  explicit PacketWriter(int fd, std::function<void()> on_failure = {})
      : fd_(fd), on_failure_(std::move(on_failure)) {}

  bool send(char type, std::uint32_t id, std::string_view payload);
  // A reply: the asking command's token, a status byte (0 success, 1
  // failure), then the result bytes or the failure's message.
  bool send_reply(char type, std::uint32_t id, std::uint32_t token, bool ok, std::string_view data);
  // The builder's root as compact JSON.
  bool send_json(char type, std::uint32_t id, JsonBuilder* builder);

  bool failed() const { return failed_; }

private:
  bool write_all(const void* bytes, std::size_t count);

  int fd_;
  std::function<void()> on_failure_;
  bool failed_ = false;
};

// The compact JSON text of a node, as the json-glib generator writes it.
std::string json_text(JsonNode* node);

}  // namespace tessarin::webview
