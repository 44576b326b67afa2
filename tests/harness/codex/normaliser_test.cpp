// The notification normaliser: threads and classes of notifications, turn
// bookkeeping, token usage, plans and rate limits; reasoning deltas; tool
// items; child threads and the subagent tracker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/members.hpp"
#include "harness/codex/notifications.hpp"
#include "harness/codex/subagents.hpp"
#include "harness/codex/tool_items.hpp"
#include "harness/codex/json_text.hpp"

namespace tessarin::harness::codex {
namespace {

using ::testing::ElementsAre;
using testing::event_texts;
using testing::js;

// Feeds literal JSON notifications to the Codex adapter and compares what comes back, mostly as
// the exact JSON text of the events, so that left-out keys count as much as values. The table
// tests hold one input with its expected result per row and print the input when a row fails. The
// tests of TurnTracker, ReasoningStream and SubagentTracker push several calls through one object.
// Their steps rest on the state left by the steps before, so they can't be reordered or cut out
// singly.
TEST(CodexNotifications, ThreadIdOfANotification) {
  struct Case {
    std::string method, params;
    std::optional<std::string> thread;
  };
  // For `thread/started` the id inside `thread` wins over a top-level `threadId`, so the first row
  // gives t1 and not other. For `turn/started` the camel-case and the snake-case key both work,
  // and params with neither give no thread.
  std::vector<Case> cases{
      {"thread/started", R"({"thread":{"id":"t1"},"threadId":"other"})", "t1"},
      {"turn/started", R"({"threadId":"t2"})", "t2"},
      {"turn/started", R"({"thread_id":"t3"})", "t3"},
      // A number under the first key does not fall back to the second.
      {"turn/started", R"({"threadId":7,"thread_id":"t4"})", std::nullopt},
      {"turn/started", R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_thread_id(c.method, js(c.params)), c.thread) << c.params;
}

// The method name alone picks the class; no params are looked at. Token usage of another thread
// must stay ignored and not become a subagent event, while the account's rate limits count as the
// session's own whichever thread is named.
TEST(CodexNotifications, ClassesOfOtherThreadsMethods) {
  EXPECT_EQ(child_notification_class("item/completed"), ChildClass::Subagent);
  EXPECT_EQ(child_notification_class("thread/closed"), ChildClass::Subagent);
  EXPECT_EQ(child_notification_class("thread/tokenUsage/updated"), ChildClass::Ignore);
  EXPECT_EQ(child_notification_class("rawResponseItem/completed"), ChildClass::Ignore);
  EXPECT_EQ(child_notification_class("account/rateLimits/updated"), ChildClass::Own);
}

TEST(CodexNotifications, TurnTrackerRefusesFinishedTurnsOfTheLast32) {
  TurnTracker tracker;
  tracker.adopt("a");
  EXPECT_EQ(tracker.current, "a");
  EXPECT_TRUE(tracker.accepts("a"));
  // While a turn is current, another turn's id is refused.
  EXPECT_FALSE(tracker.accepts("b"));
  // An empty id stands for a notification that names no turn, and it passes even while "a" is
  // current.
  EXPECT_TRUE(tracker.accepts(""));
  tracker.finish("a");
  EXPECT_FALSE(tracker.current.has_value());
  EXPECT_FALSE(tracker.accepts("a"));
  tracker.adopt("a");  // a finished id is never adopted again
  EXPECT_FALSE(tracker.current.has_value());
  // With "a" this makes 33 finished ids, one more than the 32 remembered, so just the oldest drops
  // out. With 31 rounds "a" would still be refused below.
  for (int i = 0; i < 32; ++i) tracker.finish("x" + std::to_string(i));
  EXPECT_TRUE(tracker.accepts("a"));  // fell out of the ring
  EXPECT_FALSE(tracker.accepts("x31"));
}

// The two events are built independently from the same params: either one may be absent while the
// other is reported.
TEST(CodexNotifications, TokenUsage) {
  struct Case {
    std::string params;
    // An empty optional means that the function must return no event at all, which differs from an
    // event whose fields are null or 0.
    std::optional<std::string> context;
    std::optional<std::string> usage;
  };
  // Without a total the context is the sum of input and output, 10 + 5 = 15; a given total wins,
  // so 99 stands beside an input of 3. A window of 0 reads as unknown. In the usage event a
  // negative or fractional count turns into 0, yet 1.5 gives no context event, because then
  // neither tokens nor window are known.
  std::vector<Case> cases{
      {R"({"tokenUsage":{"last":{"inputTokens":10,"outputTokens":5},"modelContextWindow":0}})",
       R"({"type":"contextUsage","tokens":15,"window":null})", R"({"type":"usage","inputTokens":10,"outputTokens":5})"},
      {R"({"tokenUsage":{"modelContextWindow":200000}})", R"({"type":"contextUsage","tokens":null,"window":200000})",
       std::nullopt},
      {R"({"token_usage":{"last":{"total_tokens":99,"input_tokens":3,"output_tokens":-1}}})",
       R"({"type":"contextUsage","tokens":99,"window":null})", R"({"type":"usage","inputTokens":3,"outputTokens":0})"},
      {R"({"tokenUsage":{"last":{"inputTokens":1.5}}})", std::nullopt, R"({"type":"usage","inputTokens":0,"outputTokens":0})"},
      {R"({"tokenUsage":[]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto context = context_usage_event(js(c.params));
    EXPECT_EQ(context ? std::optional(testing::event_text(*context)) : std::nullopt, c.context) << c.params;
    auto usage = last_usage_event(js(c.params));
    EXPECT_EQ(usage ? std::optional(testing::event_text(*usage)) : std::nullopt, c.usage) << c.params;
  }
}

TEST(CodexNotifications, PlanBecomesATodoCallAndItsResult) {
  // The status spelling matters: "in-progress" is recognised and rewritten as inProgress, while
  // "Completed" with a capital is not taken as completed, so step b is neither done nor given a
  // status.
  auto events = plan_events(js(R"({"plan":[{"step":"a","status":"in-progress"},{"step":"b","status":"Completed"},
                                            {"step":"c","status":"completed"}]})"));
  // Call and result share the fixed id acp-plan, and the result follows at once, so the call is
  // never left open.
  EXPECT_THAT(event_texts(events),
              ElementsAre(R"({"type":"toolCall","id":"acp-plan","call":{"kind":"todo","items":[{"text":"a","done":false,"status":"inProgress"},{"text":"b","done":false},{"text":"c","done":true}]}})",
                          R"({"type":"toolResult","id":"acp-plan","isError":false})"));
  // An empty plan is still a plan and yields the call and its result. A `plan` that is not an
  // array yields nothing.
  EXPECT_EQ(plan_events(js(R"({"plan":[]})")).size(), 2u);
  EXPECT_TRUE(plan_events(js(R"({"plan":"x"})")).empty());
}

// An update may carry just some of the limits. The second one has no `secondary`, which must
// survive from the first, while `primary` goes from 10 to 100. The third is not an object and must
// leave the snapshot as it was.
TEST(CodexNotifications, RateLimitsMergeKeyByKey) {
  std::optional<json::Value> snapshot;
  merge_rate_limits(snapshot, js(R"({"rateLimits":{"primary":{"usedPercent":10},"secondary":{"usedPercent":1}}})"));
  merge_rate_limits(snapshot, js(R"({"rateLimits":{"primary":{"usedPercent":100}}})"));
  merge_rate_limits(snapshot, js(R"({"rateLimits":7})"));
  EXPECT_EQ(json::write(*snapshot), R"({"primary":{"usedPercent":100},"secondary":{"usedPercent":1}})");
}

// The message is looked up in order: `error.message`, then a top-level `message`, then a fixed
// text, so a notice is never blank here. Only a JSON true sets will_retry; the string "yes" does
// not.
TEST(CodexNotifications, ErrorNotice) {
  EXPECT_EQ(error_notice(js(R"({})"), nullptr, 0).message, "Codex error");
  EXPECT_EQ(error_notice(js(R"({"message":"plain"})"), nullptr, 0).message, "plain");
  auto notice = error_notice(js(R"({"error":{"message":"boom"},"willRetry":true})"), nullptr, 0);
  EXPECT_EQ(notice.message, "boom");
  EXPECT_TRUE(notice.will_retry);
  EXPECT_FALSE(error_notice(js(R"({"willRetry":"yes"})"), nullptr, 0).will_retry);
}

// The second argument is an error message kept from earlier in the turn. A failed turn without its
// own message takes it as its error, and falls back to a fixed text without one. A completed turn
// hands it on as a notice instead. A turn with its own error uses that and drops the kept one,
// even when no status is given.
TEST(CodexNotifications, TurnOutcome) {
  EXPECT_EQ(turn_outcome(js(R"({"turn":{"status":"failed"}})"), std::nullopt, nullptr, 0).error, "Codex turn failed");
  EXPECT_EQ(turn_outcome(js(R"({"turn":{"status":"failed"}})"), "late", nullptr, 0).error, "late");
  auto completed = turn_outcome(js(R"({"turn":{"status":"completed"}})"), "kept", nullptr, 0);
  EXPECT_FALSE(completed.error);
  EXPECT_EQ(completed.notice, "kept");
  auto errored = turn_outcome(js(R"({"turn":{"error":{"message":"bad"}}})"), "dropped", nullptr, 0);
  EXPECT_EQ(errored.error, "bad");
  EXPECT_FALSE(errored.notice);
}

TEST(CodexReasoning, PartsAreSeparatedByABlankLine) {
  // std::get throws on any other alternative, so this helper also checks that each event is a
  // reasoning delta.
  auto texts = [](ReasoningStream& s, std::string_view method, std::string params) {
    std::vector<std::string> out;
    for (const auto& e : s.events(method, js(params))) out.push_back(std::get<doc::event::ReasoningDelta>(e).text);
    return out;
  };
  ReasoningStream s;
  EXPECT_THAT(texts(s, "item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":0,"delta":"a"})"), ElementsAre("a"));
  EXPECT_THAT(texts(s, "item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":0,"delta":"b"})"), ElementsAre("b"));
  // Going from index 0 to 1 starts a new part. The text so far ends in "b", so two newlines are
  // sent first, as an event of their own.
  EXPECT_THAT(texts(s, "item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":1,"delta":"c\n"})"),
              ElementsAre("\n\n", "c\n"));
  // The last part ended in one newline already, so one more completes the blank line.
  EXPECT_THAT(texts(s, "item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":2,"delta":"d"})"),
              ElementsAre("\n", "d"));
  // Changing from summary to content is a new part as well, but this delta brings its own two
  // newlines and needs no separator.
  EXPECT_THAT(texts(s, "item/reasoning/textDelta", R"({"itemId":"r","contentIndex":0,"delta":"\n\ne"})"), ElementsAre("\n\ne"));
  // A `delta` that is present but empty hides `textDelta`; there is no fallback to it, and an
  // empty text makes no event.
  EXPECT_TRUE(texts(s, "item/reasoning/textDelta", R"({"itemId":"r","delta":"","textDelta":"x"})").empty());
  EXPECT_TRUE(texts(s, "item/reasoning/textDelta", R"({"itemId":"r","delta":5})").empty());

