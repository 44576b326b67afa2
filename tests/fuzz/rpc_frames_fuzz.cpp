// Fuzzes the frame readers of the RPC channel: local client and server
// frames (split from one message as every reader does) and device-room
// frames. Whatever parses must write back to something that parses to the
// same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/device_room/frame.hpp"
#include "rpc/frames.hpp"

using namespace tessarin::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for_each_frame_text(input, [](std::string_view piece) {
    if (auto frame = read_client_frame(piece)) {
      auto again = read_client_frame(write_client_frame(*frame));
      if (!again || !(*again == *frame)) std::abort();
    }
    if (auto frame = read_server_frame(piece)) {
      auto again = read_server_frame(write_server_frame(*frame));
      if (!again || !(*again == *frame)) std::abort();
    }
  });

  if (auto frame = device_room::decode_frame(input)) {
    auto bytes = device_room::encode_frame(frame->header, frame->payload);
    if (!bytes) std::abort();
    auto again = device_room::decode_frame(*bytes);
    if (!again || !(*again == *frame)) std::abort();
  }
  return 0;
}
