// The newer route set's events translated into the vocabulary the decoder
// reads: one table of single events, then the stateful cases (tool names
// kept per call, the step's model carried to its usage) and the forms.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "harness/opencode/event_translator.hpp"
#include "harness/opencode/questions.hpp"

namespace tessarin::harness::opencode {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The translation written as compact JSON, events joined by " | ".
std::string translate(std::string_view event, ToolNameTable& tools, SessionModelTable& models) {
  std::string out;
  for (const auto& e : dispatch_event(parse(event), tools, models)) {
    if (!out.empty()) out += " | ";
    out += json::write(e);
  }
  return out;
}

struct Row {
  const char* event;
  const char* expected;
};

TEST(OpenCodeEventTranslator, SingleEventsTranslateByTheTable) {
  const Row rows[] = {
      {R"({"type":"session.execution.started","data":{"sessionID":"s"}})",
       R"({"type":"session.status","properties":{"sessionID":"s","status":{"type":"busy"}}})"},
      {R"({"type":"session.execution.succeeded","data":{"sessionID":"s"}})",
       R"({"type":"session.idle","properties":{"sessionID":"s"}})"},
      {R"({"type":"session.execution.failed","data":{"sessionID":"s","error":{"type":"APIError","message":"boom"}}})",
       R"({"type":"session.error","properties":{"sessionID":"s","error":{"name":"APIError","data":{"message":"boom"}}}} | )"
       R"({"type":"session.idle","properties":{"sessionID":"s"}})"},
      // A message-less error takes the error's type as its message.
      {R"({"type":"session.execution.failed","data":{"sessionID":"s","error":{"type":"Overloaded","message":""}}})",
       R"({"type":"session.error","properties":{"sessionID":"s","error":{"name":"Overloaded","data":{"message":"Overloaded"}}}} | )"
       R"({"type":"session.idle","properties":{"sessionID":"s"}})"},
      {R"({"type":"session.execution.interrupted","data":{"sessionID":"s"}})",
       R"({"type":"session.interrupted","properties":{"sessionID":"s"}})"},
      {R"({"type":"session.status","data":{"sessionID":"s","status":{"type":"idle"},"x":1}})",
       R"({"type":"session.status","properties":{"sessionID":"s","status":{"type":"idle"},"x":1}})"},
      {R"({"type":"session.retry.scheduled","data":{"sessionID":"s","attempt":2,"at":99,"error":{"message":"rate limited"}}})",
       R"({"type":"session.status","properties":{"sessionID":"s","status":{"type":"retry","attempt":2,"next":99,"message":"rate limited"}}})"},
      {R"({"type":"session.retry.scheduled","data":{"sessionID":"s","error":{"message":"","type":""}}})",
       R"({"type":"session.status","properties":{"sessionID":"s","status":{"type":"retry","attempt":null,"next":null,"message":""}}})"},
      {R"({"type":"session.retry.scheduled","data":{"sessionID":"s"}})",
       R"({"type":"session.status","properties":{"sessionID":"s","status":{"type":"retry","attempt":null,"next":null,"message":"provider retry"}}})"},
      {R"({"type":"session.text.started","data":{"sessionID":"s","assistantMessageID":"m","ordinal":1}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"s","id":"m:t1","messageID":"m","type":"text","text":""}}})"},
      {R"({"type":"session.reasoning.ended","data":{"sessionID":"s","assistantMessageID":"m","text":"hm"}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"s","id":"m:r0","messageID":"m","type":"reasoning","text":"hm"}}})"},
      {R"({"type":"session.reasoning.delta","data":{"sessionID":"s","assistantMessageID":"m","ordinal":3,"delta":"x"}})",
       R"({"type":"message.part.delta","properties":{"sessionID":"s","messageID":"m","partID":"m:r3","field":"text","delta":"x"}})"},
      // Negative and fractional ordinals count as 0.
      {R"({"type":"session.reasoning.delta","data":{"sessionID":"s","assistantMessageID":"m","ordinal":-2,"delta":"x"}})",
       R"({"type":"message.part.delta","properties":{"sessionID":"s","messageID":"m","partID":"m:r0","field":"text","delta":"x"}})"},
      {R"({"type":"session.text.delta","data":{"sessionID":"s","assistantMessageID":"m","ordinal":1.5}})",
       R"({"type":"message.part.delta","properties":{"sessionID":"s","messageID":"m","partID":"m:t0","field":"text","delta":""}})"},
      {R"({"type":"session.text.delta","data":{"sessionID":"s","delta":null}})",
       R"({"type":"message.part.delta","properties":{"sessionID":"s","messageID":null,"partID":":t0","field":"text","delta":null}})"},
      // A tool event of a message-less call: an empty middle field, a null message id.
      {R"({"type":"session.tool.called","data":{"sessionID":"s","id":"c","input":{"a":1}}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"s","messageID":null,"id":"s::c","callID":"s::c","type":"tool","tool":"","state":{"status":"running","input":{"a":1}}}}})"},
      {R"({"type":"session.tool.failed","data":{"sessionID":"s","id":"c","error":"denied"}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"s","messageID":null,"id":"s::c","callID":"s::c","type":"tool","tool":"","state":{"status":"error","error":"denied"}}}})"},
      {R"({"type":"session.step.failed","data":{"sessionID":"s","error":{"type":"aborted"}}})", ""},
      {R"({"type":"session.step.failed","data":{"sessionID":"s","error":{"type":"x","message":"y"}}})",
       R"({"type":"session.warning","properties":{"sessionID":"s","error":{"name":"x","data":{"message":"y"}}}})"},
      {R"({"type":"session.step.failed","data":{"sessionID":"s"}})",
       R"({"type":"session.warning","properties":{"sessionID":"s","error":{"name":"","data":{"message":""}}}})"},
      {R"({"type":"session.step.ended","data":{"sessionID":"s"}})", ""},
      {R"({"type":"session.step.ended","data":{"sessionID":"s","tokens":{"input":5}}})",
       R"({"type":"message.updated","properties":{"info":{"sessionID":"s","id":"usage","role":"assistant","tokens":{"input":5}}}})"},
      {R"({"type":"session.usage.updated","data":{"sessionID":"s","tokens":{}}})", ""},
      {R"({"type":"session.created","data":{"sessionID":"c","parentID":"s","slug":"sl"}})",
       R"({"type":"session.created","properties":{"info":{"id":"c","parentID":"s","title":"sl"}}})"},
      {R"({"type":"session.created","data":{"sessionID":"c","title":null,"slug":"sl"}})",
       R"({"type":"session.created","properties":{"info":{"id":"c","parentID":null,"title":null}}})"},
      {R"({"type":"permission.asked","data":{"sessionID":"s","id":"","permission":"bash"}})",
       R"({"type":"permission.asked","properties":{"sessionID":"s","id":"","permission":"bash"}})"},
      {R"({"type":"permission.asked","data":{"sessionID":"s","id":7}})", ""},
      // No session, an empty one, no object, or the older vocabulary: nothing.
      {R"({"type":"session.status","data":{"sessionID":"","status":{"type":"busy"}}})", ""},
      {R"({"type":"session.execution.started","data":{}})", ""},
      {R"({"type":"session.execution.started","data":"s"})", ""},
      {R"({"type":"message.part.updated","properties":{"part":{"sessionID":"s"}},"data":{"sessionID":"s"}})", ""},
      {R"([1])", ""},
  };
  for (const auto& row : rows) {
    ToolNameTable tools;
    SessionModelTable models;
    EXPECT_EQ(translate(row.event, tools, models), row.expected) << row.event;
    EXPECT_TRUE(tools.empty() && models.empty()) << row.event;
  }
}

TEST(OpenCodeEventTranslator, OnePartKeepsOneIdFromStartToEnd) {
  ToolNameTable tools;
  SessionModelTable models;
  const std::string data = R"("data":{"sessionID":"s","assistantMessageID":"m","ordinal":2,"delta":"a"})";
  for (const char* type : {"session.text.started", "session.text.delta", "session.text.delta", "session.text.ended"}) {
    auto out = dispatch_event(parse(std::string(R"({"type":")") + type + "\"," + data + "}"), tools, models);
    ASSERT_EQ(out.size(), 1u) << type;
    const auto& p = *out[0].find("properties");
    const auto* id = p.find("part") ? p.find("part")->find("id") : p.find("partID");
    ASSERT_TRUE(id && id->is_string()) << type;
    EXPECT_EQ(id->as_string(), "m:t2") << type;
  }
}

TEST(OpenCodeEventTranslator, ToolNamesLiveFromInputStartToTheCallsEnd) {
  ToolNameTable tools;
  SessionModelTable models;
  const auto tool_of = [&](std::string_view event) {
    auto out = dispatch_event(parse(event), tools, models);
    EXPECT_EQ(out.size(), 1u) << event;
    return out.empty() ? std::string("?") : json::write(*out[0].find("properties")->find("part")->find("tool"));
  };
  EXPECT_EQ(tool_of(R"({"type":"session.tool.input.started","data":{"sessionID":"s","assistantMessageID":"m","id":"c","name":"bash"}})"),
            "\"bash\"");
  EXPECT_EQ(tool_of(R"({"type":"session.tool.called","data":{"sessionID":"s","assistantMessageID":"m","id":"c"}})"), "\"bash\"");
  EXPECT_EQ(tool_of(R"({"type":"session.tool.called","data":{"sessionID":"s","assistantMessageID":"m","id":"c"}})"), "\"bash\"");
  // Another message's call of the same id is another call.
  EXPECT_EQ(tool_of(R"({"type":"session.tool.progress","data":{"sessionID":"s","assistantMessageID":"n","id":"c"}})"), "\"\"");
  auto success = dispatch_event(
      parse(R"({"type":"session.tool.success","data":{"sessionID":"s","assistantMessageID":"m","id":"c","content":[{"text":"a"},{"x":1},{"text":"b"}]}})"),
      tools, models);
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(json::write(*success[0].find("properties")->find("part")),
            R"({"sessionID":"s","messageID":"m","id":"s:m:c","callID":"s:m:c","type":"tool","tool":"bash","state":{"status":"completed","output":"a\nb"}})");
  EXPECT_TRUE(tools.empty());
  EXPECT_EQ(tool_of(R"({"type":"session.tool.progress","data":{"sessionID":"s","assistantMessageID":"m","id":"c"}})"), "\"\"");

  // A failed execution forgets that session's calls and no other's.
  (void)dispatch_event(parse(R"({"type":"session.tool.input.started","data":{"sessionID":"s","assistantMessageID":"m","id":"1","name":"read"}})"), tools, models);
  (void)dispatch_event(parse(R"({"type":"session.tool.input.started","data":{"sessionID":"s","assistantMessageID":"k","id":"2","name":"edit"}})"), tools, models);
  (void)dispatch_event(parse(R"({"type":"session.tool.input.started","data":{"sessionID":"o","assistantMessageID":"m","id":"1","name":"grep"}})"), tools, models);
  auto failed = dispatch_event(parse(R"({"type":"session.execution.failed","data":{"sessionID":"s"}})"), tools, models);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(json::write(*failed[0].find("type")), "\"session.error\"");
  EXPECT_EQ(json::write(*failed[1].find("type")), "\"session.idle\"");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools.begin()->second, "grep");
}

