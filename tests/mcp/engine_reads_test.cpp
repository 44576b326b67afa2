// The shared engine reads against the fake engine (snapshots read into
// registry rows, with the shape error and its cause), and the small helpers.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "mcp/link/engine_reads.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

using test::FakeEngine;

// Rows are read all or nothing: a snapshot of the wrong type, or one bad row in it, fails the read
// with the method's name and the cause. The link gets its token from the environment, as the data
// folder here is empty.
TEST(McpEngineReads, SnapshotsReadIntoRowsOrFailWithTheirShape) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  FakeEngine engine;
  test::TempDir data;
  EngineLink link(BridgeSettings{data.path(), std::string("c1"), std::nullopt, engine.port()},
                  env::Environment::from({{"TESSARIN_IPC_TOKEN", engine.token()}}), rt::system_clock());
  // A complete row, in which startedAt and lastCompletedTurn may be null.
  const std::string session =
      R"({"chatId":"c1","deviceId":"d1","status":"idle","startedAt":null,"updatedAt":"2026-01-02T03:04:05Z","runningSubagents":0,"lastCompletedTurn":null})";
  struct Case {
    std::string item;
    std::string expect;
  };
  // The same row twice gives 2 rows, so nothing is merged by chatId. The last row also lacks
  // startedAt and lastCompletedTurn, yet the error names updatedAt.
  const std::vector<Case> cases = {
      {"[]", "0 rows"},
      {"[" + session + "," + session + "]", "2 rows"},
      {R"({"chatId":"c1"})", "WatchSessions: unexpected shape: invalid type: map, expected a sequence"},
      {R"([{"chatId":"c1","deviceId":"d1","status":"idle","runningSubagents":0}])",
       "WatchSessions: unexpected shape: missing field `updatedAt`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The parsed text is one stream item, that is, a whole snapshot and not a single row.
    engine.answer("WatchSessions", FakeEngine::Items{{*json::parse(c.item)}});
    auto rows = rt::block_on(runtime, session_rows(link));
    EXPECT_EQ(rows ? std::to_string(rows->size()) + " rows" : rows.error().chain_text(), c.expect);
  }
  engine.answer("WatchSpaces", FakeEngine::Items{{*json::parse(
      R"([{"id":"s1","deviceId":"d1","path":"/p","gitDetected":true,"createdAt":"2026-01-02T03:04:05Z"}])")}});
  auto spaces = rt::block_on(runtime, space_rows(link));
  ASSERT_TRUE(spaces) << spaces.error().chain_text();
  ASSERT_EQ(spaces->size(), 1u);
  EXPECT_EQ(spaces->front().path, "/p");
  // Four session reads and one space read, each opening its watch once: a snapshot of the wrong
  // shape is not asked for again.
  EXPECT_EQ(engine.methods(), (std::vector<std::string>{"WatchSessions", "WatchSessions", "WatchSessions",
                                                       "WatchSessions", "WatchSpaces"}));
}

TEST(McpEngineReads, SmallHelpers) {
  // An id is cut to at most 8 bytes, but never inside a UTF-8 character. In the last one "é" takes
  // the eighth and ninth bytes, so the cut moves back to 7.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"abc", "abc"},
      {"12345678", "12345678"},
      {"0f3c2a1e-9b7d-4c11-8e2f-5a6b7c8d9e0f", "0f3c2a1e"},
      {"1234567é9", "1234567"},  // "é" would be cut in half at byte 8
  };
  for (const auto& [id, expect] : ids) EXPECT_EQ(short_id(id), expect) << id;

  // These links make no call, so the folder and port need not exist; agent_origin works from the
  // settings.
  EngineLink in_chat(BridgeSettings{"/d", std::string("c1"), std::nullopt, 1}, env::Environment::from({}),
                     rt::system_clock());
  EngineLink outside(BridgeSettings{"/d", std::nullopt, std::nullopt, 1}, env::Environment::from({}),
                     rt::system_clock());
  EXPECT_EQ(json::write(agent_origin(in_chat)), R"({"chatId":"c1"})");
  // Outside a chat the key is still written, with null, rather than left out.
  EXPECT_EQ(json::write(agent_origin(outside)), R"({"chatId":null})");
  EXPECT_EQ(transcript_error("bad frame").message(), "transcript: bad frame");
  // Contexts read from the outside in, the one added last coming first.
  EXPECT_EQ(with_context(Error("inner").context("middle"), "outer").chain_text(), "outer: middle: inner");
}

}  // namespace
}  // namespace tessarin::mcp
