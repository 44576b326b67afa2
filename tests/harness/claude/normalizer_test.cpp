/*
 * Feeds single lines of the program's JSON output to a `ClaudeNormalizer` and checks the events
 * that come out. `feed` parses a line and passes it on, `at` picks an event of an expected type,
 * and `unwrap` opens an event that belongs to a subagent. The normalizer keeps state between
 * lines, such as ids, the model and notices already given, so the order of the `feed` calls is
 * part of each test. A new normalizer is used where earlier lines must not matter.
 */
#include "harness/claude/normalizer.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::harness::claude {
namespace {

namespace ev = doc::event;
using Events = std::vector<AgentEvent>;

// A line that cannot be read as a frame fails the test but returns no events, so the caller goes
// on. `interrupted` tells the normalizer that the user stopped the turn.
Events feed(ClaudeNormalizer& n, std::string_view line, bool interrupted = false) {
  auto frame = read_frame(line);
  EXPECT_TRUE(frame) << line;
  if (!frame) return {};
  return n.normalize(std::move(*frame), interrupted);
}

template <class T>
const T& at(const Events& e, std::size_t i) {
  // The expectations do not end the test, but `e.at(i)` throws on a bad index, so an index past
  // the end does. An event of the wrong type gives a failure and then the empty value.
  EXPECT_LT(i, e.size());
  const T* v = std::get_if<T>(&e.at(i));
  EXPECT_NE(v, nullptr) << "event " << i << " is " << json::write(e.at(i));
  // Static because the function returns a reference. In the good case the reference points into
  // `e`, so a caller that keeps it must keep the event list as well.
  static const T empty{};
  return v ? *v : empty;
}

// The parent and inner event of a subagent event.
std::pair<std::string, AgentEvent> unwrap(const AgentEvent& e) {
  // Throws if the event is not a subagent event, which ends the test. The result is a copy, so
  // `unwrap` may be used on a temporary.
  const auto& s = std::get<ev::Subagent>(e);
  return {s.parent_tool_use_id, *doc::subagent_inner(s)};
}

// For literals in the tests: the parse result is dereferenced unchecked.
json::Value js(std::string_view text) { return *json::parse(text); }

TEST(ClaudeNormalizer, InitOnceAndItsSessionId) {
  ClaudeNormalizer n;
  // The message id exists before any line is read; the start event is expected to carry this same
  // id.
  const auto id = n.message_id;
  auto first = feed(n, R"({"type":"system","subtype":"init","model":"m","tools":["Bash"],"cwd":"/w","session_id":"s1"})");
  const auto& started = at<ev::SessionStarted>(first, 0);
  EXPECT_EQ(started.session_id, "s1");
  EXPECT_EQ(started.assistant_message_id, id);
  EXPECT_EQ(started.tools, std::vector<std::string>{"Bash"});
  // A second init gives no event and does not replace the session id.
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"init","session_id":"s2"})").empty());
  EXPECT_EQ(n.session_id, "s1");
}

// The retry line always gives an empty reasoning delta, and once per turn an error text as well.
TEST(ClaudeNormalizer, ApiRetryNoticeOncePerTurnFromTheThirdAttempt) {
  ClaudeNormalizer n;
  // The number of events for attempts 1 to 4. The third adds the notice; the fourth is back to one
  // because the notice has been given.
  const std::size_t sizes[] = {1, 1, 2, 1};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto e = feed(n, R"({"type":"system","subtype":"api_retry","attempt":)" + std::to_string(attempt) + "}");
    ASSERT_EQ(e.size(), sizes[attempt - 1]) << attempt;
    EXPECT_EQ(at<ev::ReasoningDelta>(e, 0).text, "");
    if (e.size() == 2) {
      EXPECT_EQ(at<ev::Error>(e, 1).message, "The Claude API could not be reached — still retrying (attempt 3).");
    }
  }
  // The result ends the turn, so the notice may come again. The same attempt number now gives two
  // events, this time with the status and the maximum in the text.
  feed(n, R"({"type":"result","subtype":"success"})");
  auto again = feed(n, R"({"type":"system","subtype":"api_retry","attempt":3,"error_status":503,"max_retries":10})");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(at<ev::Error>(again, 1).message,
            "The Claude API returned an error (503) — still retrying (attempt 3 of 10).");
  // The first line this normalizer sees is attempt 5, and the notice still comes: the rule is
  // "third or later", not "exactly the third".
  ClaudeNormalizer m;
  auto limited = feed(m, R"({"type":"system","subtype":"api_retry","attempt":5,"error":"rate_limit"})");
  EXPECT_EQ(at<ev::Error>(limited, 1).message, "The Claude API is rate limited — still retrying (attempt 5).");
}

