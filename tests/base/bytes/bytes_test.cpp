// SHA-256 against the published test vectors, and Base64 against RFC 4648's
// vectors and the texts the decoder must refuse.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"

namespace tessarin::bytes {
namespace {

TEST(Sha256, MatchesTheStandardVectorsWholeAndPieceByPiece) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();
    EXPECT_EQ(lower_hex(sha256(c.input)), c.hex) << c.input.size();
    Sha256 pieces;
    for (std::size_t at = 0; at < c.input.size(); at += 7) pieces.update(std::string_view(c.input).substr(at, 7));
    EXPECT_EQ(pieces.hex(), c.hex) << c.input.size();
  }
  // Byte by byte, including a NUL and a byte above 0x7f.
  const std::string binary("\0\xff", 2);
  Sha256 bytewise;
  bytewise.update_byte('\0').update_byte('\xff');
  EXPECT_EQ(bytewise.hex(), sha256_hex(binary));
}

TEST(LowerHex, WritesTwoLowercaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000fa0ff");
  EXPECT_EQ(lower_hex({}), "");
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xfb\xff", 3), "APv/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  // Long input: no line breaks in the output.
  const std::string long_bytes(3000, '\x7f');
  const auto long_text = base64_encode(long_bytes);
  EXPECT_EQ(long_text.size(), 4000u);
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(long_text), long_bytes);
}

// Written into a caller's room, the text is the same at every length around
// the coder's internal steps, and not one byte is written past the room (the
// coder ends its own output with a NUL).
TEST(Base64, EncodesIntoTheCallersRoomWithoutWritingPastIt) {
  constexpr std::size_t step = 3 * 64 * 1024;
  for (const std::size_t size : {0ul, 1ul, 2ul, 3ul, 4ul, 5ul, 6ul, 7ul, step - 1, step, step + 1, step + 2,
                                 step + 3, step + 4, 2 * step, 2 * step + 1, 3 * step + 2}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    const std::size_t n = base64_encoded_size(size);
    std::string room(n + 8, '#');
    base64_encode_to(bytes, room.data());
    EXPECT_EQ(room.substr(n), std::string(8, '#')) << size;
    EXPECT_EQ(room.substr(0, n), base64_encode(bytes)) << size;
    EXPECT_EQ(base64_decode(room.substr(0, n)), bytes) << size;
  }
}

TEST(Base64, RefusesEverythingButWholePaddedQuads) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {"Zg"sv, "Zg="sv, "Zm9vY"sv, "Z==="sv, "===="sv, "Zg==Zg=="sv, "Zm=v"sv, " Zm9v"sv,
                                      "Zm9v\n"sv, "Zm9 "sv, "Zm\n9v"sv, "Zm9-"sv, "Zm9_"sv, "Zm9v\0AAA"sv}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
  // A rejected text leaves the caller's buffer usable for the next one.
  std::string out = "stale";
  EXPECT_FALSE(base64_decode_into("Zg=", out));
  EXPECT_TRUE(base64_decode_into("Zm8=", out));
  EXPECT_EQ(out, "fo");
}

TEST(Base64Url, UrlAlphabetWithoutPaddingAndOnlyTheOneEncoding) {
  const std::string bytes("\xfb\xff\xbf", 3);  // "+/+/" in the standard alphabet
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  EXPECT_EQ(base64url_decode("Zg"), "f");
  EXPECT_EQ(base64url_decode(""), "");
  for (const char* text : {"+/+/", "Zg==", "Zg=", "Zh", "Z", "Zm9v!"})
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace tessarin::bytes
