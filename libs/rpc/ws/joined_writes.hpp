// A small write's pieces joined into one buffer, for the stream layers under
// Beast's WebSockets: a message's frame header and its payload then go out
// in one send() instead of a sendmsg() of two pieces, dearer in the kernel
// on every message. Beast writes one message at a time, so one room serves
// a stream; the room holds the joined bytes until the write completes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include <boost/asio/buffer.hpp>

namespace tessarin::rpc::ws::detail {

template <std::size_t Room>
class JoinedWrites {
public:
  // `buffers` as one buffer when they fit the room and come in more than
  // one piece; nullopt when they are to be written as they are.
  template <class Buffers>
  std::optional<boost::asio::const_buffer> join(const Buffers& buffers) {
    if (boost::asio::buffer_size(buffers) > room_.size() || pieces(buffers) < 2) return std::nullopt;
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(room_), buffers);
    return boost::asio::const_buffer(room_.data(), n);
  }

private:
  // The pieces that hold bytes, counted up to two.
  template <class Buffers>
  static std::size_t pieces(const Buffers& buffers) {
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && n < 2;
         ++it)
      if (boost::asio::const_buffer(*it).size() > 0) ++n;
    return n;
  }

  std::array<char, Room> room_;
};

// What a small message is for the layers: the RPC's calls, replies and
// stream items mostly are.
inline constexpr std::size_t joined_write_bytes = 2048;

}  // namespace tessarin::rpc::ws::detail