// Known subtypes with values that cannot be used, such as another status or a negative token
// count, give no event, and neither does an unknown subtype.
TEST(ClaudeNormalizer, SystemStatusAndCompaction) {
  ClaudeNormalizer n;
  EXPECT_EQ(at<ev::ReasoningDelta>(feed(n, R"({"type":"system","subtype":"status","status":"compacting"})"), 0).text, "");
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"status","status":"other"})").empty());
  auto c = feed(n, R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"post_tokens":1200}})");
  EXPECT_EQ(at<ev::ContextUsage>(c, 0).tokens, 1200u);
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"post_tokens":-1}})").empty());
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"whatever"})").empty());
}

// One task may be started again under a new tool use id. Its events must still appear under the id
// it was first shown with.
TEST(ClaudeNormalizer, SubagentTasksKeepTheirFirstDisplayId) {
  ClaudeNormalizer n;
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"task_started","task_id":"k1","tool_use_id":"t1","subagent_type":"x"})").empty());
  // The same task k1 under the new id t2. From here t2 has to be shown as t1, which the stream
  // event below checks.
  feed(n, R"({"type":"system","subtype":"task_started","task_id":"k1","tool_use_id":"t2","subagent_type":"x"})");
  auto text = feed(n, R"({"type":"stream_event","parent_tool_use_id":"t2","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}}})");
  ASSERT_EQ(text.size(), 1u);
  auto [parent, inner] = unwrap(text[0]);
  EXPECT_EQ(parent, "t1");
  EXPECT_EQ(std::get<ev::TextDelta>(inner).text, "hi");
  struct Case {
    const char* status;
    std::optional<doc::DoneStatus> done;
  };
  const Case cases[] = {{"completed", doc::DoneStatus::Completed}, {"cancelled", doc::DoneStatus::Interrupted},
                        {"failed", doc::DoneStatus::Errored}, {"weird", std::nullopt}};
  // The rows share one normalizer, so this also shows that a task stays known after it has
  // finished: "cancelled" still gives an event after "completed".
  for (const auto& c : cases) {
    auto e = feed(n, std::string(R"({"type":"system","subtype":"task_notification","task_id":"k1","status":")") +
                         c.status + "\"}");
    ASSERT_EQ(e.size(), c.done ? 1u : 0u) << c.status;
    if (c.done) {
      EXPECT_EQ(std::get<ev::Done>(unwrap(e[0]).second).status, *c.done);
    }
  }
  // A tool use id that started no subagent gives nothing.
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"task_notification","tool_use_id":"zz","status":"completed"})").empty());
}

