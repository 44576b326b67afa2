#include "harness/claude/wire.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::harness::claude {
namespace {

template <class T>
const T* as(const std::optional<ClaudeFrame>& f) {
  return f ? std::get_if<T>(&*f) : nullptr;
}

TEST(ClaudeWire, SystemSessionIdNullReadsInTheSecondAttempt) {
  auto f = read_frame(R"({"type":"system","subtype":"init","session_id":null,"model":"m"})");
  auto* s = as<SystemFrame>(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->session_id, "");
  EXPECT_EQ(s->model, "m");
}

TEST(ClaudeWire, LinesDroppedOrTurnedToOther) {
  struct Case {
    const char* line;
    bool dropped;
    bool other;
  };
  const Case cases[] = {
      {R"({"type":"system","tools":["a",null]})", true, false},                // null list element: both attempts fail
      {R"({"type":"system","task_id":"a","taskId":"b"})", true, false},        // two spellings of one key
      {R"({"type":"system","attempt":-1})", true, false},                      // a count must not be negative
      {R"({"type":"system","attempt":1.5})", true, false},                     // nor fractional
      {R"({"type":"ping"})", false, true},
      {R"([1,2])", false, true},
      {R"("text")", false, true},
      {R"({"no_type":1})", false, true},
      {"not json at all", true, false},
  };
  for (const auto& c : cases) {
    auto f = read_frame(c.line);
    EXPECT_EQ(!f, c.dropped) << c.line;
    EXPECT_EQ(as<OtherFrame>(f) != nullptr, c.other) << c.line;
  }
}

TEST(ClaudeWire, RetryDelayIsANumberAndAliasesRead) {
  auto f = read_frame(R"({"type":"system","subtype":"api_retry","retry_delay_ms":1500,"toolUseId":"t","taskId":"k"})");
  auto* s = as<SystemFrame>(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->retry_delay_ms, 1500.0);
  EXPECT_EQ(s->tool_use_id, "t");
  EXPECT_EQ(s->task_id, "k");
}

TEST(ClaudeWire, SecondAttemptStripsNullsInsideRawInputs) {
  // The null "session_id" fails the first read; the second strips every null,
  // also inside raw members.
  auto f = read_frame(R"({"type":"system","session_id":null,"error":{"path":null,"k":[null,{"x":null}]}})");
  auto* s = as<SystemFrame>(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(json::write(*s->error), R"({"k":[null,{}]})");
  // Without a reason to retry, nulls in raw JSON stay.
  auto g = read_frame(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"path":null}}]}})");
  ASSERT_NE(as<AssistantFrame>(g), nullptr);
  EXPECT_NE(as<AssistantFrame>(g)->frame.message->content.as_array()[0].find("input")->find("path"), nullptr);
}

TEST(ClaudeWire, SurrogateRepair) {
  auto pair = parse_line(R"({"t":"\uD83D\uDE00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->find("t")->as_string(), "\xF0\x9F\x98\x80");
  for (const char* lone : {R"({"t":"a\uD83Db"})", R"({"t":"a\uDE00b"})"}) {
    auto v = parse_line(lone);
    ASSERT_TRUE(v) << lone;
    EXPECT_EQ(v->find("t")->as_string(), "a\xEF\xBF\xBD" "b") << lone;
  }
  // An escaped backslash before "uD83D" is no escape: nothing is repaired and
  // the line parses as it is.
  auto escaped = parse_line(R"({"t":"\\uD83D"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->find("t")->as_string(), "\\uD83D");
  EXPECT_FALSE(parse_line(R"({"t":1,})"));
  EXPECT_EQ(parse_unicode_escape(R"(\u00e9)", 0), 0xE9);
  EXPECT_EQ(parse_unicode_escape(R"(\u00g9)", 0), std::nullopt);
}

TEST(ClaudeWire, ResultFallback) {
  struct Case {
    const char* line;
    bool result;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"type":"result","usage":"x"})", true, false},
      {R"({"type":"result","usage":"x","is_error":true})", true, true},
      {R"({"type":"result","usage":"x","is_error": true})", true, false},
      {R"({"type":"result","subtype":"success","result":"cut off in the mid)", true, false},
      {R"({"note":"type","msg":"hi","type":"result")", false, false},
      {R"({"inner":{"type":"result"},"x":)", false, false},
      {R"({"type":"resul)", false, false},
  };
  for (const auto& c : cases) {
    auto f = read_frame(c.line);
    auto* r = as<ResultFrame>(f);
    EXPECT_EQ(r != nullptr, c.result) << c.line;
    if (!r) continue;
    EXPECT_TRUE(r->unreadable);
    EXPECT_EQ(r->is_error, c.is_error) << c.line;
    EXPECT_EQ(r->subtype, "");
  }
}

TEST(ClaudeWire, ResultReadsDefaultsAndSortsModelUsage) {
  auto f = read_frame(R"({"type":"result","subtype":"success","modelUsage":{"b":{},"a":{}}})");
  auto* r = as<ResultFrame>(f);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->unreadable);
  EXPECT_EQ(r->usage.input_tokens, 0u);
  EXPECT_EQ(r->usage.output_tokens, 0u);
  ASSERT_EQ(r->model_usage.size(), 2u);
  EXPECT_EQ(r->model_usage.begin()->first, "a");
}

TEST(ClaudeWire, OutboundLines) {
  EXPECT_EQ(user_line("u1", std::nullopt, json::Value("hi")),
            R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"},"parent_tool_use_id":null})");
  EXPECT_EQ(user_line("u2", "next", json::Value("x")),
            R"({"type":"user","uuid":"u2","priority":"next","message":{"role":"user","content":"x"},"parent_tool_use_id":null})");
  EXPECT_EQ(control_success_line("r", allow_payload(*json::parse(R"({"a":1})"))),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"allow","updatedInput":{"a":1}}}})");
  EXPECT_EQ(control_error_line("r", "unsupported control request: x"),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"r","error":"unsupported control request: x"}})");
  EXPECT_EQ(control_request_line("tessarin_model_1", json::to_value(SetModelRequest{"set_model", std::nullopt})),
            R"({"type":"control_request","request_id":"tessarin_model_1","request":{"subtype":"set_model","model":null}})");
  EXPECT_EQ(control_request_line("tessarin_stop_1", json::to_value(InterruptRequest{"interrupt", true})),
            R"({"type":"control_request","request_id":"tessarin_stop_1","request":{"subtype":"interrupt","cancel_queued":true}})");
}

}  // namespace
}  // namespace tessarin::harness::claude
