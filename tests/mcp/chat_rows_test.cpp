// The chat row object from scripted rows, and list_chats' filters, order
// and limits through the dispatcher.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "mcp/tools/chat_row.hpp"
#include "read_tools_fixture.hpp"

namespace tessarin::mcp {
namespace {

using test_support::member;
using test_support::now_ms;
using test_support::parse;
using test_support::ReadTools;

// Parses and decodes `text` into a T. On failure it records a test failure with the error chain
// and returns a default T, so the caller carries on with an empty value and may report further
// mismatches.
template <class T>
T read_as(std::string_view text) {
  auto value = json::read<T>(parse(text));
  EXPECT_TRUE(value) << (value ? "" : value.error().chain_text());
  return value ? *value : T{};
}

using Chats = std::vector<api::ChatRowReply>;
using Spaces = std::vector<api::SpaceEntry>;
using Sessions = std::vector<api::SessionEntry>;

// The path ends in a slash on purpose of the row test: the project's name comes out as "app",
// while its path and the chat's cwd keep the slash.
const Spaces spaces = read_as<Spaces>(R"([
  {"id":"s1","deviceId":"d1","path":"/work/app/","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"}])");

TEST(ChatRow, EveryMemberInOrderNullWhenMissing) {
  // The spaceId matches no known space. That gives a null project and cwd and is not an error.
  auto bare = read_as<api::ChatRowReply>(
      R"({"id":"c1","deviceId":"d1","archived":false,"createdAt":"2025-03-04T05:06:07Z","spaceId":"nowhere"})");
  EXPECT_EQ(json::write(json::Value(chat_row(bare, spaces, {}, now_ms))),
            R"({"id":"c1","title":null,"project":null,"deviceId":"d1","cwd":null,"branch":null,"harness":null,)"
            R"("model":null,"reasoning":null,"archived":false,"parentChatId":null,"status":"idle","sessionStatus":null,)"
            R"("statusStale":false,"lastTurnOutcome":null,"terminalActivity":null,"statusAgeSecs":null,)"
            R"("lastMessageAt":null,"lastMessagePreview":null,"createdAt":"2025-03-04T05:06:07Z"})");

  // The sandbox setting does not appear in the row. lastSeenAt is later than lastMessageAt and the
  // status is idle; the activity cases further down show a chat with an unseen message as
  // completed.
  auto full = read_as<api::ChatRowReply>(R"({"id":"c2","deviceId":"d1","title":"T","archived":true,
    "branch":"main","config":{"harness":"codex","model":"gpt-5","reasoning":"high","sandbox":"workspace-write"},"lastMessagePreview":"hi",
    "lastMessageAt":"2025-12-31T23:59:00.250Z","createdAt":"2025-03-04T05:06:07.5Z","spaceId":"s1",
    "lastSeenAt":"2025-12-31T23:59:30Z","parentChatId":"c1"})");
  // The update is one minute before `now_ms`, hence the age of 60 seconds expected below.
  auto sessions = read_as<Sessions>(R"([{"chatId":"c2","deviceId":"d1","status":"idle","updatedAt":"2025-12-31T23:59:00Z",
    "runningSubagents":0,"lastTurnOutcome":{"status":"completed","finishedAt":"2025-12-31T23:59:00Z"}}])");
  auto row = chat_row(full, spaces, sessions, now_ms);
  EXPECT_EQ(row.size(), 20u);
  EXPECT_EQ(json::write(json::Value(row)),
            R"({"id":"c2","title":"T","project":{"id":"s1","name":"app","path":"/work/app/"},"deviceId":"d1",)"
            R"("cwd":"/work/app/","branch":"main","harness":"codex","model":"gpt-5","reasoning":"high","archived":true,)"
            R"("parentChatId":"c1","status":"idle","sessionStatus":"idle","statusStale":false,)"
            R"("lastTurnOutcome":{"status":"completed","finishedAt":"2025-12-31T23:59:00Z"},"terminalActivity":null,)"
            R"("statusAgeSecs":60,"lastMessageAt":"2025-12-31T23:59:00.250Z","lastMessagePreview":"hi",)"
            R"("createdAt":"2025-03-04T05:06:07.500Z"})");
}

