// Transcript frames read and applied, transcripts rendered for agents, and
// get_chat / read_chat over scripted WatchDocMessages streams.
#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "mcp/transcript/render.hpp"
#include "mcp/transcript/transcript_frames.hpp"
#include "read_tools_fixture.hpp"

namespace tessarin::mcp {
namespace {

using test_support::at;
using test_support::member;
using test_support::parse;
using test_support::ReadTools;
using tessarin::test::FakeEngine;

// Checks the transcript path in three stages: frames are parsed and applied to a held transcript,
// entries are rendered into the messages an agent sees, and the chat tools run both over a
// scripted stream. The small builders here write JSON by plain concatenation, so their arguments
// must already be valid JSON pieces, and extra members must start with a comma. Frame tests reduce
// the outcome to the ids held or the first error, rendering tests compare written JSON, and the
// chat tests script the snapshots and the stream before calling a tool.
std::string entry(std::string id, std::string parts = "[]", std::string extra = "") {
  return R"({"id":")" + id + R"(","role":"assistant","parts":)" + parts +
         R"(,"createdAt":1500,"deviceId":"d")" + extra + "}";
}
// The text goes between the quotes unescaped, so a quote or backslash in it must be escaped by the
// caller.
std::string text_part(std::string id, std::string text) {
  return R"({"kind":"text","id":")" + id + R"(","text":")" + text + R"("})";
}

std::string ids(const Transcript& transcript) {
  std::string out;
  for (const auto& e : transcript) out += (out.empty() ? "" : ",") + e.id;
  return out;
}

// Applies the frames in order; the ids held, or the first failure's text.
std::string apply_all(const std::vector<std::string>& frames) {
  // All frames of a case build on this one transcript, which starts empty. The first failure ends
  // the run; the "unreadable: " prefix tells a frame that could not be parsed from one that parsed
  // but did not fit the transcript.
  Transcript transcript;
  for (const auto& text : frames) {
    auto frame = read_transcript_frame(parse(text));
    if (!frame) return "unreadable: " + frame.error().message();
    if (auto applied = apply_frame(transcript, std::move(*frame)); !applied) return applied.error().message();
  }
  return ids(transcript);
}

TEST(TranscriptFrames, ReadAndApplied) {
  // The entry the append cases aim at: its part p holds "he", so adding "llo" makes five bytes.
  const std::string a = entry("a", "[" + text_part("p", "he") + "]");
  // A reset replaces what is held. In a delta, an upsert with a null or absent anchor goes to the
  // front: from a,b, removing b, putting c after a and z first gives z,a,c. Both len and count
  // state the result after the change, not the size of the change: "he" plus "llo" must say 5, and
  // removing the only entry must say 0. One malformed entry or part, such as an unknown status or
  // a part without an id, makes the whole frame unreadable.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{R"({"reset":[)" + entry("a") + "," + entry("b") + "]}"}, "a,b"},
      {{R"({"reset":[)" + entry("a") + R"(],"count":7})"}, "a"},  // a readable reset wins over count
      {{R"({"reset":"junk","count":0})"}, ""},                    // unreadable reset: a Delta
      {{R"({"count":0})"}, ""},
      {{R"({"upsert":[{"entry":)" + entry("x") + R"(}],"count":1})", R"({"reset":[)" + entry("a") + "]}"}, "a"},
      {{R"({"reset":[)" + entry("a") + "," + entry("b") + "]}",
        R"({"upsert":[{"after":"a","entry":)" + entry("c") + R"(},{"after":null,"entry":)" + entry("z") +
            R"(}],"remove":["b"],"count":3})"},
       "z,a,c"},
      {{R"({"reset":[)" + entry("a") + "," + entry("b") + "]}",
        R"({"upsert":[{"after":"b","entry":)" + entry("a") + R"(}],"count":2})"},
       "b,a"},  // an upsert of a held id moves it
      {{R"({"reset":[)" + entry("a") + "]}", R"({"upsert":[{"after":"nope","entry":)" + entry("b") + R"(}],"count":2})"},
       "missing anchor nope"},
      {{R"({"reset":[)" + a + "]}", R"({"append":[{"entry":"a","part":"p","text":"llo","len":5}],"count":1})"}, "a"},
      {{R"({"reset":[)" + a + "]}", R"({"append":[{"entry":"a","part":"p","text":"llo","len":4}],"count":1})"},
       "append length mismatch on a#p: have 5, expected 4"},
      {{R"({"reset":[)" + a + "]}", R"({"append":[{"entry":"b","part":"p","text":"x","len":3}],"count":1})"},
       "missing append entry b"},
      {{R"({"reset":[)" + a + "]}", R"({"append":[{"entry":"a","part":"q","text":"x","len":3}],"count":1})"},
       "missing append part q"},
      {{R"({"reset":[)" + entry("a") + "]}", R"({"remove":["a"],"count":1})"}, "count mismatch: have 0, expected 1"},
      {{"[]"}, "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"upsert":null,"count":0})"}, "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", R"([{"kind":"text","text":"no id"}])") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", "[]", R"(,"status":"completed")") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", R"([{"kind":"html","id":"h","path":"p","title":"t"}])") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", R"([{"id":"t","text":"x"}])") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", R"([{"kind":10,"id":"t","text":"x"}])") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", R"([{"kind":-1,"id":"t","text":"x"}])") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"reset":[)" + entry("a", "null") + "]}"},
       "unreadable: data did not match any variant of untagged enum TranscriptFrame"},
  };
  for (const auto& [frames, expect] : cases) EXPECT_EQ(apply_all(frames), expect) << frames.back();
}