  ReasoningStream parts;
  // The announcement produces no event. It only records part 2 of item r, which later deltas
  // without an index rely on.
  EXPECT_TRUE(texts(parts, "item/reasoning/summaryPartAdded", R"({"itemId":"r","summaryIndex":2})").empty());
  (void)texts(parts, "item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":2,"delta":"x"})");
  // No index: the announced part of the same item, so no separator.
  EXPECT_THAT(texts(parts, "item/reasoning/summaryTextDelta", R"({"itemId":"r","delta":"y"})"), ElementsAre("y"));
  // Another item without index reads as part 0: a new part.
  EXPECT_THAT(texts(parts, "item/reasoning/summaryTextDelta", R"({"itemId":"q","delta":"z"})"), ElementsAre("\n\n", "z"));
}

TEST(CodexToolItems, ItemsMapToToolCallsAndResults) {
  struct Case {
    std::string item;
    // False stands for an item that has just started, true for one that has ended.
    bool completed;
    // Expected events in order. An empty list means that the item is passed over in silence, as
    // with unknown types.
    std::vector<std::string> events;
  };
  std::vector<Case> cases{
      {R"({"type":"commandExecution","id":"c","command":"ls"})", false,
       {R"({"type":"toolCall","id":"c","call":{"kind":"exec","command":"ls"}})"}},
      {R"({"type":"commandExecution","id":"c","exitCode":0,"status":"completed","aggregatedOutput":"out"})", true,
       {R"({"type":"toolResult","id":"c","isError":false,"output":"out"})"}},
      {R"({"type":"command_execution","id":"c","exit_code":2})", true, {R"({"type":"toolResult","id":"c","isError":true})"}},
      {R"({"type":"commandExecution","id":"c","exitCode":1.0})", true, {R"({"type":"toolResult","id":"c","isError":false})"}},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"a.txt","kind":"add"}]})", false,
       {R"({"type":"toolCall","id":"f","call":{"kind":"writeFile","path":"a.txt"}})"}},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"a.txt","kind":{"type":"delete"}}]})", false,
       {R"({"type":"toolCall","id":"f","call":{"kind":"applyPatch","path":"a.txt"}})"}},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"a.txt","kind":"move"}]})", false,
       {R"({"type":"toolCall","id":"f","call":{"kind":"editFile","path":"a.txt"}})"}},
      {R"({"type":"fileChange","id":"f","status":"declined","changes":[{"path":"a"},{"path":"b"}]})", true,
       {R"({"type":"toolCall","id":"f","call":{"kind":"applyPatch"}})", R"({"type":"toolResult","id":"f","isError":true})"}},
      {R"({"type":"webSearch","id":"w","query":"q"})", false, {R"({"type":"toolCall","id":"w","call":{"kind":"webSearch","query":"q"}})"}},
      {R"({"type":"todoList","id":"t","items":[{"text":"x","completed":false,"done":true},{"text":"y","done":true}]})", false,
       {R"({"type":"toolCall","id":"t","call":{"kind":"todo","items":[{"text":"x","done":false},{"text":"y","done":true}]}})"}},
      {R"({"type":"mcpToolCall","id":"m","server":"s","tool":"t","arguments":{"a":1}})", false,
       {R"({"type":"toolCall","id":"m","call":{"kind":"mcp","server":"s","tool":"t","input":{"a":1}}})"}},
      {R"({"type":"mcpToolCall","id":"m","status":"failed"})", true, {R"({"type":"toolResult","id":"m","isError":true})"}},
      {R"({"type":"imageGeneration","id":"i","savedPath":"/tmp/out/pic.png"})", true,
       {R"({"type":"toolCall","id":"i","call":{"kind":"unknown","name":"Generate image"}})",
        R"({"type":"toolResult","id":"i","isError":false})",
        R"({"type":"generatedImage","id":"i:image","path":"/tmp/out/pic.png","name":"pic.png","mimeType":""})"}},
      {R"({"type":"imageGeneration","id":"i","failure":{"type":"usageLimitExceeded"}})", true,
       {R"({"type":"toolCall","id":"i","call":{"kind":"unknown","name":"Generate image"}})",
        R"({"type":"toolResult","id":"i","isError":true})", R"({"type":"error","message":"Image generation usage limit exceeded"})"}},
      {R"({"type":"imageGeneration","id":"i","status":"completed"})", true,
       {R"({"type":"toolCall","id":"i","call":{"kind":"unknown","name":"Generate image"}})",
        R"({"type":"toolResult","id":"i","isError":true})",
        R"({"type":"error","message":"Image generation completed without a saved file"})"}},
      {R"({"type":"collabAgentToolCall","id":"k","tool":"frobnicate"})", false,
       {R"({"type":"toolCall","id":"k","call":{"kind":"unknown","name":"Agent control: frobnicate","input":{"type":"collabAgentToolCall","id":"k","tool":"frobnicate"}}})"}},
      {R"({"type":"subAgentActivity","id":"s","kind":"started","agentPath":"/root/scout/"})", false,
       {R"({"type":"toolCall","id":"s","call":{"kind":"unknown","name":"Agent: scout","input":{"type":"subAgentActivity","id":"s","kind":"started","agentPath":"/root/scout/"}}})"}},
      {R"({"type":"subAgentActivity","id":"s","kind":"finished"})", false, {}},
      {R"({"type":"error","message":"bad"})", true, {R"({"type":"error","message":"bad"})"}},
      {R"({"type":"somethingNew","id":"n"})", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_texts(item_events(js(c.item), c.completed)), c.events) << c.item;
}