// A rejected limit gives an error text and a `LimitReached` event. Rejection does not count when
// extra usage is allowed or already in use, and a warning gives nothing.
TEST(ClaudeNormalizer, RateLimits) {
  ClaudeNormalizer n;
  auto e = feed(n, R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day_opus","resetsAt":1700000000}})");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(at<ev::Error>(e, 0).message,
            "Claude weekly (Opus) limit reached — the turn was blocked. Try again after it resets.");
  EXPECT_TRUE(at<ev::LimitReached>(e, 1).resets_at.has_value());
  // The error was already reported by the limit event, so the failed result carries no text of its
  // own. Without that notice the same result reads "Claude's API request failed.", as the next
  // test shows.
  auto done = feed(n, R"({"type":"result","subtype":"success","is_error":true})");
  EXPECT_EQ(at<ev::Done>(done, 1).status, doc::DoneStatus::Errored);
  EXPECT_EQ(at<ev::Done>(done, 1).error, std::nullopt);
  for (const char* quiet :
       {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning"}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","overageStatus":"allowed"}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","isUsingOverage":true}})"})
    EXPECT_TRUE(feed(n, quiet).empty()) << quiet;
  EXPECT_EQ(rate_limit_label(std::nullopt), "usage");
  EXPECT_EQ(rate_limit_label("five_hour"), "5-hour");
}

// Subtype "success" does not decide the outcome: `is_error` and `terminal_reason` do.
TEST(ClaudeNormalizer, SuccessResultTexts) {
  struct Case {
    const char* body;
    doc::DoneStatus status;
    std::optional<std::string> error;
  };
  const std::string long_text(600, 'a');
  // "aborted_tools" means interrupted although `is_error` is false, and "model_error" is an error
  // although the flag is absent. A result of just blanks counts as no text, so the fixed sentence
  // is used instead.
  const Case cases[] = {
      {R"("is_error":true,"api_error_status":429,"result":"Rate limited")", doc::DoneStatus::Errored,
       "Claude rate limit reached — try again after it resets. Rate limited"},
      {R"("is_error":true,"result":"Prompt is too long: 300k")", doc::DoneStatus::Errored,
       "The conversation no longer fits the model's context window. Run /compact or start a new chat."},
      {R"("is_error":true,"terminal_reason":"api_error","result":"Overloaded")", doc::DoneStatus::Errored, "Overloaded"},
      {R"("is_error":true,"terminal_reason":"api_error","result":"  ")", doc::DoneStatus::Errored,
       "Claude gave up after repeated API errors."},
      {R"("is_error":true)", doc::DoneStatus::Errored, "Claude's API request failed."},
      {R"("is_error":false,"terminal_reason":"aborted_tools","result":"r")", doc::DoneStatus::Interrupted, std::nullopt},
      {R"("terminal_reason":"model_error","result":"boom")", doc::DoneStatus::Errored,
       "Claude stopped: the model returned an error. boom"},
      {R"("result":"fine")", doc::DoneStatus::Completed, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new normalizer for each row, since a notice given in one would change the error text of
    // the next.
    ClaudeNormalizer n;
    auto e = feed(n, std::string(R"({"type":"result","subtype":"success",)") + c.body + "}");
    ASSERT_EQ(e.size(), 2u) << c.body;
    // Called for its checks alone: the first event has to be a `Usage`.
    at<ev::Usage>(e, 0);
    const auto& done = at<ev::Done>(e, 1);
    EXPECT_EQ(done.status, c.status) << c.body;
    EXPECT_EQ(done.error, c.error) << c.body;
  }
  ClaudeNormalizer n;
  auto e = feed(n, R"({"type":"result","subtype":"success","is_error":true,"result":")" + long_text + "\"}");
  // 600 bytes are cut to 500 and the ellipsis is added after that, so the message is longer than
  // 500 bytes.
  EXPECT_EQ(*at<ev::Done>(e, 1).error, std::string(500, 'a') + "…");
  // Byte 500 inside a two-byte character: the cut moves back to its start.
  std::string accented = std::string(499, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // The text is 499 + 2 + 100 = 601 bytes. The accented letter takes bytes 499 and 500, so a cut
  // at 500 would keep half of it; 499 bytes remain.
  auto f = feed(n, R"({"type":"result","subtype":"success","is_error":true,"result":")" + accented + "\"}");
  EXPECT_EQ(*at<ev::Done>(f, 1).error, std::string(499, 'a') + "…");
  // Completed results carry their text; an interrupt wins over success.
  auto g = feed(n, R"({"type":"result","subtype":"success","result":"ok","session_id":"s"})", true);
  EXPECT_EQ(at<ev::Done>(g, 1).status, doc::DoneStatus::Interrupted);
  EXPECT_EQ(at<ev::Done>(g, 1).result, "ok");
  EXPECT_EQ(at<ev::Done>(g, 1).session_id, "s");
}

