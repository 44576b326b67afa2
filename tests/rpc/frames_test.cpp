// The JSON frames of the local channel and the RPC error texts.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "rpc/error.hpp"
#include "rpc/frames.hpp"

namespace tessarin::rpc {
namespace {

// Each text is read and written back, which shows the normal form: id, method, params, cancel in
// that order, with unknown members, null params and a false cancel left out. An array is read by
// position in the same order, so [5,null,null,true] is a cancel of id 5. The malformed cases
// include ids that are negative, fractional, repeated or one above the largest 64-bit value.
TEST(ClientFrames, ReadAndWriteBack) {
  struct Case {
    std::string_view text;
    std::string_view written;  // empty: malformed
    // Both flags can be false: {"id":1} has neither a method nor a cancel. With both members
    // present, cancel wins and the frame is not a call.
    bool call;
    bool cancel;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"EngineInfo"})", R"({"id":1,"method":"EngineInfo"})", true, false},
      {R"({"id":1,"method":"EngineInfo","params":null})", R"({"id":1,"method":"EngineInfo"})", true, false},
      {R"({"params":{"a":1},"method":"X","id":2})", R"({"id":2,"method":"X","params":{"a":1}})", true, false},
      {R"({"id":1,"cancel":false})", R"({"id":1})", false, false},
      {R"({"id":1,"cancel":true,"method":"ListRepos"})", R"({"id":1,"method":"ListRepos","cancel":true})", false,
       true},
      {R"({"id":3,"method":"ListRepos","chatId":"x"})", R"({"id":3,"method":"ListRepos"})", true, false},
      {R"([5,"ListRepos"])", R"({"id":5,"method":"ListRepos"})", true, false},
      {R"([5,null,null,true])", R"({"id":5,"cancel":true})", false, true},
      {R"({"id":18446744073709551615,"method":"M"})", R"({"id":18446744073709551615,"method":"M"})", true, false},
      {R"({"id":1,"cancel":null})", "", false, false},
      {R"({"id":-1,"method":"M"})", "", false, false},
      {R"({"id":1.5,"method":"M"})", "", false, false},
      {R"({"id":1e2,"method":"M"})", "", false, false},
      {R"({"id":18446744073709551616,"method":"M"})", "", false, false},
      {R"({"method":"M"})", "", false, false},
      {R"({"id":1,"id":2,"method":"M"})", "", false, false},
      {R"({"id":1,"method":5})", "", false, false},
      {R"([])", "", false, false},
      {R"([1,"M",null,false,5])", "", false, false},
      {R"("text")", "", false, false},
      {R"({"id":1} x)", "", false, false},
  };
  for (const auto& c : cases) {
    auto frame = read_client_frame(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(frame) << c.text;
      // There is no frame to write back or to query after a failed read.
      continue;
    }
    ASSERT_TRUE(frame) << c.text << ": " << frame.error().message();
    EXPECT_EQ(write_client_frame(*frame), c.written) << c.text;
    EXPECT_EQ(frame->is_call(), c.call) << c.text;
    EXPECT_EQ(frame->is_cancel(), c.cancel) << c.text;
  }
}

// write_call_frame takes the parts directly, while write_client_frame takes a filled record, and
// both must give the same bytes. The 6 params, 4 methods and 3 ids make 72 combinations, among
// them null params, an empty method, characters that need escaping, UTF-8 text and the largest
// 64-bit id. Reading each text back guards against both writers making the same mistake.
TEST(ClientFrames, ACallFrameWrittenStraightMatchesTheRecordWriter) {
  const std::string_view params[] = {"null", "1", R"({"a":[1,2.5,"x"],"b":null})", R"("q\"uote\n")", "[]", "{}"};
  const std::string_view methods[] = {"EngineInfo", "", "quote\"back\\slash\x01", "caf\xc3\xa9"};
  const std::uint64_t ids[] = {0, 7, 18446744073709551615u};
  for (auto p : params) {
    auto value = json::parse(p);
    ASSERT_TRUE(value) << p;
    for (auto m : methods) {
      for (auto id : ids) {
        const auto straight = write_call_frame(id, m, *value);
        EXPECT_EQ(straight, write_client_frame(ClientFrame{id, std::string(m), *value, false})) << straight;
        auto back = read_client_frame(straight);
        ASSERT_TRUE(back) << straight;
        EXPECT_EQ(back->method, std::string(m));
        EXPECT_EQ(back->params, *value);
      }
    }
  }
}

// A call that may be sent again carries its resend key as the last member,
// written the same straight and by the record; a reader that knows nothing
// of it (a frame without the member) reads the rest alike.
TEST(ClientFrames, AResendKeyTravelsAsAnOptionalLastMember) {
  const auto params = *json::parse(R"({"chatId":"c1"})");
  const auto straight = write_call_frame(9, "QueueMessage", params, std::string_view("k-1"));
  EXPECT_EQ(straight, R"({"id":9,"method":"QueueMessage","params":{"chatId":"c1"},"resendKey":"k-1"})");
  // The record's fields are id, method, params, cancel and resend key. The earlier test leaves out
  // the last one, which then counts as no key.
  EXPECT_EQ(straight, write_client_frame(ClientFrame{9, std::string("QueueMessage"), params, false, "k-1"}));
  auto back = read_client_frame(straight);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->resend_key, "k-1");
  EXPECT_EQ(back->params, params);
  auto plain = read_client_frame(R"({"id":9,"method":"QueueMessage","params":{"chatId":"c1"}})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->resend_key);
  // Without the argument the member is left out entirely and not written as null, so the text
  // equals the plain frame read above.
  EXPECT_EQ(write_call_frame(9, "QueueMessage", params), R"({"id":9,"method":"QueueMessage","params":{"chatId":"c1"}})");
}