TEST(TranscriptFrames, PartsByNameOrByPlace) {
  // A part's kind may be a name or a number, here 5 for a tool and 9 for a switch, and it need not
  // be the first member, as the text part shows.
  const std::string parts = R"([{"id":"t","text":"hi","kind":"text"},{"kind":5,"id":"c","call":{"kind":"glob","pattern":"*"}},)"
                            R"({"kind":9,"id":"s","from":"a","to":"b"}])";
  // The same parts are read through a reset and through an upsert, since both carry entries. The
  // second frame also has a contextUsage member, which must not make it unreadable.
  for (const std::string frame : {R"({"reset":[)" + entry("a", parts) + "]}",
                                  R"({"upsert":[{"entry":)" + entry("a", parts) + R"(}],"count":1,"contextUsage":{}})"}) {
    auto read = read_transcript_frame(parse(frame));
    ASSERT_TRUE(read) << frame;
    Transcript transcript;
    ASSERT_TRUE(apply_frame(transcript, std::move(*read)));
    ASSERT_EQ(transcript.size(), 1u);
    const auto& got = transcript[0].parts;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<doc::part::Text>(got[0]).text, "hi");
    const auto& tool = std::get<doc::part::Tool>(got[1]);
    // The JSON leaves out isError and resolved, and an absent flag reads as unset.
    EXPECT_FALSE(tool.is_error);
    EXPECT_FALSE(tool.resolved);
    EXPECT_EQ(std::get<doc::part::Switch>(got[2]).to, "b");
    EXPECT_FALSE(std::get<doc::part::Switch>(got[2]).to_harness);
  }
}

TEST(TranscriptFrames, AppendsReachReasoningParts) {
  Transcript transcript;
  auto reset = read_transcript_frame(parse(R"({"reset":[)" + entry("a", R"([{"kind":"reasoning","id":"r","text":"th"}])") + "]}"));
  ASSERT_TRUE(reset);
  ASSERT_TRUE(apply_frame(transcript, std::move(*reset)));
  // The part holds "th" and the added letter takes two bytes, so len is 4; counted in characters
  // it would be 3 and the append would be refused.
  auto delta = read_transcript_frame(parse(R"({"append":[{"entry":"a","part":"r","text":"\u00e9","len":4}],"count":1})"));
  ASSERT_TRUE(delta);
  ASSERT_TRUE(apply_frame(transcript, std::move(*delta)));
  EXPECT_EQ(std::get<doc::part::Reasoning>(transcript[0].parts[0]).text, "th\xc3\xa9");  // len counts bytes
}

doc::SessionMessageEntry message(std::string_view json_text) {
  // An unreadable message fails the test but still returns an empty entry, so the caller can go
  // on. EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one.
  auto read = json::read<doc::SessionMessageEntry>(parse(json_text));
  EXPECT_TRUE(read) << (read ? "" : read.error().chain_text());
  return read ? *read : doc::SessionMessageEntry{};
}

// By default reasoning is left out and tool lines are kept. Writing the whole list as one string
// lets a test pin member order and absent members too.
std::string rendered(const std::vector<doc::SessionMessageEntry>& messages, bool reasoning = false, bool tools = true) {
  json::Array out;
  for (const auto& m : render_messages(messages, reasoning, tools)) out.push_back(m.to_value());
  return json::write(json::Value(std::move(out)));
}

