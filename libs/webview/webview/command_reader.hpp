// Splits the parent's byte stream into command records: a little-endian
// u32 length, then that many bytes of JSON text. Bytes arrive in reads of
// any size; a record is handed out once its last byte is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessarin::webview {

// Largest record each program takes; a record of exactly the limit is read.
inline constexpr std::uint32_t design_record_limit = 0x0C000000;   // 192 MiB: assets travel inline
inline constexpr std::uint32_t browser_record_limit = 0x00100000;  // 1 MiB

// One read of the command pipe takes at most this much.
inline constexpr std::size_t command_read_size = 65536;

class CommandReader {
public:
  explicit CommandReader(std::uint32_t limit) : limit_(limit) {}

  // Appends `bytes` and hands every complete record to `on_record`, in
  // order. False once a record announces more than the limit: the stream
  // cannot be trusted past that point and the caller ends the process.
  bool feed(std::string_view bytes, const std::function<void(std::string_view record)>& on_record);

  std::size_t buffered() const { return input_.size(); }

private:
  std::uint32_t limit_;
  std::string input_;
  bool over_limit_ = false;
};

}  // namespace tessarin::webview
