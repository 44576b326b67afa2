// A unary reply whose `ok` value the handler has already written as JSON
// text, for values too large to pass through a value tree and then be
// copied into a frame (a design asset in Base64 runs to tens of megabytes);
// or, made by build_item, one stream item's value (a watch that keeps its
// rows' text and sends a large list after each small change).
//
// The text is made once, in one buffer sized up front, with room before the
// value for the frame's head and after it for the closing brace: the server
// finishes the frame in place and sends it from that buffer, so the value
// is never copied. The frame is byte for byte the one the value's tree
// would give.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tessarin::rpc {

class PreparedOk {
public:
  // {"id": + at most 20 digits + ,"item": (or the shorter ,"ok":)
  static constexpr std::size_t head_room = 6 + 20 + 8;

  // `write(char* out)` writes exactly `size` bytes of JSON text: the value.
  // The caller vouches that the text is valid JSON.
  template <class Write>
  static PreparedOk build(std::size_t size, Write&& write) {
    PreparedOk out;
    out.text_.resize_and_overwrite(head_room + size + 1, [&](char* p, std::size_t n) {
      write(p + head_room);
      p[n - 1] = '}';
      return n;
    });
    return out;
  }
  // The same, as the value of an `item` frame.
  template <class Write>
  static PreparedOk build_item(std::size_t size, Write&& write) {
    PreparedOk out = build(size, std::forward<Write>(write));
    out.item_ = true;
    return out;
  }

  bool is_item() const { return item_; }

  // The value's JSON text.
  std::string_view value() const {
    return text_.size() > head_room ? std::string_view(text_).substr(head_room, text_.size() - head_room - 1)
                                    : std::string_view();
  }

  // Writes the head of the frame of call `id` into the room and gives
  // where the frame starts in text(): {"id":12,"ok":<value>}, or
  // {"id":12,"item":<value>} for an item.
  std::size_t finish_frame(std::uint64_t id) {
    char head[head_room];
    std::memcpy(head, R"({"id":)", 6);
    char* end = std::to_chars(head + 6, head + head_room, id).ptr;
    const std::string_view key = item_ ? R"(,"item":)" : R"(,"ok":)";
    std::memcpy(end, key.data(), key.size());
    end += key.size();
    const auto length = static_cast<std::size_t>(end - head);
    const std::size_t start = head_room - length;
    std::memcpy(text_.data() + start, head, length);
    return start;
  }

  // The buffer; after finish_frame, the frame from its start.
  std::string& text() { return text_; }

private:
  std::string text_;
  bool item_ = false;
};

}  // namespace tessarin::rpc