// 16 KiB is 16384 bytes. The limit is counted in bytes, but the tail must not begin in the middle
// of a UTF-8 character.
TEST(CodexToolItems, OutputKeepsItsLast16KiBOnACharacterBoundary) {
  std::string text(20000, 'a');
  EXPECT_EQ(output_tail(text).size(), 16384u);
  // Keeping 16384 of 20000 bytes cuts at offset 3616, the second byte of the two-byte character.
  // The cut moves on to 3617, which leaves 16383 bytes, all of them 'b'.
  std::string wide(3615, 'a');
  wide += "\xC3\xA9";  // bytes 3615 and 3616: the cut falls inside
  wide += std::string(20000 - wide.size(), 'b');
  auto tail = output_tail(wide);
  EXPECT_EQ(tail.size(), 16383u);
  EXPECT_EQ(tail.front(), 'b');
  EXPECT_EQ(output_tail("short"), "short");
}

TEST(CodexSubagents, EventsOfAnUnboundThreadWaitForItsLaunch) {
  // "main" is the session's own thread, so "kid" counts as another thread with no known launch
  // yet.
  SubagentTracker tracker("main", rt::system_clock());
  EXPECT_TRUE(tracker.handle("kid", "item/agentMessage/delta", js(R"({"itemId":"m","delta":"hi"})")).empty());
  EXPECT_TRUE(tracker.handle("kid", "item/completed", js(R"({"item":{"type":"agentMessage","id":"m","text":"hi"}})")).empty());
  // Both notifications returned nothing, yet they are held and not lost.
  EXPECT_EQ(tracker.backlog_len(), 2u);
  // The launch names a single receiver, which binds "kid" to spawn-1 and releases its backlog in
  // the same call. The tool call has to come first, since the wrapped events refer to its id.
  auto events = tracker.tracked_item_events(
      false, js(R"({"type":"collabAgentToolCall","id":"spawn-1","tool":"spawnAgent","receiverThreadIds":["kid"]})"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(testing::event_text(events[0]),
            R"({"type":"toolCall","id":"spawn-1","call":{"kind":"unknown","name":"Agent","input":{"type":"collabAgentToolCall","id":"spawn-1","tool":"spawnAgent","receiverThreadIds":["kid"]}}})");
  EXPECT_EQ(testing::event_text(events[1]),
            R"({"type":"subagent","parentToolUseId":"spawn-1","event":{"type":"textDelta","text":"hi"}})");
  // The completed message repeats the text "hi" that was already streamed, so only the closing
  // blank line is added.
  EXPECT_EQ(testing::event_text(events[2]),
            R"({"type":"subagent","parentToolUseId":"spawn-1","event":{"type":"textDelta","text":"\n\n"}})");
  EXPECT_EQ(tracker.backlog_len(), 0u);
  EXPECT_EQ(tracker.backlog_bytes(), 0u);
  // Bound now: wrapped at once; the repeated launch call is reported once.
  auto wrapped = tracker.handle("kid", "turn/completed", js(R"({"turn":{"id":"t1","status":"completed"}})"));
  EXPECT_THAT(event_texts(wrapped),
              ElementsAre(R"({"type":"subagent","parentToolUseId":"spawn-1","event":{"type":"done","status":"completed","result":null,"error":null,"sessionId":"kid"}})"));
  // The turn has ended already, so a second completion must not give a second `done`.
  EXPECT_TRUE(tracker.handle("kid", "turn/completed", js(R"({"turn":{"id":"t1"}})")).empty());
  auto again = tracker.tracked_item_events(
      true, js(R"({"type":"collabAgentToolCall","id":"spawn-1","tool":"spawnAgent","receiverThreadIds":["kid"]})"));
  // The launch call went out when the item started, so its completion adds just the result.
  EXPECT_THAT(event_texts(again), ElementsAre(R"({"type":"toolResult","id":"spawn-1","isError":false})"));
  // The result is remembered too: a repeated completion adds nothing.
  EXPECT_TRUE(tracker.tracked_item_events(true, js(R"({"type":"collabAgentToolCall","id":"spawn-1","tool":"spawnAgent","receiverThreadIds":["kid"]})")).empty());
}

TEST(CodexSubagents, TurnEndsOfASubagent) {
  SubagentTracker tracker("kid", rt::system_clock());  // its own thread: events come back unwrapped
  (void)tracker.handle("kid", "error", js(R"({"error":{"message":"oops"}})"));
  // An error during a turn is held until the turn ends. As this turn completes after all, the
  // message comes out as an event of its own and `done` stays free of errors.
  EXPECT_THAT(event_texts(tracker.handle("kid", "turn/completed", js(R"({"turn":{"id":"1","status":"completed"}})"))),
              ElementsAre(R"({"type":"error","message":"oops"})",
                          R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"kid"})"));
  // Ended: stragglers are ignored until a new turn starts.
  EXPECT_TRUE(tracker.handle("kid", "item/agentMessage/delta", js(R"({"itemId":"m","delta":"late"})")).empty());
  // A turn that starts after an ended one opens with `steered`, and the tracker listens again.
  EXPECT_THAT(event_texts(tracker.handle("kid", "turn/started", js(R"({"turn":{"id":"2"}})"))),
              ElementsAre(R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"));
  (void)tracker.handle("kid", "error", js(R"({"error":{"message":"oops"}})"));
  // The same held message now goes into the `done` of the failed turn, with no separate error
  // event.
  EXPECT_THAT(event_texts(tracker.handle("kid", "turn/failed", js(R"({"turn":{"id":"2"}})"))),
              ElementsAre(R"({"type":"done","status":"errored","result":null,"error":"oops","sessionId":"kid"})"));
  (void)tracker.handle("kid", "turn/started", js(R"({"turn":{"id":"3"}})"));
  // The fixed text shows that "oops" from turn 2 did not leak into turn 3.
  EXPECT_THAT(event_texts(tracker.handle("kid", "turn/completed", js(R"({"turn":{"id":"3","status":"failed"}})"))),
              ElementsAre(R"({"type":"done","status":"errored","result":null,"error":"Codex turn failed","sessionId":"kid"})"));
}

TEST(CodexSubagents, BacklogHoldsAtMost4MiB) {
  SubagentTracker tracker("main", rt::system_clock());
  // Each delta is 1 MiB and its notification takes a little more. Three stay under 4 MiB, a fourth
  // would pass it.
  std::string big(1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    // Built as an object, so the large text needs no escaping or parsing.
    auto params = json::Object();
    params.set("itemId", "m" + std::to_string(i));
    params.set("delta", big);
    (void)tracker.handle("kid", "item/agentMessage/delta", json::Value(std::move(params)));
  }
  // Five were handed in and three remain; the bytes beyond the limit are given up, not stored.
  EXPECT_EQ(tracker.backlog_len(), 3u);
  EXPECT_LE(tracker.backlog_bytes(), backlog_limit_bytes);
  (void)tracker.handle("kid", "item/agentMessage/delta", js(R"({"itemId":"small","delta":"fits"})"));
  // Reaching the limit does not close the backlog: a small event still fits afterwards.
  EXPECT_EQ(tracker.backlog_len(), 4u);
}

TEST(CodexSubagents, RootActivityAndTwoReceiversBindNothing) {
  SubagentTracker tracker("main", rt::system_clock());
  // Activity of the path /root itself is no subagent, so it makes no tool call either.
  EXPECT_TRUE(tracker.tracked_item_events(true, js(R"({"type":"subAgentActivity","agentPath":"/root","kind":"started","agentThreadId":"x"})")).empty());
  (void)tracker.tracked_item_events(true, js(R"({"type":"collabAgentToolCall","id":"s","tool":"spawn_agent","receiver_thread_ids":["a","b"]})"));
  // With two receivers one launch id can't stand for a single thread, so neither gets a parent.
  EXPECT_FALSE(tracker.parent_of("a"));
  (void)tracker.tracked_item_events(true, js(R"({"type":"subAgentActivity","id":"act","kind":"spawned","agentThreadId":"c","agentPath":"/root/c"})"));
  // An activity item that names one thread binds it to the item's own id.
  EXPECT_EQ(tracker.parent_of("c"), "act");
}

}  // namespace
}  // namespace tessarin::harness::codex
