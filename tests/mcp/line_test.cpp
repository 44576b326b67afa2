// The bridge's reading of one input line: what is skipped, what is answered
// at once, and what becomes a request or a notification.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "mcp/bridge/line.hpp"

namespace tessarin::mcp::bridge {
namespace {

// Whether an id key is present decides most cases. With an id but no string method the line is
// skipped; with neither it is answered with an error. A null id still counts as present, so that
// line is a request and not a notification.
TEST(McpLine, ClassifiesEachKindOfLine) {
  struct Case {
    std::string line;
    std::string expect;  // "skip", "note:<method>", "request:<method> <id> <params>" or the reply text
  };
  // The jsonrpc member is not checked, so "1.0" or none at all passes. The id may be any JSON
  // value and is kept as sent, and absent params read as null.
  const std::vector<Case> cases = {
      {"", "skip"},
      {" \t  ", "skip"},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {R"({"id":7})", "skip"},
      {R"({"id":7,"method":5})", "skip"},
      {R"({"jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"method":3})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"method":"ping"})", "note:ping"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "note:notifications/initialized"},
      {R"({"id":null,"method":"ping"})", "request:ping null null"},
      {R"(  {"id":"s","method":"tools/list","params":[1]}  )", R"(request:tools/list "s" [1])"},
      {R"({"method":"x","id":{"a":1},"jsonrpc":"1.0"})", R"(request:x {"a":1} null)"},
      {R"({"id":2.5,"method":"ping","extra":true})", "request:ping 2.5 null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto action = classify_line(c.line);
    std::string got;
    if (std::holds_alternative<SkipLine>(action)) got = "skip";
    else if (auto* n = std::get_if<NotificationLine>(&action)) got = "note:" + n->method;
    else if (auto* r = std::get_if<ReplyLine>(&action)) got = r->text;
    else {
      // The last branch uses std::get, which throws if the action is some other kind, so a
      // mismatch can't pass unnoticed.
      auto& q = std::get<RequestLine>(action);
      got = "request:" + q.method + " " + json::write(q.id) + " " + json::write(q.params);
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(McpLine, AnUnparsableLineNamesWhereTheReaderStopped) {
  // These are an object cut off at once, one cut off after a comma, an incomplete literal, and
  // text after a complete value.
  for (std::string line : {"{", R"({"id":1,)", "nul", R"({"a":1} x)"}) {
    SCOPED_TRACE(line);
    auto action = classify_line(line);
    auto* reply = std::get_if<ReplyLine>(&action);
    ASSERT_NE(reply, nullptr);
    auto value = json::parse(reply->text);
    ASSERT_TRUE(value);
    // Even the line that had already given "id":1 is answered with a null id, as nothing from an
    // unparsable line is used.
    EXPECT_TRUE(value->find("id")->is_null());
    EXPECT_EQ(json::write(*value->find("error")->find("code")), "-32700");
    auto message = value->find("error")->find("message")->as_string();
    EXPECT_TRUE(message.starts_with("parse error: ")) << message;
    EXPECT_NE(message.find("line 1 column"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace tessarin::mcp::bridge