// Entries marked [ede_diagnostic] are not shown to the user.
TEST(ClaudeNormalizer, OtherSubtypeErrors) {
  struct Case {
    const char* body;
    std::optional<std::string> error;
  };
  // The first row drops its sole entry and has no error text, while the last row, which has no
  // entries at all, gets a general sentence. Entries that are not strings are written as JSON, and
  // several are joined with "; ". The turn and budget limits have fixed sentences, the latter even
  // beside a diagnostic entry.
  const Case cases[] = {
      {R"("subtype":"error_during_execution","errors":["x [ede_diagnostic] y"])", std::nullopt},
      {R"("subtype":"error_during_execution","errors":["boom",{"a":1}])", R"(boom; {"a":1})"},
      {R"("subtype":"error_max_turns")", "The run hit the maximum number of turns."},
      {R"("subtype":"error_max_budget_usd","errors":["[ede_diagnostic]"])", "The run hit its cost budget."},
      {R"("subtype":"error_during_execution")", "The run ended with an error."},
  };
  for (const auto& c : cases) {
    ClaudeNormalizer n;
    auto e = feed(n, std::string(R"({"type":"result",)") + c.body + "}");
    const auto& done = at<ev::Done>(e, 1);
    EXPECT_EQ(done.status, doc::DoneStatus::Errored) << c.body;
    EXPECT_EQ(done.error, c.error) << c.body;
  }
}

// A string where the usage object belongs makes the result unreadable. The turn must still end, so
// one `Done` comes out, without a `Usage` before it.
TEST(ClaudeNormalizer, UnreadableResult) {
  ClaudeNormalizer n;
  feed(n, R"({"type":"system","subtype":"init","session_id":"s1"})");
  auto e = feed(n, R"({"type":"result","usage":"x","is_error":true})");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(at<ev::Done>(e, 0).error, "Claude's result for this turn could not be read.");
  // The broken line has no session id; this one was remembered from the init line.
  EXPECT_EQ(at<ev::Done>(e, 0).session_id, "s1");
  // Without `is_error` an unreadable result still counts as completed.
  auto quiet = feed(n, R"({"type":"result","usage":"x"})");
  EXPECT_EQ(at<ev::Done>(quiet, 0).status, doc::DoneStatus::Completed);
  // The interrupt wins over `is_error`, and the error text is dropped with it.
  auto stopped = feed(n, R"({"type":"result","usage":"x","is_error":true})", true);
  EXPECT_EQ(at<ev::Done>(stopped, 0).status, doc::DoneStatus::Interrupted);
  EXPECT_EQ(at<ev::Done>(stopped, 0).error, std::nullopt);
}