TEST(TranscriptRendering, ToolSummaries) {
  // The lengths sit around the limits: a command of 200 is cut to 160 while one of exactly 160
  // stays whole, and an output line of 201 is cut to 200.
  const std::string long_command(200, 'x');
  const std::string c160(160, 'y');
  const std::string out200(201, 'o');
  // Each fragment starts with the call object, closes it, and may go on with members of the part
  // around it; the loop adds the last brace. For a command, only the first line of the trimmed
  // output follows the arrow, and blank output adds no arrow. An error is shown even if the call
  // is not resolved, so "(running)" appears only on an unresolved call without one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"exec","command":"make test"},"output":"  ok\nmore\n","resolved":true)", "exec: make test \xe2\x86\x92 ok"},
      {R"({"kind":"exec","command":")" + long_command + R"("},"resolved":true)",
       "exec: " + std::string(160, 'x') + "\xe2\x80\xa6"},
      {R"({"kind":"exec","command":")" + c160 + R"("},"resolved":true)", "exec: " + c160},
      {R"({"kind":"exec","command":"ls"},"output":")" + out200 + R"(","resolved":true)",
       "exec: ls \xe2\x86\x92 " + std::string(200, 'o') + "\xe2\x80\xa6"},
      {R"({"kind":"exec","command":"\u00e9\u00e9"},"output":"   ","resolved":true)", "exec: \xc3\xa9\xc3\xa9"},
      {R"({"kind":"readFile","path":"a.txt"})", "read: a.txt (running)"},
      {R"({"kind":"writeFile","path":"b"},"isError":true,"resolved":true)", "write: b (error)"},
      {R"({"kind":"editFile","path":"c"},"isError":true)", "edit: c (error)"},
      {R"({"kind":"applyPatch","path":"d"},"resolved":true)", "patch: d"},
      {R"({"kind":"applyPatch"},"resolved":true)", "patch"},
      {R"({"kind":"search","pattern":"q"},"resolved":true)", "search: q"},
      {R"({"kind":"search","pattern":"q","path":"src"},"resolved":true)", "search: q in src"},
      {R"({"kind":"glob","pattern":"*.c"},"resolved":true)", "glob: *.c"},
      {R"({"kind":"webFetch","url":"https://x"},"resolved":true)", "fetch: https://x"},
      {R"({"kind":"webSearch","query":"w"},"resolved":true)", "web search: w"},
      {R"({"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":false},{"text":"c","done":true},
          {"text":"d","done":false},{"text":"e","done":false}]},"resolved":true)", "todo: 2/5 done"},
      {R"({"kind":"mcp","server":"tessarin","tool":"read_chat"},"resolved":true)", "mcp: tessarin/read_chat"},
      {R"({"kind":"unknown","name":"Frobnicate"},"resolved":true)", "Frobnicate"},
  };
  for (const auto& [call, summary] : cases) {
    auto read = json::read<doc::part::Tool>(parse(R"({"id":"t","call":)" + call + "}"));
    ASSERT_TRUE(read) << call << ": " << read.error().chain_text();
    EXPECT_EQ(tool_summary(*read), summary) << call;
  }
}