TEST(OpenCodeEventTranslator, UsageCarriesTheModelOfTheSessionsLastStep) {
  ToolNameTable tools;
  SessionModelTable models;
  EXPECT_EQ(translate(R"({"type":"session.step.started","data":{"sessionID":"s","assistantMessageID":"m","model":{"providerID":"fake","id":"fake-model"}}})",
                      tools, models),
            R"({"type":"message.updated","properties":{"info":{"sessionID":"s","id":"m","role":"assistant"}}})");
  // A step without a usable model leaves the one before.
  (void)translate(R"({"type":"session.step.started","data":{"sessionID":"s","model":{"providerID":"","id":"x"}}})", tools, models);
  EXPECT_EQ(translate(R"({"type":"session.step.ended","data":{"sessionID":"s","tokens":{"input":3,"output":4}}})", tools, models),
            R"({"type":"message.updated","properties":{"info":{"sessionID":"s","id":"usage","role":"assistant","tokens":{"input":3,"output":4},"providerID":"fake","modelID":"fake-model"}}})");
  EXPECT_EQ(translate(R"({"type":"session.step.ended","data":{"sessionID":"other","tokens":{}}})", tools, models),
            R"({"type":"message.updated","properties":{"info":{"sessionID":"other","id":"usage","role":"assistant","tokens":{}}}})");
}

