// A one-pixel PNG whose text chunk holds a label, so that each image a test
// makes has bytes of its own, and which a program that decodes images it is
// handed still takes as an image.
#pragma once

#include <boost/crc.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::test {

namespace png_parts {

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed += data;
  out += typed;
  boost::crc_32_type crc;
  crc.process_bytes(typed.data(), typed.size());
  put_u32(out, crc.checksum());
}

}  // namespace png_parts

// The pixel is of `red`'s shade; the text chunk holds `label`.
inline std::string tiny_png(std::string_view label, unsigned char red) {
  using png_parts::put_chunk;
  using png_parts::put_u32;
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, 1);
  put_u32(header, 1);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "tEXt", "Comment" + std::string(1, '\0') + std::string(label));
  // One row: filter 0, then the pixel, in a stored deflate block.
  const std::string row{'\0', static_cast<char>(red), '\x20', '\x40'};
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : row) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::string zlib("\x78\x01\x01\x04\x00\xfb\xff", 7);
  zlib += row;
  put_u32(zlib, (b << 16) | a);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace tessarin::test