TEST(TranscriptRendering, TextsPartsAndContinuations) {
  // The third message continues the second and is folded into it. The fourth names a parent that
  // is not in the list, so it stays a message of its own.
  const std::vector<doc::SessionMessageEntry> messages = {
      message(R"({"id":"m1","role":"user","parts":[{"kind":"text","id":"a","text":" a "},{"kind":"text","id":"s","text":"  "},
        {"kind":"text","id":"b","text":"b"}],"createdAt":0,"deviceId":"d1"})"),
      message(R"({"id":"m2","role":"assistant","status":"streaming","createdAt":-1,"deviceId":"d2","parts":[
        {"kind":"reasoning","id":"r","text":"think"},
        {"kind":"image","id":"i","path":"/p","name":"shot.png","mimeType":"image/png"},
        {"kind":"visual","id":"v","path":"/v","title":"Chart"},
        {"kind":"htmlPage","id":"h","path":"/h","title":"Page"},
        {"kind":"tool","id":"t","call":{"kind":"readFile","path":"x"},"resolved":true},
        {"kind":"input","id":"q1","requestId":"req-1","questions":[]},
        {"kind":"input","id":"q2","requestId":"req-2","questions":[]},
        {"kind":"input","id":"q3","requestId":"req-3","questions":[],"resolved":true},
        {"kind":"error","id":"e","message":"boom"},
        {"kind":"fork","id":"f","sourceChatId":"c","sourceTitle":"T"}]})"),
      message(R"({"id":"m3","role":"assistant","status":"complete","continuationOf":"m2","createdAt":9000,"deviceId":"d3",
        "parts":[{"kind":"text","id":"c","text":"more"},{"kind":"reasoning","id":"r2","text":"again"},
        {"kind":"error","id":"e2","message":"bang"}]})"),
      message(R"({"id":"m4","role":"system","continuationOf":"elsewhere","createdAt":1500,"deviceId":"d4","parts":[]})"),
  };
  // Texts are joined by a blank line, and blank ones are skipped, but a kept text is not trimmed.
  // The merged message keeps the id, time and device of m2 and takes its status from m3. The
  // pending question is the last unresolved one: req-3 is answered, so req-2 wins over req-1.
  // Errors from both entries are kept in order, and the fork part leaves no trace.
  EXPECT_EQ(rendered(messages),
            R"([{"id":"m1","role":"user","createdAt":0,"createdAtIso":"1970-01-01T00:00:00Z","deviceId":"d1","text":" a \n\nb"},)"
            R"({"id":"m2","role":"assistant","createdAt":-1,"createdAtIso":"1969-12-31T23:59:59Z","deviceId":"d2",)"
            R"("status":"complete","text":"more","tools":["image: shot.png","visual: Chart","page: Page","read: x"],)"
            R"("pendingInput":{"requestId":"req-2","questions":[]},"errors":["boom","bang"]},)"
            R"({"id":"m4","role":"system","createdAt":1500,"createdAtIso":"1970-01-01T00:00:01Z","deviceId":"d4","text":""}])");
  // Turning tools off removes the call line "read: x" but not the image, visual and page lines,
  // which share the same list. Reasoning from the continuation is joined to that of its parent.
  const std::string with_reasoning = rendered(messages, true, false);
  EXPECT_NE(with_reasoning.find(R"("text":"more","reasoning":"think\n\nagain","tools":["image: shot.png","visual: Chart","page: Page"])"),
            std::string::npos)
      << with_reasoning;
  // Reasoning that is only blanks is left out even when reasoning is asked for.
  EXPECT_EQ(rendered({message(R"({"id":"r","role":"assistant","createdAt":0,"deviceId":"d","parts":[{"kind":"reasoning","id":"x","text":" "}]})")}, true),
            R"([{"id":"r","role":"assistant","createdAt":0,"createdAtIso":"1970-01-01T00:00:00Z","deviceId":"d","text":""}])");
}

TEST(TranscriptRendering, TimesAndCuts) {
  // Milliseconds are rounded down to the second, not toward zero, so -1 falls in the last second
  // of 1969 and -1001 in the one before. Years past 9999 and times far below the range give an
  // empty string, not a malformed date.
  const std::vector<std::pair<std::int64_t, std::string>> times = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1969-12-31T23:59:59Z"},  {1500, "1970-01-01T00:00:01Z"},
      {-1000, "1969-12-31T23:59:59Z"},      {-1001, "1969-12-31T23:59:58Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59Z"}, {253'402'300'800'000, ""},
      {INT64_MIN, ""},
  };
  for (const auto& [ms, text] : times) EXPECT_EQ(created_at_iso(ms), text) << ms;
  // The limit counts characters, not bytes: three two-byte letters are cut to two, and the
  // ellipsis comes on top of the limit. A text of exactly the limit is returned unchanged.
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9\xe2\x80\xa6");
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