TEST(OpenCodeEventTranslator, QuestionFormsBecomeQuestionEvents) {
  ToolNameTable tools;
  SessionModelTable models;
  // Without a session id in data, and with the form under "form" or as data itself.
  const std::string form =
      R"({"id":"f1","sessionID":"s","metadata":{"kind":"question"},"fields":[)"
      R"({"key":"color","title":"Colour","description":"  ","type":"select","options":[{"value":"red","label":"Red"},{"label":"Blue"},{"x":1},3]},)"
      R"({"title":"","description":"Which files?","type":"multiselect"},)"
      R"({"title":"   "},7]})";
  const std::string expected =
      R"({"type":"question.asked","properties":{"id":"f1","sessionID":"s","form":true,"questions":[)"
      R"({"key":"color","header":"Colour","question":"Colour","multiple":false,"options":[{"label":"red"},{"label":"Blue"}]},)"
      R"({"key":"","header":"Question","question":"Which files?","multiple":true,"options":[]}]}})";
  EXPECT_EQ(translate(R"({"type":"form.created","data":{"form":)" + form + "}}", tools, models), expected);
  EXPECT_EQ(translate(R"({"type":"form.created","data":)" + form + "}", tools, models), expected);
  // Not a question form, or nothing to ask: no event.
  EXPECT_EQ(translate(R"({"type":"form.created","data":{"id":"f","sessionID":"s","metadata":{"kind":"confirm"},"fields":[{"title":"t"}]}})",
                      tools, models),
            "");
  EXPECT_EQ(translate(R"({"type":"form.created","data":{"id":"f","sessionID":"s","metadata":{"kind":"question"},"fields":[{"title":" "}]}})",
                      tools, models),
            "");

  // The converted fields read back as questions, keyless ones by position.
  auto event = form_question_event(parse(form));
  ASSERT_EQ(event.size(), 1u);
  const auto& questions = event[0].find("properties")->find("questions")->as_array();
  auto first = parse_question(questions[0], 0);
  auto second = parse_question(questions[1], 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, "color");
  EXPECT_EQ(second->first, "q1");
  EXPECT_TRUE(second->second.multi_select);

  // The answer goes back keyed by field: the first label, or all of them.
  std::vector<KeyedQuestion> asked{*first, *second};
  std::vector<doc::UserInputAnswer> answers{{first->second.id, {"red", "Blue"}}};
  EXPECT_EQ(json::write(form_answer_body(asked, answers)), R"({"answer":{"color":"red","q1":[]}})");
  answers = {{second->second.id, {"a", "b"}}};
  EXPECT_EQ(json::write(form_answer_body(asked, answers)), R"({"answer":{"color":"","q1":["a","b"]}})");
}

}  // namespace
}  // namespace tessarin::harness::opencode