// The frame's own object counts as one level. With 127 arrays in params the depth is 128 and is
// accepted; with 128 arrays it is 129 and is refused.
TEST(ClientFrames, NestingBeyond128LevelsIsMalformed) {
  auto nested = [](int depth) {
    return R"({"id":1,"method":"M","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_client_frame(nested(127)));
  EXPECT_FALSE(read_client_frame(nested(128)));
}

// The direct writers for ok, item and err frames must give the same bytes as the record writer.
// Values cover null, negative, fractional and very large numbers, escapes and nesting; the error
// texts cover the empty string, quotes, a control character and UTF-8.
TEST(ServerFrames, FramesWrittenStraightMatchTheRecordWriter) {
  const std::string_view values[] = {"null", "0", "-3", "2.5", "1e300", R"("q\"uote\n\u0001")", "[]", "{}",
                                     R"({"a":[1,2.5,"x"],"b":null,"c":{"d":true}})"};
  const std::string_view texts[] = {"", "unknown method: ListRepos", "quote\"back\\slash\x01", "caf\xc3\xa9"};
  const std::uint64_t ids[] = {0, 7, 18446744073709551615u};
  for (auto id : ids) {
    for (auto v : values) {
      auto value = json::parse(v);
      ASSERT_TRUE(value) << v;
      EXPECT_EQ(write_ok_frame(id, *value), write_server_frame(ServerFrame::ok_frame(id, *value)));
      EXPECT_EQ(write_item_frame(id, *value), write_server_frame(ServerFrame::item_frame(id, *value)));
    }
    for (auto t : texts)
      EXPECT_EQ(write_err_frame(id, t), write_server_frame(ServerFrame::err_frame(id, std::string(t))));
  }
}

// Null means something different for each member. For ok it is a result whose value is null, for
// err it counts as absent, and for done it makes the frame malformed.
TEST(ServerFrames, AbsentAndNullAreDifferent) {
  auto ok_null = read_server_frame(R"({"id":2,"ok":null})");
  ASSERT_TRUE(ok_null);
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(ok_null->ok.has_value());
  EXPECT_TRUE(ok_null->ok->is_null());
  EXPECT_EQ(write_server_frame(*ok_null), R"({"id":2,"ok":null})");

  auto err_null = read_server_frame(R"({"id":2,"err":null})");
  ASSERT_TRUE(err_null);
  // The frame is still accepted, although it then carries neither a result nor an error.
  EXPECT_FALSE(err_null->err.has_value());
  EXPECT_FALSE(err_null->ok.has_value());

  EXPECT_EQ(write_server_frame(ServerFrame::ok_frame(12, json::Object{})), R"({"id":12,"ok":{}})");
  EXPECT_EQ(write_server_frame(ServerFrame::err_frame(12, "unknown method: ListRepos")),
            R"({"id":12,"err":"unknown method: ListRepos"})");
  // A default json::Value is null, and a null item is still written out, so a stream can carry
  // nulls without losing an element.
  EXPECT_EQ(write_server_frame(ServerFrame::item_frame(9, json::Value())), R"({"id":9,"item":null})");
  EXPECT_EQ(write_server_frame(ServerFrame::done_frame(9)), R"({"id":9,"done":true})");
  EXPECT_FALSE(read_server_frame(R"({"id":2,"done":null})"));
}

TEST(FrameTexts, SplitAtLineFeedsTrimmedEmptiesSkipped) {
  std::vector<std::string> pieces;
  // Trimming covers Unicode spaces as well: "c" stands between a no-break space (c2 a0) and an em
  // space (e2 80 83). The literal is split before the "c" because a hex escape would otherwise
  // take that letter as one more digit. Splitting gives six pieces, of which three are empty or
  // blank and are skipped.
  for_each_frame_text("a\n   \n\t b \r\n\xc2\xa0" "c\xe2\x80\x83\n\n", [&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
}

// The display text is what an err frame can carry, so reading it back has to work from its prefix
// alone. Only the unknown-method and capability prefixes are checked to restore their own kind.
TEST(RpcErrors, DisplayTextsAndReadingBack) {
  EXPECT_EQ(RpcError::unknown_method("ListRepos").text(), "unknown method: ListRepos");
  EXPECT_EQ(RpcError::bad_params("missing field `chatId`").text(), "bad params: missing field `chatId`");
  EXPECT_EQ(RpcError::capability("x").text(), "capability error: x");
  EXPECT_EQ(RpcError::message("automations are not available").text(), "automations are not available");
  EXPECT_EQ(RpcError::transport("x").text(), "transport: x");
  EXPECT_EQ(RpcError::connection_closed().text(), "connection closed");

  EXPECT_EQ(RpcError::from_display("unknown method: ListRepos"), RpcError::unknown_method("ListRepos"));
  EXPECT_EQ(RpcError::from_display("capability error: no"), RpcError::capability("no"));
  // These kinds come back as plain messages that keep the whole text, prefix included. The kind is
  // lost, but the text shown stays the same: "bad params: x" displays as "bad params: x" again.
  EXPECT_EQ(RpcError::from_display("bad params: x"), RpcError::message("bad params: x"));
  EXPECT_EQ(RpcError::from_display("transport: x"), RpcError::message("transport: x"));

  // Signed out and temporarily unavailable have separate texts, and only the second carries a
  // reason.
  EXPECT_EQ(AccessTokenError::signed_out().text(), "signed out");
  EXPECT_EQ(AccessTokenError::unavailable("timeout").text(), "access token temporarily unavailable: timeout");
}

}  // namespace
}  // namespace tessarin::rpc