// Holds what every chat test needs before a transcript can be read: chat c1 on device d1, with no
// spaces and no sessions. A test adds the transcript itself, and may script a snapshot again to
// replace one of these.
struct ChatReading : ReadTools {
  std::unique_ptr<McpTools> t = tools();
  void SetUp() override {
    snapshot("WatchChats", R"([{"id":"c1","deviceId":"d1","title":"Work","archived":false,"createdAt":"2025-01-01T00:00:00Z"}])");
    snapshot("WatchSpaces", "[]");
    snapshot("WatchSessions", "[]");
  }
  // Entry i has id e plus i and text m plus i, so a page can be recognised by its texts. From
  // eleven entries on, entry 10 also holds an unanswered question. The extra part is appended
  // inside the last entry's list, so it must start with a comma.
  void transcript_of(int count, std::string last_extra_part = "") {
    std::string items;
    for (int i = 0; i < count; ++i) {
      std::string parts = "[" + text_part("p", "m" + std::to_string(i));
      if (i == 10) parts += R"(,{"kind":"input","id":"q","requestId":"req","questions":[]})";
      if (i == count - 1) parts += last_extra_part;
      items += (i ? "," : "") + entry("e" + std::to_string(i), parts + "]");
    }
    // The whole transcript arrives as one reset frame, and scripting it again replaces the stream
    // for later calls.
    engine.answer("WatchDocMessages", FakeEngine::Items{{parse(R"({"reset":[)" + items + "]}")}});
  }
  // Sums up a page as total, returned, older remaining and newer skipped, then the first and last
  // text. An empty page ends at the colon.
  std::string page(std::string_view arguments) {
    auto out = value(*t, "read_chat", arguments);
    std::string text = member(out, "total") + " " + member(out, "returned") + " " + member(out, "olderRemaining") + " " +
                       member(out, "newerSkipped") + ":";
    const auto& messages = at(out, "messages").as_array();
    if (!messages.empty()) text += " " + at(messages.front(), "text").as_string() + ".." + at(messages.back(), "text").as_string();
    return text;
  }
};

TEST_F(ChatReading, ReadChatPages) {
  transcript_of(100);
  // The offset counts back from the newest message while the page stays in oldest-first order:
  // offset 30 with limit 10 skips m70 to m99 and returns m60 to m69, leaving 60 older. The default
  // limit is 40, a limit of 0 becomes 1, and an offset past the start is held at the total, so
  // newer skipped never exceeds 100.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"chat":"c1"})", "100 40 60 0: m60..m99"},
      {R"({"chat":"Work","offset":30,"limit":10})", "100 10 60 30: m60..m69"},
      {R"({"chat":"c1","offset":100})", "100 0 0 100:"},
      {R"({"chat":"c1","offset":1000})", "100 0 0 100:"},
      {R"({"chat":"c1","limit":0})", "100 1 99 0: m99..m99"},
      {R"({"chat":"c1","limit":10000})", "100 100 0 0: m0..m99"},
      {R"({"chat":"c1","offset":95,"limit":10})", "100 5 0 95: m0..m4"},
  };
  for (const auto& [arguments, expect] : cases) EXPECT_EQ(page(arguments), expect) << arguments;
  // This page holds m99 alone while the question sits in entry 10, so the question has to come
  // from the whole transcript.
  auto out = value(*t, "read_chat", R"({"chat":"c1","limit":1})");
  EXPECT_EQ(member(out, "pendingInput"), R"({"requestId":"req","questions":[]})");  // from outside the page
  EXPECT_EQ(member(out, "chatId"), R"("c1")");
  EXPECT_EQ(member(out, "title"), R"("Work")");
  auto calls = engine.calls();
  // The stream is the last call made, and it names the device from the chat's own row as its
  // target.
  EXPECT_EQ(json::write(calls.back().params), R"({"chatId":"c1","targetDeviceId":"d1"})");
}

TEST_F(ChatReading, ReadChatToolsAndReasoning) {
  transcript_of(1, R"(,{"kind":"tool","id":"t","call":{"kind":"glob","pattern":"*"},"resolved":true},{"kind":"reasoning","id":"r","text":"hm"})");
  auto message = [&](std::string_view arguments) {
    return json::write(at(value(*t, "read_chat", arguments), "messages").as_array().at(0));
  };
  // Tool lines are on unless turned off, and reasoning is off unless asked for. The middle check
  // wants the member gone, not an empty list.
  EXPECT_NE(message(R"({"chat":"c1"})").find(R"("tools":["glob: *"])"), std::string::npos);
  EXPECT_EQ(message(R"({"chat":"c1","include_tools":false})").find("tools"), std::string::npos);
  EXPECT_NE(message(R"({"chat":"c1","include_reasoning":true})").find(R"("reasoning":"hm")"), std::string::npos);
}