TEST(ChatRow, TimeTextsOfEveryPrecisionRead) {
  // Digits beyond milliseconds are cut, not rounded: .250999 becomes .250 and not .251. A fraction
  // that is cut to zero disappears entirely, and an offset is converted to UTC, so 07:06:07+02:00
  // reads 05:06:07Z.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07.250Z", "2025-03-04T05:06:07.250Z"},
      {"2025-03-04T05:06:07.250999Z", "2025-03-04T05:06:07.250Z"},  // rows carry milliseconds
      {"2025-03-04T05:06:07.000000001Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04T07:06:07+02:00", "2025-03-04T05:06:07Z"},
  };
  for (const auto& [text, shown] : cases) {
    auto chat = read_as<api::ChatRowReply>(R"({"id":"c","deviceId":"d","archived":false,"createdAt":")" + text + R"("})");
    EXPECT_EQ(member(json::Value(chat_row(chat, {}, {}, now_ms)), "createdAt"), "\"" + shown + "\"") << text;
  }
  // A time with neither "Z" nor an offset is refused, and with it the whole row.
  EXPECT_FALSE(json::read<api::ChatRowReply>(
      parse(R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-04T05:06:07"})")));
}

TEST(ChatRow, ActivityAcrossTheStaleLimit) {
  // updatedAt relative to now (2026-01-01T00:00:00Z)
  struct Case {
    std::string session;
    std::string chat_extra;
    std::string status, session_status, stale, age;
  };
  // A working session is fresh up to and including 45 seconds. At 45.001 it is stale and the
  // status falls back to idle, while sessionStatus still says working. The age is cut to whole
  // seconds, so that case still shows 45, and an update in the future shows 0. Errored and idle
  // sessions an hour old are not marked stale.
  const std::vector<Case> cases = {
      {R"("status":"working","updatedAt":"2025-12-31T23:59:15Z")", "", "working", "working", "false", "45"},
      {R"("status":"working","updatedAt":"2025-12-31T23:59:14.999Z")", "", "idle", "working", "true", "45"},
      {R"("status":"working","updatedAt":"2025-12-31T23:59:14Z")", "", "idle", "working", "true", "46"},
      {R"("status":"awaitingInput","updatedAt":"2025-12-31T23:59:50Z")", "", "awaitingInput", "awaitingInput", "false", "10"},
      {R"("status":"working","updatedAt":"2026-01-01T00:10:00Z")", "", "working", "working", "false", "0"},
      {R"("status":"errored","updatedAt":"2025-12-31T23:00:00Z")", R"(,"lastMessageAt":"2025-12-31T23:00:00Z")",
       "errored", "errored", "false", "3600"},
      {R"("status":"idle","updatedAt":"2025-12-31T23:00:00Z","lastTurnOutcome":{"status":"interrupted","finishedAt":"2025-12-31T23:00:00Z"})",
       R"(,"lastMessageAt":"2025-12-31T23:00:00Z")", "idle", "idle", "false", "3600"},
      {R"("status":"idle","updatedAt":"2025-12-31T23:00:00Z")",
       R"(,"lastMessageAt":"2025-12-31T23:00:00Z","lastSeenAt":"2025-12-31T23:30:00Z")", "idle", "idle", "false", "3600"},
      {"", R"(,"lastMessageAt":"2025-12-31T23:00:00Z")", "completed", "null", "false", "null"},
      {"", "", "idle", "null", "false", "null"},
  };
  for (const auto& c : cases) {
    auto chat = read_as<api::ChatRowReply>(
        R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-01-01T00:00:00Z")" + c.chat_extra + "}");
    Sessions sessions;
    // An empty fragment means that the chat has no session row at all, which is how the last two
    // cases get a null sessionStatus and a null age.
    if (!c.session.empty())
      sessions = read_as<Sessions>(R"([{"chatId":"c","deviceId":"d","runningSubagents":0,)" + c.session + "}]");
    auto row = json::Value(chat_row(chat, {}, sessions, now_ms));
    SCOPED_TRACE(c.session + c.chat_extra);
    EXPECT_EQ(member(row, "status"), "\"" + c.status + "\"");
    // `member` is compared as JSON text, so a string needs its quotes while null must stand bare.
    EXPECT_EQ(member(row, "sessionStatus"), c.session_status == "null" ? "null" : "\"" + c.session_status + "\"");
    EXPECT_EQ(member(row, "statusStale"), c.stale);
    EXPECT_EQ(member(row, "statusAgeSecs"), c.age);
  }
}

