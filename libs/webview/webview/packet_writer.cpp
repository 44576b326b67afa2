#include "webview/packet_writer.hpp"

#include <cerrno>

#include <unistd.h>

#include "webview/glib_ptr.hpp"

namespace tessarin::webview {

namespace {

void put_u32(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

bool PacketWriter::write_all(const void* bytes, std::size_t count) {
  if (failed_) return false;
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd_, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      if (on_failure_) on_failure_();
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool PacketWriter::send(char type, std::uint32_t id, std::string_view payload) {
  unsigned char head[8];
  put_u32(head, id);
  put_u32(head + 4, static_cast<std::uint32_t>(payload.size()));
  const auto letter = static_cast<unsigned char>(type);
  return write_all(&letter, 1) && write_all(head, sizeof head) && write_all(payload.data(), payload.size());
}

bool PacketWriter::send_reply(char type, std::uint32_t id, std::uint32_t token, bool ok, std::string_view data) {
  std::string payload(5, '\0');
  put_u32(reinterpret_cast<unsigned char*>(payload.data()), token);
  payload[4] = ok ? 0 : 1;
  payload.append(data);
  return send(type, id, payload);
}

std::string json_text(JsonNode* node) {
  auto generator = GRef<JsonGenerator>::adopt(json_generator_new());
  json_generator_set_root(generator.get(), node);
  gsize length = 0;
  GString text(json_generator_to_data(generator.get(), &length));
  return std::string(text.get(), length);
}

bool PacketWriter::send_json(char type, std::uint32_t id, JsonBuilder* builder) {
  JsonNode* root = json_builder_get_root(builder);
  const std::string text = json_text(root);
  json_node_unref(root);
  return send(type, id, text);
}

}  // namespace tessarin::webview