// A single entry in modelUsage is taken whatever its name. With several, the entry has to match
// the model of the last assistant message, here by its canonicalModel.
TEST(ClaudeNormalizer, ContextWindowFromModelUsage) {
  ClaudeNormalizer one;
  auto e = feed(one, R"({"type":"result","subtype":"success","modelUsage":{"x":{"contextWindow":200000}}})");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(at<ev::ContextUsage>(e, 0).window, 200000u);
  ClaudeNormalizer two;
  // Two entries and no known model: nothing can be chosen, so there is just the `Usage` and the
  // `Done`.
  EXPECT_EQ(feed(two, R"({"type":"result","subtype":"success","modelUsage":{"x":{"contextWindow":1},"y":{"contextWindow":2}}})").size(), 2u);
  // Makes the model known as m2, which is neither of the two keys.
  feed(two, R"({"type":"assistant","message":{"model":"m2","content":[]}})");
  auto matched = feed(two, R"({"type":"result","subtype":"success","modelUsage":{"x":{"contextWindow":1},"y":{"canonicalModel":"m2","contextWindow":2}}})");
  EXPECT_EQ(at<ev::ContextUsage>(matched, 0).window, 2u);
  ClaudeNormalizer zero;
  // A window of zero is treated as missing, so no `ContextUsage` comes before the other two
  // events.
  EXPECT_EQ(feed(zero, R"({"type":"result","subtype":"success","modelUsage":{"x":{"contextWindow":0}}})").size(), 2u);
}

TEST(ClaudeNormalizer, StreamEvents) {
  ClaudeNormalizer n;
  // A null `parent` leaves the field out, which makes the line one of the main conversation. The
  // arguments are put into the JSON unescaped, so they must not contain quotes or backslashes.
  auto delta = [&](const char* parent, const char* type, const char* field, const char* text) {
    std::string p = parent ? std::string(R"("parent_tool_use_id":")") + parent + "\"," : "";
    return feed(n, R"({"type":"stream_event",)" + p + R"("event":{"type":"content_block_delta","delta":{"type":")" +
                       type + R"(",")" + field + R"(":")" + text + R"("}}})");
  };
  EXPECT_EQ(at<ev::TextDelta>(delta(nullptr, "text_delta", "text", "a"), 0).text, "a");
  EXPECT_EQ(at<ev::ReasoningDelta>(delta(nullptr, "thinking_delta", "thinking", ""), 0).text, "");
  // In the main conversation, empty thinking and pieces of tool input still give an empty
  // reasoning delta. Under a parent the same lines give nothing, as the next checks show; there a
  // reasoning delta needs text.
  EXPECT_EQ(at<ev::ReasoningDelta>(delta(nullptr, "input_json_delta", "partial_json", "{"), 0).text, "");
  EXPECT_TRUE(delta("p", "thinking_delta", "thinking", "").empty());
  EXPECT_TRUE(delta("p", "input_json_delta", "partial_json", "{").empty());
  EXPECT_EQ(std::get<ev::ReasoningDelta>(unwrap(delta("p", "thinking_delta", "thinking", "t")[0]).second).text, "t");
  EXPECT_TRUE(feed(n, R"({"type":"stream_event","event":{"type":"message_start"}})").empty());
}

// The text block gives no event here; the three events are the tool call, the context size and the
// end of the message.
TEST(ClaudeNormalizer, AssistantMessages) {
  ClaudeNormalizer n;
  const auto first_id = n.message_id;
  auto e = feed(n, R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":-1},"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"/a"}}]}})");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(at<ev::ToolCall>(e, 0).call, doc::ToolCall(doc::tool::ReadFile{"/a"}));
  // 10 + 5 = 15: the negative count is left out and not subtracted.
  EXPECT_EQ(at<ev::ContextUsage>(e, 1).tokens, 15u);
  EXPECT_EQ(at<ev::AssistantMessageCompleted>(e, 2).assistant_message_id, first_id);
  const auto second_id = n.message_id;
  // The completed event carries the id that was current until then, and a new id is set for the
  // next message.
  EXPECT_NE(second_id, first_id);
  // Output tokens alone give no context size, so the events are the error and the end of the
  // message.
  auto f = feed(n, R"({"type":"assistant","error":"rate_limit","message":{"usage":{"output_tokens":7},"content":[]}})");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(at<ev::Error>(f, 0).message, "Claude usage limit reached — try again after the limit resets.");
  EXPECT_EQ(at<ev::AssistantMessageCompleted>(f, 1).assistant_message_id, second_id);
  EXPECT_TRUE(n.blocking_notice_emitted);
  // The second message names no model, and the earlier one is kept.
  EXPECT_EQ(n.model, "m");
}