TEST_F(ChatReading, GetChatAddsCountQuestionAndLastMessage) {
  // Twelve entries put the question in entry 10, one before the last, so the question and the last
  // message come from different entries.
  transcript_of(12);
  auto out = value(*t, "get_chat", R"({"chat":"c1"})");
  // Pins the number of members in the reply, so adding or dropping one in get_chat must be matched
  // here.
  ASSERT_EQ(out.as_object().size(), 23u);
  EXPECT_EQ(member(out, "messageCount"), "12");
  EXPECT_EQ(member(out, "pendingInput"), R"({"requestId":"req","questions":[]})");
  EXPECT_EQ(member(at(out, "lastMessage"), "text"), R"("m11")");

  // The transcript still holds the unanswered question, yet with this session row the status is
  // reported as stale and the question as null.
  snapshot("WatchSessions", R"([{"chatId":"c1","deviceId":"d1","status":"awaitingInput","updatedAt":"2025-12-31T23:00:00Z","runningSubagents":0}])");
  out = value(*t, "get_chat", R"({"chat":"c1"})");
  EXPECT_EQ(member(out, "statusStale"), "true");
  EXPECT_EQ(member(out, "pendingInput"), "null");

  // An empty reset is still a transcript that arrived: the count is 0 and the last message is
  // null, where a stream with no reset at all is an error.
  transcript_of(0);
  out = value(*t, "get_chat", R"({"chat":"c1"})");
  EXPECT_EQ(member(out, "messageCount"), "0");
  EXPECT_EQ(member(out, "lastMessage"), "null");
}

TEST_F(ChatReading, TranscriptReadFailures) {
  // Scripts a stream of exactly these frames, which then ends, and returns what read_chat says
  // about it.
  auto frames = [&](std::vector<std::string> items) {
    std::vector<json::Value> values;
    for (auto& item : items) values.push_back(parse(item));
    engine.answer("WatchDocMessages", FakeEngine::Items{std::move(values)});
    return call(*t, "read_chat", R"({"chat":"c1"})");
  };
  EXPECT_EQ(frames({}), "error: WatchDocMessages: stream ended before the transcript arrived");
  // This delta applies without error, as the count of 0 is right, but it does not count as the
  // transcript arriving, so the outcome is the same as for an empty stream.
  EXPECT_EQ(frames({R"({"count":0})"}), "error: WatchDocMessages: stream ended before the transcript arrived");
  EXPECT_EQ(frames({"[1]"}), "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum TranscriptFrame");
  EXPECT_EQ(frames({R"({"upsert":[{"after":"x","entry":)" + entry("a") + R"(}],"count":1})"}),
            "error: transcript: missing anchor x");
  EXPECT_EQ(frames({R"({"count":3})"}), "error: transcript: count mismatch: have 0, expected 3");
  engine.answer("WatchDocMessages", FakeEngine::Refuse{rpc::RpcError::message("no such chat")});
  EXPECT_EQ(call(*t, "get_chat", R"({"chat":"c1"})"), "error: WatchDocMessages: stream ended before the transcript arrived");  // an error item ends it
  // The chat is looked up first, so an unknown one fails with the lookup's error, whatever the
  // stream would have said.
  EXPECT_EQ(call(*t, "read_chat", R"({"chat":"nothing"})"),
            R"(error: no chat matches "nothing" (id, id prefix, or exact title); try list_chats)");
}

TEST_F(ChatReading, NoTranscriptWithin15Seconds) {
  engine.answer("WatchDocMessages", FakeEngine::Silent{});
  // The call runs as a task of its own because it cannot finish until this test moves the clock;
  // blocking on it here would hang.
  auto handle = rt::spawn(runtime.executor(), call_tool(*t, "read_chat", parse(R"({"chat":"c1"})")));
  auto waiting = [&] {
    auto methods = engine.methods();
    // Seeing the request is not enough. If the clock moved before the timer was set, the deadline
    // would be counted from the later time and the checks below would be off.
    return !methods.empty() && methods.back() == "WatchDocMessages" && clock.pending_timers() > 0;
  };
  // Polls in real time, since the task runs on its own, and gives up after 5000 waits of a
  // millisecond, so a call that never gets this far fails the test and does not hang it.
  for (int i = 0; i < 5000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(waiting());
  // One millisecond short of the limit the call must still be waiting; the next millisecond makes
  // 15000 and ends it.
  clock.advance(std::chrono::milliseconds(14999));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  auto outcome = rt::block_on(runtime, handle.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain_text(), "WatchDocMessages: no transcript within 15s");
}

}  // namespace
}  // namespace tessarin::mcp
