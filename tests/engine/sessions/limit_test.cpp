// Turns stopped at a usage limit, their store `limit-resumes.json`, and
// their resume once the limit resets.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using engine::testing::read_text;
using engine::testing::write_text;

// Turns whose prompt makes the mock agent hit a usage limit leave an entry in `limits`, and these
// tests follow that entry until it is resumed, replaced or dropped. The fixture's clock moves by
// advance(), so a reset a minute away is reached at once, and start_limit_resumes() comes before
// the tests that wait for one. The LimitResumesFile tests work on the store alone, checking how it
// writes, loads and sets aside its JSON file.
class LimitResume : public SessionsTest {};

TEST_F(LimitResume, TurnStoppedAtTheLimitIsResumedWhenItResets) {
  auto& mock = use_session_mock();
  make_sessions();
  sessions->start_limit_resumes();
  // Read before the turn starts: the clock stands still while the turn runs, so the reset below
  // can be compared exactly, as this time plus 60,000 ms.
  const auto stopped_at = clock.wall_ms();
  start("chat-1", "/limit", "msg-1");

  // Recorded, saved, and shown as the chat's wait.
  auto entry = limits->get("chat-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->saved.message_id, "msg-1");
  EXPECT_EQ(entry->saved.state, LimitResumeState::Waiting);
  ASSERT_TRUE(entry->saved.resets_at);
  EXPECT_EQ(to_ms(entry->saved.resets_at->at), stopped_at + 60'000);
  auto record = sessions->status_of("chat-1");
  ASSERT_TRUE(record && record->last_turn_outcome && record->last_turn_outcome->limit);
  EXPECT_EQ(record->last_turn_outcome->limit->state, LimitResumeState::Waiting);
  EXPECT_NE(read_text(dir / "limit-resumes.json").find("\"messageId\": \"msg-1\""), std::string::npos);
  // An errored turn is not parked.
  EXPECT_FALSE(sessions->has_runtime("chat-1"));

  // The two steps stand either side of the 60 s reset: at 59 s the entry must still wait, and at
  // 61 s it must be gone.
  advance(59s);
  EXPECT_TRUE(limits->get("chat-1"));
  advance(2s);
  EXPECT_FALSE(limits->get("chat-1"));
  // The same message ran again, resuming the agent's session, and stands
  // only once in the chat.
  ASSERT_EQ(mock.requests.size(), 2u);
  EXPECT_EQ(mock.requests[1].prompt, "/limit");
  EXPECT_EQ(mock.requests[1].resume, "mock-session-1");
  auto list = transcript("chat-1");
  // One user message and two replies: the errored reply stays, and the resumed run adds its own
  // after it without a second copy of the message.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "user:complete:text=/limit");
  EXPECT_EQ(list[1], "assistant:complete:error=usage limit reached");
  EXPECT_EQ(list[2], "assistant:complete:text,tool,tool,text");
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_FALSE(sessions->status_of("chat-1")->last_turn_outcome->limit);
  // With its last entry gone the file stays, holding an empty object.
  EXPECT_EQ(read_text(dir / "limit-resumes.json"), "{}");
}

TEST_F(LimitResume, AStopWithoutAResetTimeWaitsForTheAccountsOne) {
  use_session_mock();
  std::vector<proto::HarnessKind> asked;
  // Twice the 60,000 ms that a timed "/limit" stop gets, so the check on resets_at can only pass
  // with the account's answer.
  const auto resets = clock.wall_ms() + 120'000;
  // Set before make_sessions(), and it refers to the test's own locals, which therefore have to
  // outlive every lookup.
  account_reset_time = [&](proto::HarnessKind kind) -> rt::Awaitable<std::optional<proto::UtcTime>> {
    asked.push_back(kind);
    co_return proto::UtcTime{Timestamp(std::chrono::milliseconds(resets))};
  };
  make_sessions();
  start("chat-1", "/limit-untimed", "msg-1");
  settle();
  // One stop leads to one lookup, not one for each pass of the loop.
  ASSERT_EQ(asked.size(), 1u);
  auto entry = limits->get("chat-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->saved.state, LimitResumeState::Waiting);
  ASSERT_TRUE(entry->saved.resets_at);
  EXPECT_EQ(to_ms(entry->saved.resets_at->at), resets);
}

TEST_F(LimitResume, AStopWithoutAnyResetTimeIsNoResetTime) {
  use_session_mock();
  account_reset_time = [](proto::HarnessKind) -> rt::Awaitable<std::optional<proto::UtcTime>> {
    co_return std::nullopt;
  };
  make_sessions();
  start("chat-1", "/limit-untimed", "msg-1");
  settle();
  auto entry = limits->get("chat-1");
  ASSERT_TRUE(entry);
  // The entry is kept although no time is known; its state is what tells it apart from one that
  // waits for a reset.
  EXPECT_EQ(entry->saved.state, LimitResumeState::NoResetTime);
}

TEST_F(LimitResume, NewerMessageSupersedesThePendingResume) {
  use_session_mock();
  make_sessions();
  // Resumes are running here, so that an entry wrongly left behind would fire when the clock
  // passes its reset at 60 s.
  sessions->start_limit_resumes();
  start("chat-1", "/limit", "msg-1");
  ASSERT_TRUE(limits->get("chat-1"));
  start("chat-1", "something else", "msg-2");
  EXPECT_FALSE(limits->get("chat-1"));
  advance(61s);
  // Two turns give two messages and two replies; a resume would have added a fifth entry.
  EXPECT_EQ(transcript("chat-1").size(), 4u);  // nothing resumed
}

TEST_F(LimitResume, StopDropsThePendingResume) {
  use_session_mock();
  make_sessions();
  start("chat-1", "/limit", "msg-1");
  // The turn has already ended at its limit, so this stop has only the waiting entry to act on,
  // and it is gone as soon as the call returns.
  sessions->request_stop("chat-1");
  EXPECT_FALSE(limits->get("chat-1"));
}

TEST(LimitResumesFile, WrittenInItsFormat) {
  TempDir dir;
  LimitResumes store(dir / "limit-resumes.json");
  LimitResumeRecord a;
  a.message_id = "m-1";
  a.harness = doc::HarnessKind::ClaudeCode;
  // 1,700,000,000,250 ms is 22:13:20.250Z, printed with its milliseconds. The reset below,
  // 1,700,003,600 s, falls on a whole second and is printed without a fraction.
  a.stopped_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(1'700'000'000'250))};
  a.state = LimitResumeState::NoResetTime;
  LimitResumeRecord b = a;
  b.message_id = "m-2";
  b.harness = doc::HarnessKind::Mock;
  b.resets_at = proto::UtcTime{Timestamp(std::chrono::seconds(1'700'003'600))};
  b.state = LimitResumeState::Waiting;
  b.resumes = 2;
  b.attachments = {"/tmp/a.png"};
  b.resuming_since = b.resets_at;
  // Put in the order b, a, yet the file lists chat-a first: entries are sorted by chat. Each put()
  // has written the file by the time it returns, since the text is read with no further call.
  store.put("chat-b", b);
  store.put("chat-a", a);
  // An unset reset time is written as null, but an empty attachment list and an unset
  // resumingSince are left out altogether, as chat-a shows.
  EXPECT_EQ(read_text(dir / "limit-resumes.json"),
            "{\n"
            "  \"chat-a\": {\n"
            "    \"messageId\": \"m-1\",\n"
            "    \"harness\": \"claude-code\",\n"
            "    \"stoppedAt\": \"2023-11-14T22:13:20.250Z\",\n"
            "    \"resetsAt\": null,\n"
            "    \"state\": \"noResetTime\",\n"
            "    \"resumes\": 0,\n"
            "    \"lookedUp\": false,\n"
            "    \"fromText\": false\n"
            "  },\n"
            "  \"chat-b\": {\n"
            "    \"messageId\": \"m-2\",\n"
            "    \"harness\": \"mock\",\n"
            "    \"stoppedAt\": \"2023-11-14T22:13:20.250Z\",\n"
            "    \"resetsAt\": \"2023-11-14T23:13:20Z\",\n"
            "    \"state\": \"waiting\",\n"
            "    \"resumes\": 2,\n"
            "    \"lookedUp\": false,\n"
            "    \"attachments\": [\n"
            "      \"/tmp/a.png\"\n"
            "    ],\n"
            "    \"fromText\": false,\n"
            "    \"resumingSince\": \"2023-11-14T23:13:20Z\"\n"
            "  }\n"
            "}");
  auto loaded = LimitResumes::load(dir / "limit-resumes.json");
  // Whole records are compared, so a field that is saved but not loaded, or the reverse, shows up
  // here.
  EXPECT_EQ(loaded->get("chat-b")->saved, b);
  EXPECT_EQ(loaded->get("chat-a")->saved, a);
  // take() removes the entry and returns a count: 3 for this one, saved with 2 resumes, then 0
  // once nothing is left to take.
  EXPECT_EQ(store.take("chat-b"), 3u);
  EXPECT_EQ(store.take("chat-b"), 0u);
}

// A torn or foreign file never stops the engine: it is set aside, kept for a
// look, and the store starts empty.
TEST(LimitResumesFile, UnreadableFileIsSetAside) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t entries;
  };
  // The last case marks what an entry may lack: resetsAt, resumes, lookedUp and fromText can be
  // absent, an unknown key is passed over, and a time may carry an offset instead of Z. The state,
  // by contrast, is required.
  const Case cases[] = {
      {"torn", "{\"chat-a\": {\"messageId\": \"m-1\", \"harn", 0},
      {"empty", "", 0},
      {"an entry without its state",
       R"({"chat-a": {"messageId": "m", "harness": "mock", "stoppedAt": "2023-11-14T22:13:20Z"}})", 0},
      {"a stop that is no time", R"({"c1":{"messageId":"m","harness":"codex","stoppedAt":1}})", 0},
      {"the least entry",
       R"({"chat-a": {"messageId": "m", "harness": "mock", "stoppedAt": "2023-11-14T22:13:20+01:00", "state": "gaveUp", "extra": 1}})",
       1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "limit-resumes.json", c.text);
    auto store = LimitResumes::load(dir / "limit-resumes.json");
    EXPECT_EQ(store->entries().size(), c.entries) << c.name;
    const bool aside = std::filesystem::exists(dir / "limit-resumes.json.unreadable");
    // A file is moved aside exactly when nothing could be loaded from it; one that loads stays
    // where it is.
    EXPECT_EQ(aside, c.entries == 0) << c.name;
    if (aside) {
      EXPECT_EQ(read_text(dir / "limit-resumes.json.unreadable"), c.text) << c.name;
    }
  }
  // A file that does not exist is an ordinary empty store, not an unreadable one, so nothing is
  // set aside.
  TempDir missing;
  EXPECT_TRUE(LimitResumes::load(missing / "limit-resumes.json")->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(missing / "limit-resumes.json.unreadable"));
}

TEST(LimitResumesFile, AChatGivenTwiceKeepsItsLaterEntry) {
  TempDir dir;
  // Chat "b" comes first and last with different harnesses and states, so the checks can tell
  // which entry was kept. "a" also carries an unknown key, which must not cost it its place.
  write_text(dir / "limit-resumes.json",
             R"({"b":{"messageId":"1","harness":"codex","stoppedAt":"2023-11-14T22:13:20Z","state":"waiting"},)"
             R"("a":{"messageId":"2","harness":"pi","stoppedAt":"2023-11-14T22:13:20Z","state":"waiting","extra":true},)"
             R"("b":{"messageId":"3","harness":"mock","stoppedAt":"2023-11-14T22:13:20Z","state":"gaveUp"}})");
  auto store = LimitResumes::load(dir / "limit-resumes.json");
  const auto entries = store->entries();
  ASSERT_EQ(entries.size(), 2u);
  // Entries come back sorted by chat, although the file began with "b".
  EXPECT_EQ(entries.begin()->first, "a");
  EXPECT_EQ(store->get("b")->saved.message_id, "3");
  EXPECT_EQ(store->get("b")->saved.harness, doc::HarnessKind::Mock);
  // A repeated chat does not make the file unreadable.
  EXPECT_FALSE(std::filesystem::exists(dir / "limit-resumes.json.unreadable"));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
