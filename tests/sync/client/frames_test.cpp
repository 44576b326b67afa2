// The chat room frames byte for byte, the splitter's unparseable cases and
// the header readers' rules.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "sync/chat/frames.hpp"
#include "sync/chat/http_fallback.hpp"

namespace tessarin::sync {
namespace {

std::string le32(std::uint32_t n) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out;
}

TEST(ChatFrames, ClientFramesAreKindLengthHeaderPayload) {
  struct Case {
    const char* name;
    std::string frame;
    std::uint8_t kind;
    std::string header;
    std::string payload;
  };
  const Case cases[] = {
      {"pull", pull_frame(7, false), 3, R"({"after":7,"excludeOwn":false})", ""},
      {"probe", probe_frame(), 9, "{}", ""},
      {"hello", hello_frame(42, "dev-1"), 1, R"({"cursor":42,"device":"dev-1"})", ""},
      {"push", push_frame("b-1", std::string("\0\x01\xff", 3)), 6, R"({"batchId":"b-1"})", std::string("\0\x01\xff", 3)},
      {"presence", presence_frame(1700, "here"), 8, R"({"at":1700})", "here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame, std::string(1, static_cast<char>(c.kind)) + le32(c.header.size()) + c.header + c.payload);
  }
  EXPECT_EQ(pull_frame(7, false).size(), 35u);
  EXPECT_EQ(probe_frame().size(), 7u);
}

TEST(ChatFrames, SplitReadsWhatTheWritersWrite) {
  auto frame = split_frame(push_frame("b-9", "payload bytes"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 6);
  EXPECT_EQ(frame->payload, "payload bytes");
  ASSERT_TRUE(frame->header.find("batchId"));
  EXPECT_EQ(frame->header.find("batchId")->as_string(), "b-9");

  // A header of exactly 4096 bytes is still read.
  const std::string big = R"({"k":")" + std::string(4096 - 8, 'x') + R"("})";
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_TRUE(split_frame(encode_frame(4, big, "p")));
}

TEST(ChatFrames, UnparseableMessages) {
  const std::string ok = R"({"a":1})";
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"four bytes", std::string("\x04\x00\x00\x00", 4)},
      {"empty", ""},
      {"header length 4097", std::string(1, '\x04') + le32(4097) + std::string(4097, ' ')},
      {"shorter than its header", std::string(1, '\x04') + le32(ok.size() + 1) + ok},
      {"array header", encode_frame(4, "[1,2]")},
      {"number header", encode_frame(4, "7")},
      {"not JSON", encode_frame(4, "{nope")},
      {"empty header", encode_frame(4, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(split_frame(c.message));
  }
}

json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(ChatFrames, StateHeaderTakesObjectsAndArraysOfFourToSix) {
  auto full = read_state_header(parsed(
      R"({"headSeq":9,"seqFloor":2,"checkpointSeq":5,"checkpointSize":100,"rowCount":4,"rowBytes":80,"x":[]})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (StateHeader{9, 2, 5, 100, 4, 80}));
  auto four = read_state_header(parsed("[9,2,5,100]"));
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (StateHeader{9, 2, 5, 100, 0, 0}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {R"({"headSeq":9,"seqFloor":2,"checkpointSeq":5})", "missing field `checkpointSize`"},
      {R"({"headSeq":9,"headSeq":9,"seqFloor":2,"checkpointSeq":5,"checkpointSize":1})", "duplicate field `headSeq`"},
      {"[9,2,5]", "invalid length 3"},
      {"[9,2,5,1,1,1,1]", "invalid length"},
      {R"({"headSeq":"9","seqFloor":2,"checkpointSeq":5,"checkpointSize":1})", "invalid type"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = read_state_header(parsed(c.text));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(ChatFrames, AckProbeAndRowHeaders) {
  auto ack = read_ack_header(parsed(R"({"batchId":"b","seq":3,"other":1})"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->batch_id, "b");
  EXPECT_EQ(ack->seq, 3u);
  EXPECT_FALSE(ack->dup);
  auto ack3 = read_ack_header(parsed(R"(["b",3,true])"));
  ASSERT_TRUE(ack3);
  EXPECT_TRUE(ack3->dup);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad_acks[] = {
      {R"({"seq":3})", "missing field `batchId`"},
      {R"({"batchId":"b"})", "missing field `seq`"},
      {R"(["b"])", "invalid length 1"},
      {R"(["b",3,true,4])", "invalid length"},
      {R"({"batchId":"b","seq":3,"seq":4})", "duplicate field `seq`"},
  };
  for (const auto& c : bad_acks) {
    SCOPED_TRACE(c.text);
    auto r = read_ack_header(parsed(c.text));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }

  EXPECT_EQ(read_probe_ok_header(parsed("[12]"))->head_seq, 12u);
  EXPECT_FALSE(read_probe_ok_header(parsed("{}")));
  EXPECT_FALSE(read_probe_ok_header(parsed("[1,2]")));
  EXPECT_EQ(read_rows_done_header(parsed(R"({"headSeq":4})"))->head_seq, 4u);
  auto row = read_row_header(parsed(R"({"seq":5,"device":"d","batchId":"b"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->seq, 5u);
  EXPECT_EQ(row->device, "d");
  EXPECT_FALSE(read_row_header(parsed(R"({"device":"d"})")));
  EXPECT_FALSE(read_row_header(parsed(R"({"seq":-1})")));
}

// A row's header is read as its frame is split; one that does not read
// cleanly stays a value, so the row's reading fails with the codec's error
// as before, and one that is no object still makes the frame unparseable.
TEST(ChatFrames, RowHeadersAreReadAsTheFrameIsSplit) {
  struct Case {
    const char* header;
    bool splits;
    const char* read;  // "ok" or a part of the error
  };
  const Case cases[] = {
      {R"({"seq":5,"device":"d","batchId":"b"})", true, "ok"},
      {R"({"batchId":"b","x":[1,{"y":2}],"seq":5,"device":"d"})", true, "ok"},
      {R"({"seq":5,"device":"d","batchId":"b","seq":6})", true, "duplicate field `seq`"},
      {R"({"device":"d"})", true, "missing field `seq`"},
      {R"({"seq":"5"})", true, "invalid type"},
      {R"({"seq":5,"device":null})", true, "invalid type: null"},
      {R"([5,"d","b"])", false, ""},
      {R"({"seq":5)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    for (bool moved : {false, true}) {
      std::string message = encode_frame(frame_kind::row, c.header, "row bytes");
      auto frame = moved ? split_frame(std::move(message)) : split_frame(std::string_view(message));
      ASSERT_EQ(frame.has_value(), c.splits);
      if (!frame) continue;
      EXPECT_EQ(frame->payload, "row bytes");
      auto row = frame->row ? Result<RowHeader>(*frame->row) : read_row_header(frame->header);
      if (std::string_view(c.read) == "ok") {
        ASSERT_TRUE(frame->row);
        EXPECT_EQ(frame->row->seq, 5u);
        EXPECT_EQ(frame->row->device, "d");
        EXPECT_EQ(frame->row->batch_id, "b");
        continue;
      }
      EXPECT_FALSE(frame->row);
      ASSERT_FALSE(row);
      EXPECT_NE(row.error().message().find(c.read), std::string::npos) << row.error().message();
    }
  }
  // Other frames keep their header as a value.
  auto ack = split_frame(encode_frame(frame_kind::ack, R"({"batchId":"b","seq":3})"));
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->row);
  EXPECT_EQ(read_ack_header(ack->header)->seq, 3u);
}

TEST(ChatFrames, ErrorHeaderIsReadLeniently) {
  struct Case {
    const char* text;
    ErrorHeader want;
  };
  const Case cases[] = {
      {R"({"code":"quota","message":"slow down","batchId":"b"})", {"quota", "slow down", "b"}},
      {R"({"code":5,"message":["x"]})", {"?", "", ""}},
      {"{}", {"?", "", ""}},
      {"[1]", {"?", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_error_header(parsed(c.text));
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.batch_id, c.want.batch_id);
  }
}

TEST(ChatFrames, FramedBodiesRoundTripAndRejectCutOnes) {
  const std::vector<std::string> messages{encode_frame(4, R"({"seq":1})", "row"), encode_frame(5, R"({"headSeq":1})")};
  auto body = framed_body(messages);
  auto frames = split_framed_body(body);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].payload, "row");
  EXPECT_EQ((*frames)[1].kind, 5);
  EXPECT_TRUE(split_framed_body("")->empty());
  EXPECT_FALSE(split_framed_body(body.substr(0, body.size() - 1)));
  EXPECT_FALSE(split_framed_body(body + "\x01"));
}

}  // namespace
}  // namespace tessarin::sync
