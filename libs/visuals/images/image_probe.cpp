/*
 * Checks an image asset in three steps: match its leading bytes against a signature table, let the
 * decoder library for that format read the dimensions, then test them against the side and pixel
 * limits. WebP goes to libwebp, while PNG, JPEG and Radiance HDR go to stb_image. A format that is
 * recognised but not taken is refused by name before either library sees the bytes. Each failure
 * returns a message, and no state is kept between calls.
 */
#include "visuals/images/image_probe.hpp"

#include <climits>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <webp/decode.h>

namespace tessarin::visuals {
namespace {

using namespace std::string_view_literals;

enum class Format { Png, Jpeg, Webp, Hdr, Other, Unknown };

struct Signature {
  // A view made with the sv suffix, so zero bytes count: "II*\0"sv is four bytes long, where a
  // plain C string would end after three.
  std::string_view prefix;
  std::size_t offset;
  Format format;
  std::string_view name;
};

// The leading bytes of the four formats, and of common ones the renderer
// does not take (named in their refusal).
constexpr Signature signatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, 0, Format::Png, "PNG"},
    {"\xff\xd8\xff"sv, 0, Format::Jpeg, "JPEG"},
    {"WEBP"sv, 8, Format::Webp, "WebP"},
    {"#?RADIANCE"sv, 0, Format::Hdr, "Radiance HDR"},
    {"#?RGBE"sv, 0, Format::Hdr, "Radiance HDR"},
    {"GIF87a"sv, 0, Format::Other, "GIF"},
    {"GIF89a"sv, 0, Format::Other, "GIF"},
    {"BM"sv, 0, Format::Other, "BMP"},
    {"II*\0"sv, 0, Format::Other, "TIFF"},
    {"MM\0*"sv, 0, Format::Other, "TIFF"},
    {"\0\0\1\0"sv, 0, Format::Other, "ICO"},
    {"8BPS"sv, 0, Format::Other, "PSD"},
    {"qoif"sv, 0, Format::Other, "QOI"},
    {"\xff\x0a"sv, 0, Format::Other, "JPEG XL"},
    {"\0\0\0\x0cJXL "sv, 0, Format::Other, "JPEG XL"},
    {"ftypavif"sv, 4, Format::Other, "AVIF"},
};

const Signature* recognise(std::string_view bytes) {
  for (const Signature& s : signatures) {
    // The length test comes first because substr throws when the offset lies past the end. WebP,
    // for instance, needs 8 + 4 = 12 bytes.
    if (bytes.size() >= s.offset + s.prefix.size() && bytes.substr(s.offset, s.prefix.size()) == s.prefix) {
      if (s.format == Format::Webp && bytes.substr(0, 4) != "RIFF") continue;
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<ImageSize, std::string> probe_image_asset(std::string_view bytes) {
  const Signature* signature = recognise(bytes);
  if (!signature) return std::unexpected("not a PNG, JPEG, WebP, or Radiance HDR image");
  if (signature->format == Format::Other) {
    return std::unexpected(fmt::format("unreadable image: {} images are not supported", signature->name));
  }
  std::uint64_t width = 0, height = 0;
  if (signature->format == Format::Webp) {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h)) {
      return std::unexpected("unreadable image: bad WebP header");
    }
    width = static_cast<std::uint64_t>(w), height = static_cast<std::uint64_t>(h);
  } else {
    // stb_image takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("unreadable image: too large");
    int w = 0, h = 0, components = 0;
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                               &h, &components)) {
      const char* reason = stbi_failure_reason();
      return std::unexpected(fmt::format("unreadable image: {}", reason ? reason : "bad header"));
    }
    width = static_cast<std::uint64_t>(w), height = static_cast<std::uint64_t>(h);
  }
  // Runs before the area tests, which keeps the 64-bit product small. The limits in these messages
  // are written out, so they must change together with the constants.
  if (width == 0 || height == 0 || width > max_image_side || height > max_image_side) {
    return std::unexpected(fmt::format("a {}x{} image; sides run 1 to 8192 pixels", width, height));
  }
  if (signature->format == Format::Hdr) {
    if (width * height > max_hdr_pixels) {
      return std::unexpected(fmt::format("a {}x{} image; at most 8388608 pixels for HDR", width, height));
    }
  } else if (width * height > max_image_pixels) {
    // 4096x4096 is exactly 16777216 and passes; 8192x8192 passes the side test but is refused
    // here.
    return std::unexpected(fmt::format("a {}x{} image; at most 16777216 pixels", width, height));
  }
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace tessarin::visuals