// A call that starts a subagent is shown as an "Agent" call, with its description if there is one.
// A prompt that is not blank adds a user message inside the subagent.
TEST(ClaudeNormalizer, TaskAndSendMessageCalls) {
  ClaudeNormalizer n;
  auto blank = feed(n, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Task","input":{"description":"Fix tests","prompt":"  "}}]}})");
  ASSERT_EQ(blank.size(), 2u);
  EXPECT_EQ(std::get<doc::tool::Unknown>(at<ev::ToolCall>(blank, 0).call).name, "Agent: Fix tests");
  auto run = feed(n, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Agent","input":{"prompt":"Run it"}}]}})");
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(std::get<doc::tool::Unknown>(at<ev::ToolCall>(run, 0).call).name, "Agent");
  auto [parent, inner] = unwrap(run[1]);
  EXPECT_EQ(parent, "t2");
  EXPECT_EQ(std::get<ev::UserMessage>(inner).text, "Run it");
  // The call with the blank prompt is registered as a subagent too, although it produced no inner
  // message.
  EXPECT_TRUE(n.subagent_ids.contains("t1"));

  auto send = [&](const char* input) {
    return feed(n, std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"s","name":"SendMessage","input":)") +
                       input + "}]}}");
  };
  EXPECT_EQ(send(R"({"to":"a1","message":"hi"})").size(), 2u);  // no task named a1 yet
  // Sets directly the link from task to displayed id. Now the message to a1 has a place to appear,
  // and the same call gives one event more, shown under t1.
  n.task_display["a1"] = "t1";
  auto sent = send(R"({"to":"a1","message":"hi"})");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(unwrap(sent[1]).first, "t1");
  // A "to" that is present but not a string is not replaced by "recipient", so no subagent is
  // found.
  EXPECT_EQ(send(R"({"to":5,"recipient":"a1","message":"hi"})").size(), 2u);
}

// Known tools get their own type; other names are kept as `Unknown` with their input.
TEST(ClaudeNormalizer, ToolCallTable) {
  namespace tool = doc::tool;
  struct Case {
    const char* name;
    const char* input;
    doc::ToolCall call;
  };
  // Names are case-sensitive, so "bash" is unknown. A missing command becomes an empty one, while
  // an old_string that is not a string becomes no value. An MCP name is split at the first "__"
  // after the prefix: mcp__a__b__c is server a with tool b__c, and mcp__solo has no tool part and
  // stays unknown. A null input is stored as no value.
  const Case cases[] = {
      {"Bash", R"({})", tool::Exec{""}},
      {"bash", R"({"command":"ls"})", tool::Unknown{"bash", js(R"({"command":"ls"})")}},
      {"Write", R"({"file_path":"f","content":"c"})", tool::WriteFile{"f", "c"}},
      {"Edit", R"({"file_path":"f","old_string":1,"new_string":"n"})", tool::EditFile{"f", std::nullopt, "n"}},
      {"Grep", R"({"pattern":"p"})", tool::Search{"p", std::nullopt}},
      {"Glob", R"({"pattern":"*.c"})", tool::Glob{"*.c"}},
      {"WebFetch", R"({"url":"u","prompt":"p"})", tool::WebFetch{"u", "p"}},
      {"WebSearch", R"({"query":"q"})", tool::WebSearch{"q"}},
      {"mcp__github__create_issue", R"({"a":1})", tool::Mcp{"github", "create_issue", js(R"({"a":1})")}},
      {"mcp__a__b__c", R"(null)", tool::Mcp{"a", "b__c", std::nullopt}},
      {"mcp__solo", R"(null)", tool::Unknown{"mcp__solo", std::nullopt}},
      {"", R"(null)", tool::Unknown{"", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call(c.name, js(c.input)), c.call) << c.name;
  auto todo = tool_call("TodoWrite", js(R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c"}]})"));
  const auto& items = std::get<tool::Todo>(todo).items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].done);
  EXPECT_EQ(items[1].status.get(), doc::TodoStatus::InProgress);
  // An item without a status counts as not done.
  EXPECT_FALSE(items[2].done);
}

