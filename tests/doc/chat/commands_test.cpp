#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

SessionCommandEntry run_command() {
  RunRequest request;
  request.prompt = "p";
  request.cwd = "/w";
  request.sandbox = SandboxMode::ReadOnly;
  return SessionCommandEntry{"c1", command::Run{request, "m1"}, "dev", 10, CommandBasedOn{"m0", std::nullopt}, 20,
                             CommandStatus::Pending, std::nullopt, AgentOrigin{"d2", std::nullopt}};
}

TEST(ChatDocCommands, AppendWritesTheDocumentFormAndReadsBack) {
  auto doc = new_chat();
  auto none = doc->read_commands();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  CommitCounter counter(*doc);
  ASSERT_TRUE(doc->append_command(run_command()));
  EXPECT_EQ(counter.commits, 1);
  EXPECT_EQ(commands_json(*doc),
            R"([{"agent":{"deviceId":"d2"},"basedOn":{"frontier":null,"turnId":"m0"},"expiresAt":20,"id":"c1",)"
            R"("issuedAt":10,"issuedBy":"dev","kind":"run","payload":{"kind":"run","messageId":"m1","request":)"
            R"({"autoApprove":false,"cwd":"/w","model":null,"modelOptions":{},"prompt":"p","reasoning":null,)"
            R"("resume":null,"sandbox":"read-only"}},"status":"pending"}])");
  auto read = doc->read_commands();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], run_command());
}

TEST(ChatDocCommands, MalformedEntriesAreSkipped) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_command(run_command()));
  {
    auto guard = doc->lock();
    auto root = crdt::Document::root("commands", crdt::ContainerType::list);
    auto map = doc->document().list_insert_container(root, 1, crdt::ContainerType::map);
    ASSERT_TRUE(map);
    ASSERT_TRUE(doc->document().map_set(*map, "kind", crdt::Value("interrupt")));
    doc->document().commit();
  }
  auto second = run_command();
  second.id = "c2";
  second.payload = command::Interrupt{};
  ASSERT_TRUE(doc->append_command(second));
  auto read = doc->read_commands();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].id, "c2");
}

}  // namespace
}  // namespace tessarin::doc
