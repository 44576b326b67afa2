// Device-room frames: the exact layout, every decoding failure text, and
// the room endpoint.
#include <gtest/gtest.h>

#include "rpc/device_room/frame.hpp"

namespace tessarin::rpc::device_room {
namespace {

// Takes ints so that values above 0x7f can be listed without a narrowing error, and appends one by
// one so that a 0x00 stays in the string, where a plain C literal would end at it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DeviceFrames, EncodingIsLengthPrefixThenHeaderThenPayload) {
  auto echo = encode_frame({"echo", "echo", {}, {}}, "");
  ASSERT_TRUE(echo);
  // The header JSON is 23 bytes, so the prefix is the single byte 0x17 and the whole frame is 24
  // bytes. Unset `to` and `from` are left out, not written as null.
  EXPECT_EQ(*echo, "\x17" R"({"s":"echo","k":"echo"})");
  EXPECT_EQ(echo->size(), 24u);

  auto rpc = encode_frame({"rpc", "rpc", "c1", "c2"}, "payload");
  ASSERT_TRUE(rpc);
  const std::string header = R"({"s":"rpc","k":"rpc","to":"c1","from":"c2"})";
  EXPECT_EQ(*rpc, std::string(1, static_cast<char>(header.size())) + header + "payload");

  // Header lengths of 127 and 128 bytes take one and two prefix bytes.
  const std::string base = R"({"s":"","k":"rpc"})";
  // `base` is 18 bytes with an empty `s`, so 109 letters bring the header to exactly 127 bytes,
  // the largest length that seven bits can hold.
  auto long127 = encode_frame({std::string(127 - base.size(), 'a'), "rpc", {}, {}}, "");
  auto long128 = encode_frame({std::string(128 - base.size(), 'a'), "rpc", {}, {}}, "");
  auto long300 = encode_frame({std::string(300 - base.size(), 'a'), "rpc", {}, {}}, "");
  EXPECT_EQ(long127->substr(0, 1), bytes({0x7f}));
  // Each prefix byte carries seven bits, lowest first, and its top bit says that another follows.
  // 128 is 0 + 1 * 128, giving 80 01; 300 is 44 + 2 * 128, giving ac 02.
  EXPECT_EQ(long128->substr(0, 2), bytes({0x80, 0x01}));
  EXPECT_EQ(long300->substr(0, 2), bytes({0xac, 0x02}));
  auto round = decode_frame(*long300);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->header.s.size(), 300 - base.size());
}

TEST(DeviceFrames, DecodeRoundTripsAndDropsWhatItDoesNotKnow) {
  // The explicit length 2 keeps the leading NUL. The payload is neither text nor valid UTF-8 and
  // has to come back byte for byte.
  auto frame = encode_frame({"rpc", "rpc", {}, "conn"}, std::string("\x00\xff", 2));
  auto decoded = decode_frame(*frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, (DeviceFrameHeader{"rpc", "rpc", {}, "conn"}));
  EXPECT_EQ(decoded->payload, std::string("\x00\xff", 2));

  // A null `to` reads as absent and the unknown `v` is skipped, so encoding the decoded header
  // again gives a shorter one of 17 bytes (0x11).
  const std::string nulls = R"({"s":"a","k":"b","to":null,"v":2})";
  auto with_nulls = decode_frame(std::string(1, static_cast<char>(nulls.size())) + nulls);
  ASSERT_TRUE(with_nulls);
  EXPECT_FALSE(with_nulls->header.to);
  EXPECT_FALSE(with_nulls->header.from);
  EXPECT_TRUE(with_nulls->payload.empty());
  EXPECT_EQ(*encode_frame(with_nulls->header, ""), "\x11" R"({"s":"a","k":"b"})");

  // A header may also be a JSON array, its elements taken in the order `s`, `k`. The prefix counts
  // the 9 bytes of the array, so the "p" behind them is payload.
  const std::string array = R"(["a","b"])";
  auto from_array = decode_frame(std::string(1, static_cast<char>(array.size())) + array + "p");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->header.k, "b");
  EXPECT_EQ(from_array->payload, "p");

  // White space after the object but inside the counted length is accepted; the "x" in the same
  // place in `bad_json` below is not.
  const std::string spaced = "{\"s\":\"a\",\"k\":\"b\"} \n";
  EXPECT_TRUE(decode_frame(std::string(1, static_cast<char>(spaced.size())) + spaced));
}

TEST(DeviceFrames, EveryDecodingFailureHasItsText) {
  // Writes a one-byte prefix, so it holds only for JSON shorter than 128 bytes.
  auto prefixed = [](std::string_view json) { return std::string(1, static_cast<char>(json.size())) + std::string(json); };
  struct Case {
    std::string message;
    std::string text;
  };
  // Five bytes that all announce another are truncated, while a sixth byte is an overflow even
  // when it adds no bits. The last case is a valid five-byte length, 2^32 - 1, so it fails for the
  // missing header and not for its prefix.
  const Case cases[] = {
      {"", "transport: device frame: truncated uleb128"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80}), "transport: device frame: truncated uleb128"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "transport: device frame: uleb128 overflow"},
      {bytes({0x05, 'a', 'b', 'c', 'd'}), "transport: device frame: truncated header"},
      {bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), "transport: device frame: truncated header"},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(c.message);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().kind, RpcErrorKind::Transport);
  }
  // Only the start of the text is compared here, as the rest depends on what is wrong with the
  // JSON. The two checks after the loop pin the parts that name a field.
  const std::string bad_json[] = {
      "",  // prefix 0: empty header
      R"({"s":"a","k":"b","k":"c"})",
      R"({"k":"b"})",
      R"({"s":1,"k":"b"})",
      "{\"s\":\"a\",\"k\":\"b\"}x",
      "[]",
  };
  for (const auto& json : bad_json) {
    auto r = decode_frame(prefixed(json));
    ASSERT_FALSE(r) << json;
    EXPECT_TRUE(r.error().text().starts_with("transport: device frame: bad header JSON: ")) << r.error().text();
  }
  EXPECT_NE(decode_frame(prefixed(R"({"s":"a","k":"b","k":"c"})")).error().text().find("duplicate field `k`"),
            std::string::npos);
  EXPECT_NE(decode_frame(prefixed(R"({"k":"b"})")).error().text().find("missing field `s`"), std::string::npos);
}

TEST(DeviceRoomUrl, BuiltFromTheBaseWithEveryPartEncoded) {
  // Trailing slashes of the base are dropped and https becomes wss.
  EXPECT_EQ(device_room_url("https://relay.example.com//", "dev1", "client", "c-1", "tok"),
            "wss://relay.example.com/device/dev1/ws?role=client&connId=c-1&token=tok");
  // Without a connection id the `connId` parameter is left out. The result already has a query, so
  // a caller can append another parameter with "&".
  EXPECT_EQ(device_room_url("http://127.0.0.1:9000", "dev1", "host", std::nullopt, "tok") + "&nudgeAck=1",
            "ws://127.0.0.1:9000/device/dev1/ws?role=host&token=tok&nudgeAck=1");
  // A crafted id or token cannot change the path or add query parameters.
  EXPECT_EQ(device_room_url("https://r", "../x/ws?role=host&token=", "client", "a&b", "t/?#&=+ %"),
            "wss://r/device/..%2Fx%2Fws%3Frole%3Dhost%26token%3D/ws?role=client&connId=a%26b&token=t%2F%3F%23%26%3D%2B%20%25");
}

}  // namespace
}  // namespace tessarin::rpc::device_room
