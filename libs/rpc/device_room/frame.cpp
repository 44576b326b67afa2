#include "rpc/device_room/frame.hpp"

#include <cstdint>

#include "base/json/codec.hpp"
#include "rpc/text.hpp"

namespace tessarin::rpc::device_room {

namespace {

constexpr std::size_t max_prefix_bytes = 5;

RpcError frame_error(std::string_view what) { return RpcError::transport("device frame: " + std::string(what)); }

}  // namespace

RpcResult<std::string> encode_frame(const DeviceFrameHeader& header, std::string_view payload) {
  std::string json = json::write(header);
  std::string frame;
  frame.reserve(json.size() + payload.size() + max_prefix_bytes);
  std::uint64_t length = json.size();
  do {
    auto byte = static_cast<std::uint8_t>(length & 0x7f);
    length >>= 7;
    if (length != 0) byte |= 0x80;
    frame.push_back(static_cast<char>(byte));
  } while (length != 0);
  frame.append(json);
  frame.append(payload);
  return frame;
}

RpcResult<DeviceFrame> decode_frame(std::string_view message) {
  const std::size_t n = message.size();
  std::uint64_t length = 0;
  std::size_t i = 0;
  for (;; ++i) {
    if (i == n) return rpc_fail(frame_error("truncated uleb128"));
    if (i == max_prefix_bytes) return rpc_fail(frame_error("uleb128 overflow"));
    const auto byte = static_cast<std::uint8_t>(message[i]);
    length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  const std::size_t prefix = i + 1;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(prefix), length, &end))
    return rpc_fail(frame_error("header length overflow"));
  if (end > n) return rpc_fail(frame_error("truncated header"));
  auto header = json::read<DeviceFrameHeader>(message.substr(prefix, end - prefix));
  if (!header) return rpc_fail(frame_error("bad header JSON: " + header.error().message()));
  return DeviceFrame{std::move(*header), std::string(message.substr(end))};
}

std::string device_room_url(std::string_view relay_base, std::string_view device_id, std::string_view role,
                            std::optional<std::string_view> conn_id, std::string_view token) {
  std::string url(relay_base);
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/device/";
  url += percent_encode(device_id);
  url += "/ws?role=";
  url += percent_encode(role);
  if (conn_id) {
    url += "&connId=";
    url += percent_encode(*conn_id);
  }
  url += "&token=";
  url += percent_encode(token);
  return url;
}

}  // namespace tessarin::rpc::device_room
