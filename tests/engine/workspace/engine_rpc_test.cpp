// Mutate and WatchChats through the real engine program, over a WebSocket
// client with the engine's token.
#include "apps/engine_process.hpp"
#include "base/json/text.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using namespace std::chrono_literals;

using apps::testing::member;

// The watch and the Mutate calls share one connection, each request under its own id. The steps
// build on each other: chat-1 must exist before it is renamed, and must be gone before the
// restart, where one chat is expected.
TEST(WorkspaceRpc, ChatsMadeAndChangedThroughMutateShowInTheWatchChatsStream) {
  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;

  // Opened before any change, so the first item is the empty list of a new home. Its id 1 is what
  // `until` later picks items by.
  c.send(1, "WatchChats", "null");
  auto first = c.next_item();
  ASSERT_TRUE(first.is_array());
  EXPECT_EQ(first.as_array().size(), 0u);

  // The file's text goes unchanged into the JSON below, so it must be the bare id; a trailing line
  // break would make the request invalid.
  const auto device = apps::testing::slurp(home.data / "device-id");
  EXPECT_EQ(c.call(2, "Mutate",
                   R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device +
                       R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto rows = c.next_item();
  ASSERT_EQ(rows.as_array().size(), 1u);
  const auto& row = rows.as_array()[0];
  // `member` gives the value as JSON text, so strings keep their quotes, and a field that is
  // missing reads "absent" rather than "null".
  EXPECT_EQ(member(row, "id"), R"("chat-1")");
  EXPECT_EQ(member(row, "deviceId"), "\"" + device + "\"");
  EXPECT_EQ(member(row, "title"), "null");
  EXPECT_EQ(member(row, "archived"), "false");
  // Only harness and sandbox were sent; the row shows the other settings filled in as null or an
  // empty object.
  EXPECT_EQ(member(row, "config"),
            R"({"harness":"mock","model":null,"reasoning":null,"modelOptions":{},"sandbox":"workspace-write"})");
  // The "~" that was sent comes back as a folder under the scratch directory, so only the start of
  // the path is fixed.
  EXPECT_TRUE(member(row, "cwd").starts_with(R"("~/.tessarin/scratch/)")) << member(row, "cwd");
  EXPECT_EQ(member(row, "roomGen"), "2");
  EXPECT_EQ(member(row, "spaceId"), "absent");
  EXPECT_TRUE(member(row, "createdAt").ends_with(R"(Z")")) << member(row, "createdAt");

  // Each change shows in the same stream; the last item holds the change.
  auto until = [&](auto pred) {
    auto item = c.item_where(1, pred);
    EXPECT_FALSE(item.is_null());
    return item;
  };
  EXPECT_EQ(c.call(3, "Mutate", R"({"op":"renameChat","chatId":"chat-1","title":"Plan the release"})"),
            R"({"ok":true})");
  until([](const json::Value& v) { return member(v.as_array()[0], "title") == R"("Plan the release")"; });
  EXPECT_EQ(c.call(4, "Mutate",
                   R"({"op":"setChatConfig","chatId":"chat-1","config":{"harness":"mock","model":"fast","sandbox":"read-only"}})"),
            R"({"ok":true})");
  // The chat was created with a null model, so an item from before this change cannot match
  // "fast".
  until([](const json::Value& v) { return member(v.as_array()[0], "config").find("fast") != std::string::npos; });
  EXPECT_EQ(c.call(5, "Mutate", R"({"op":"setChatArchived","chatId":"chat-1","archived":true})"), R"({"ok":true})");
  until([](const json::Value& v) { return member(v.as_array()[0], "archived") == "true"; });
  EXPECT_EQ(c.call(6, "Mutate", R"({"op":"deleteChat","chatId":"chat-1"})"), R"({"ok":true})");
  until([](const json::Value& v) { return v.as_array().empty(); });

  // The first 17 characters end at the colon after "bad params"; the wording after it is left
  // open.
  EXPECT_EQ(c.call(7, "Mutate", R"({"op":"nope"})").substr(0, 17), R"(err: "bad params:)");
  EXPECT_EQ(c.call(8, "Mutate", R"({"op":"removeDevice","deviceId":")" + device + R"("})"),
            R"(err: "bad params: cannot remove this device")");
  // A key the frame repeats is refused, as any record read from text is.
  EXPECT_EQ(c.call(12, "Mutate", R"({"op":"renameChat","chatId":"chat-1","title":"a","title":"b"})"),
            R"(err: "bad params: duplicate field `title`")");
  // Also shows that the connection still answers after the three refusals.
  EXPECT_EQ(c.call(9, "GetMeshSettings", "null"), R"({"agents":true,"refusing":[]})");

  // A restarted engine finds the rows again in its snapshot.
  EXPECT_EQ(c.call(10, "Mutate", R"({"op":"createChat","chatId":"kept","deviceId":")" + device + R"("})"),
            R"({"ok":true})");
  // Sent without waiting for an answer: the check is that the process ends.
  c.send(11, "StopEngine", "null");
  // The first engine must be gone before a second one starts on the same home.
  ASSERT_TRUE(engine.wait_for(30s)) << "the engine did not stop";

  apps::testing::EngineProcess again({}, home.env(), home.dir.path());
  auto reconnection = apps::testing::connect_when_ready(again, home);
  ASSERT_TRUE(reconnection) << again.out() << again.err();
  auto& c2 = *reconnection;
  c2.send(1, "WatchChats", "null");
  // This run has changed nothing, so the row can only come from what the engine loaded.
  auto kept = c2.next_item();
  ASSERT_EQ(kept.as_array().size(), 1u);
  EXPECT_EQ(member(kept.as_array()[0], "id"), R"("kept")");
  c2.send(2, "StopEngine", "null");
  EXPECT_TRUE(again.wait_for(30s));
}

TEST(WorkspaceRpc, EveryFieldWriteOfAMissingChatIsRefusedAndMakesNoRow) {
  apps::testing::RunningEngine e;
  // A fatal assertion inside `start` returns only from `start`; this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(e.start());
  for (const std::string& op : std::vector<std::string>{
           R"({"op":"renameChat","chatId":"ghost","title":"x"})",
           R"({"op":"setChatBranch","chatId":"ghost","branch":"b"})",
           R"({"op":"setChatCwd","chatId":"ghost","cwd":"~"})",
           R"({"op":"setChatHost","chatId":"ghost","deviceId":")" + e.device + R"("})",
           R"({"op":"setChatActivity","chatId":"ghost","lastMessageAt":5000,"createdAt":10})",
           R"({"op":"setChatArchived","chatId":"ghost","archived":true})",
           R"({"op":"markChatSeen","chatId":"ghost","at":7000})",
       })
    EXPECT_EQ(e.call("Mutate", op), R"(err: "Session no longer exists")") << op;
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  ASSERT_TRUE(c);
  // The watch opens after all the refusals, so its first item would show a "ghost" row that any of
  // those writes had left behind.
  c->send(1, "WatchChats", "null");
  EXPECT_EQ(c->next_item().as_array().size(), 0u);
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