TEST(ChatRow, SessionRowOfTheHostDeviceElseTheNewest) {
  auto chat = read_as<api::ChatRowReply>(R"({"id":"c","deviceId":"host","archived":false,"createdAt":"2025-01-01T00:00:00Z"})");
  auto row = [](std::string device, std::string at) {
    return R"({"chatId":"c","deviceId":")" + device + R"(","status":"idle","updatedAt":")" + at + R"(","runningSubagents":0})";
  };
  const std::string other = R"({"chatId":"other","deviceId":"host","status":"idle","updatedAt":"2025-12-31T00:00:00Z","runningSubagents":0})";
  // Shows the chosen row as device@time, or "none", so one comparison checks both which row won
  // and its timestamp.
  auto pick = [&](const std::string& rows) {
    auto found = pick_session_row(read_as<Sessions>("[" + rows + "]"), chat);
    return found ? found->device_id + "@" + json::write(json::to_value(found->updated_at)) : "none";
  };
  // The host device's row wins although the other one is almost a year newer.
  EXPECT_EQ(pick(row("elsewhere", "2025-12-31T00:00:00Z") + "," + row("host", "2025-01-01T00:00:00Z")),
            R"(host@"2025-01-01T00:00:00Z")");
  EXPECT_EQ(pick(row("a", "2025-06-01T00:00:00Z") + "," + row("b", "2025-07-01T00:00:00Z") + "," +
                 row("c", "2025-05-01T00:00:00Z")),
            R"(b@"2025-07-01T00:00:00Z")");
  // With equal times the later row in the list wins, so b is chosen over a.
  EXPECT_EQ(pick(row("a", "2025-06-01T00:00:00Z") + "," + row("b", "2025-06-01T00:00:00Z")), R"(b@"2025-06-01T00:00:00Z")");
  // The device matches the chat's host, but the row belongs to another chat and is ignored.
  EXPECT_EQ(pick(other), "none");
}

// Fixture with a small set of spaces, devices and chats for list_chats. Tests that need other data
// replace a single snapshot by setting it again under the same name.
struct ListChats : ReadTools {
  std::unique_ptr<McpTools> t = tools();
  void SetUp() override {
    // Both spaces have the same path but sit on different devices, so a path alone is ambiguous
    // and needs a device or an id to settle it.
    snapshot("WatchSpaces", R"([
      {"id":"s1","deviceId":"d1","path":"/work/app","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"},
      {"id":"s2","deviceId":"d2","path":"/work/app","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"}])");
    snapshot("WatchSessions", "[]");
    snapshot("WatchDevices", R"([
      {"id":"d1","name":"one","platform":"linux","lastSeenAt":null,"createdAt":null},
      {"id":"d2","name":"two","platform":"linux","lastSeenAt":null,"createdAt":null}])");
    reply("LocalDevice", R"({"deviceId":"d1"})");
    // Chats sort by last message, or by creation time if there is none. tie-a's message and
    // tie-b's creation fall on the same instant, so those two test a tie. `gone` is the newest of
    // all but archived, so it comes first when archived chats are included and is absent
    // otherwise.
    snapshot("WatchChats", R"([
      {"id":"old","deviceId":"d1","archived":false,"createdAt":"2025-01-01T00:00:00Z","spaceId":"s1"},
      {"id":"tie-a","deviceId":"d1","archived":false,"createdAt":"2025-01-01T00:00:00Z","lastMessageAt":"2025-05-01T00:00:00Z"},
      {"id":"fresh","deviceId":"d2","archived":false,"createdAt":"2025-06-01T00:00:00Z","spaceId":"s2","parentChatId":"old"},
      {"id":"tie-b","deviceId":"d1","archived":false,"createdAt":"2025-05-01T00:00:00Z","parentChatId":"old"},
      {"id":"gone","deviceId":"d1","archived":true,"createdAt":"2025-09-01T00:00:00Z","spaceId":"s1"}])");
  }
  // Puts the result into one line such as "4: fresh tie-a". The number is the reported total and
  // the ids are the rows returned, so the two can differ.
  std::string ids(std::string_view arguments) {
    auto out = value(*t, "list_chats", arguments);
    std::string text = member(out, "total") + ":";
    for (const auto& row : test_support::at(out, "chats").as_array()) text += " " + test_support::at(row, "id").as_string();
    return text;
  }
};

