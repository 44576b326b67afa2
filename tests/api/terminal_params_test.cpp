// The terminal methods' params as the window sends them, object and array
// forms, with the reading errors the window sees; and the stream items.
#include "api/terminals/terminal_params.hpp"

#include <gtest/gtest.h>

#include "api_test_util.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::api {
namespace {

template <class T>
std::string read_text(std::string_view text) {
  return testing::read_outcome([](json::Value v) { return json::read_parsed<T>(std::move(v)); }, text);
}

TEST(TerminalParams, ReadOrFailAsTheWindowSeesIt) {
  const std::vector<testing::ReplyCase> open = {
      {read_text<OpenTerminalParams>(R"({"chatId":"c1","cols":80,"rows":24})"), R"({"chatId":"c1","cols":80,"rows":24})"},
      {read_text<OpenTerminalParams>(R"(["c1",80,24])"), R"({"chatId":"c1","cols":80,"rows":24})"},
      {read_text<OpenTerminalParams>(R"(["c1",80])"),
       "error: invalid length 2, expected struct OpenTerminalParams with 4 elements"},
      {read_text<OpenTerminalParams>(R"({"chatId":"c1","cols":70000,"rows":24})"),
       "error: invalid value: integer `70000`, expected u16"},
      {read_text<OpenTerminalParams>(R"({"chatId":"c1","cols":-1,"rows":24})"),
       "error: invalid value: integer `-1`, expected u16"},
      {read_text<OpenTerminalParams>(R"({"chatId":"c1","cols":80.5,"rows":24})"),
       "error: invalid type: floating point `80.5`, expected u16"},
      {read_text<OpenTerminalParams>(R"({"chatId":"c1","cols":80,"rows":24,"cwd":null})"),
       R"({"chatId":"c1","cols":80,"rows":24})"},
      {read_text<OpenTerminalParams>(R"({"chatId":"c1","cols":1,"rows":0,"cwd":"~"})"),
       R"({"chatId":"c1","cols":1,"rows":0,"cwd":"~"})"},
  };
  const std::vector<testing::ReplyCase> others = {
      {read_text<TerminalIdParams>(R"({"id":"t1"})"), "error: missing field `terminalId`"},
      {read_text<TerminalIdParams>("[]"), "error: invalid length 0, expected struct TerminalIdParams with 1 element"},
      {read_text<SubscribeTerminalParams>(R"(["t1"])"), R"({"terminalId":"t1"})"},
      {read_text<SubscribeTerminalParams>(R"({"terminalId":"t1","afterSeq":null})"), R"({"terminalId":"t1"})"},
      {read_text<SubscribeTerminalParams>(R"({"terminalId":"t1","afterSeq":41})"), R"({"terminalId":"t1","afterSeq":41})"},
      {read_text<SubscribeTerminalParams>(R"({"terminalId":"t1","afterSeq":-1})"),
       "error: invalid value: integer `-1`, expected u64"},
      {read_text<SubscribeTerminalParams>("[]"),
       "error: invalid length 0, expected struct SubscribeTerminalParams with 2 elements"},
      {read_text<WriteTerminalParams>(R"(["t1"])"),
       "error: invalid length 1, expected struct WriteTerminalParams with 2 elements"},
      {read_text<ResizeTerminalParams>(R"({"terminalId":"t1","cols":80})"), "error: missing field `rows`"},
      {read_text<ResizeTerminalParams>(R"(["t1",80])"),
       "error: invalid length 2, expected struct ResizeTerminalParams with 3 elements"},
  };
  for (const auto* table : {&open, &others})
    for (const auto& c : *table) EXPECT_EQ(c.text, c.expected);
}

TEST(TerminalEvents, ItemsCarryTheirTypeFirst) {
  EXPECT_EQ(json::write(json::to_value(TerminalEvent{terminal_event::Data{1, "aGk="}})),
            R"({"type":"data","seq":1,"data":"aGk="})");
  EXPECT_EQ(json::write(json::to_value(TerminalEvent{terminal_event::Exit{2, -1}})),
            R"({"type":"exit","seq":2,"exitCode":-1})");
}

}  // namespace
}  // namespace tessarin::api
