#include "webview/command_reader.hpp"

namespace tessarin::webview {

namespace {

std::uint32_t read_u32_le(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

bool CommandReader::feed(std::string_view bytes, const std::function<void(std::string_view record)>& on_record) {
  if (over_limit_) return false;
  input_.append(bytes);
  // Records are consumed from an offset and the buffer compacted once, so
  // many small records in one read cost one move.
  std::size_t at = 0;
  while (input_.size() - at >= 4) {
    const std::uint32_t length = read_u32_le(input_.data() + at);
    if (length > limit_) {
      over_limit_ = true;
      input_.clear();
      return false;
    }
    if (input_.size() - at - 4 < length) break;
    on_record(std::string_view(input_).substr(at + 4, length));
    at += 4 + static_cast<std::size_t>(length);
  }
  input_.erase(0, at);
  return true;
}

}  // namespace tessarin::webview