TEST_F(ListChats, FiltersAndNewestFirst) {
  // A blank device means the local one, d1. The path matches despite its trailing slash once d2
  // narrows it to one project. A limit of 0 still returns one row, and the total of 4 counts the
  // matches before the limit is applied.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "4: fresh tie-a tie-b old"},
      {R"({"include_archived":true})", "5: gone fresh tie-a tie-b old"},
      {R"({"device":"two"})", "1: fresh"},
      {R"({"device":" "})", "3: tie-a tie-b old"},
      {R"({"project":"s1","include_archived":true})", "2: gone old"},
      {R"({"project":"/work/app/","device":"d2"})", "1: fresh"},
      {R"({"parent":"old"})", "2: fresh tie-b"},
      {R"({"limit":0})", "4: fresh"},
      {R"({"limit":2})", "4: fresh tie-a"},
  };
  for (const auto& [arguments, expect] : cases) EXPECT_EQ(ids(arguments), expect) << arguments;
}

TEST_F(ListChats, ResolutionFailuresFailTheCall) {
  EXPECT_EQ(call(*t, "list_chats", R"({"project":"/work/app/"})"),
            "error: 2 projects match \"/work/app/\"; use an id: /work/app (id s1, device d1), /work/app (id s2, device d2)");
  // Unlike a blank device, a blank project or parent is an error and does not mean "no filter".
  EXPECT_EQ(call(*t, "list_chats", R"({"project":" "})"), "error: project is required");
  EXPECT_EQ(call(*t, "list_chats", R"({"parent":""})"), "error: chat is required");
  // Only the first 25 characters, the length of the expected prefix, are compared; the detail
  // after it is left open.
  EXPECT_EQ(call(*t, "list_chats", R"({"limit":-1})").substr(0, 25), "error: invalid arguments:");
  // An object where a list is expected. This replaces the good snapshot for the rest of the test,
  // so it has to come after the other calls.
  snapshot("WatchSessions", R"({"rows":[]})");
  EXPECT_TRUE(call(*t, "list_chats").starts_with("error: WatchSessions: unexpected shape: "));
}

TEST_F(ListChats, TheFirstFailedReadDropsTheOthers) {
  // The silent read would wait out its 15 s, which never pass on this clock.
  engine.answer("WatchSpaces", tessarin::test::FakeEngine::Silent{});
  // The id is a number, so decoding the chats fails while WatchSpaces is still silent. The error
  // must name WatchChats, which shows that the call does not wait for the silent read.
  snapshot("WatchChats", R"([{"id":1}])");
  EXPECT_TRUE(call(*t, "list_chats").starts_with("error: WatchChats: unexpected shape: "));
  EXPECT_TRUE(call(*t, "get_chat", R"({"chat":"x"})").starts_with("error: WatchChats: unexpected shape: "));
}

TEST_F(ListChats, LimitsCapAt500) {
  std::string chats = "[";
  // Builds 600 chats, more than the cap, all with the same creation time. The comma is put before
  // every element but the first.
  for (int i = 0; i < 600; ++i)
    chats += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) +
             R"(","deviceId":"d1","archived":false,"createdAt":"2025-01-01T00:00:00Z"})";
  snapshot("WatchChats", chats + "]");
  // Asks for 1000 and gets 500 rows, while the total still reports all 600.
  auto out = value(*t, "list_chats", R"({"limit":1000})");
  EXPECT_EQ(member(out, "total"), "600");
  ASSERT_EQ(test_support::at(out, "chats").as_array().size(), 500u);
  EXPECT_EQ(member(test_support::at(out, "chats").as_array()[499], "id"), R"("c499")");  // equal times keep their order
  // With no limit given, 50 rows are returned.
  EXPECT_EQ(test_support::at(value(*t, "list_chats"), "chats").as_array().size(), 50u);
}

}  // namespace
}  // namespace tessarin::mcp