// Output is kept for the Bash call but not for the Read call, so the calls must be fed first: the
// result lines carry an id and no tool name.
TEST(ClaudeNormalizer, ToolResults) {
  ClaudeNormalizer n;
  feed(n, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{}},{"type":"tool_use","id":"r1","name":"Read","input":{}}]}})");
  // The bare string in the middle is not a text block and is skipped, hence "a\nb" below.
  const char* content = R"([{"type":"text","text":"a"},"x",{"type":"text","text":"b"}])";
  auto e = feed(n, std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":)") +
                       content + R"(},{"type":"tool_result","tool_use_id":"r1","is_error":true,"content":)" + content +
                       R"(},{"type":"text","text":"echo"}]}})");
  // Two results and nothing else: the text block "echo" gives no event in the main conversation.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(at<ev::ToolResult>(e, 0).output, "a\nb");
  EXPECT_EQ(at<ev::ToolResult>(e, 1).output, std::nullopt);
  EXPECT_TRUE(at<ev::ToolResult>(e, 1).is_error);
  std::string big(20000, 'x');
  big[0] = 'y';
  auto tail = feed(n, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":")" + big + R"("}]}})");
  // Output is limited to 16384 bytes, so 3616 of the 20000 are dropped.
  EXPECT_EQ(at<ev::ToolResult>(tail, 0).output->size(), 16384u);
  auto empty = feed(n, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":""}]}})");
  EXPECT_EQ(at<ev::ToolResult>(empty, 0).output, std::nullopt);
}

// Inside a subagent, user texts do become events, apart from reminders and interrupt marks.
TEST(ClaudeNormalizer, SubagentUserMessages) {
  ClaudeNormalizer n;
  // Sets the mapping directly, so events whose parent is p are shown under d.
  n.tool_display["p"] = "d";
  auto e = feed(n, R"({"type":"user","parent_tool_use_id":"p","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1"},{"type":"text","text":"b"},{"type":"text","text":"  <system-reminder>x"},{"type":"text","text":"[Request interrupted by user]"},{"type":"text","text":"<system-reminde"}]}})");
  // Six blocks give four events. The reminder is recognised despite its leading blanks, while
  // "<system-reminde" lacks the full tag name and is kept as ordinary text.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(unwrap(e[0]).first, "d");
  // The tool result is the second block but comes out first, ahead of the texts.
  EXPECT_EQ(std::get<ev::ToolResult>(unwrap(e[0]).second).id, "t1");
  EXPECT_EQ(std::get<ev::UserMessage>(unwrap(e[1]).second).text, "a");
  EXPECT_EQ(std::get<ev::UserMessage>(unwrap(e[2]).second).text, "b");
  EXPECT_EQ(std::get<ev::UserMessage>(unwrap(e[3]).second).text, "<system-reminde");
  auto a = feed(n, R"({"type":"assistant","parent_tool_use_id":"q","error":"overloaded","message":{"content":[{"type":"text","text":"t"},{"type":"tool_use","id":"x","name":"Bash","input":{}}]}})");
  ASSERT_EQ(a.size(), 3u);
  // A complete subagent text ends with a blank line, which keeps it apart from the text that
  // follows.
  EXPECT_EQ(std::get<ev::TextDelta>(unwrap(a[0]).second).text, "t\n\n");
  // State of the main conversation stays untouched: the subagent's Bash call is not registered,
  // and its error does not count as a blocking notice.
  EXPECT_FALSE(n.bash_ids.contains("x"));
  EXPECT_FALSE(n.blocking_notice_emitted);
}

}  // namespace
}  // namespace tessarin::harness::claude
