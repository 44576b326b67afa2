// ForkSideChat: the copy up to the last completed answer, the marker, the
// row naming its parent, the repeat that changes nothing, and the refusals.
#include "base/json/codec.hpp"
#include "engine/dochost/side_chat_fork.hpp"
#include "engine/sessions/session_methods.hpp"
#include "engine/commands/support.hpp"
#include "engine/workspace/support.hpp"
#include "support/refusing_change_log.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using commands::testing::CommandsTest;

using ::testing::ElementsAre;

// Adds a workspace registry to the commands fixture. Chat rows live in the registry and messages
// in the host's documents, so a test can set up either one without the other.
struct ForkTest : CommandsTest {
  std::shared_ptr<workspace::WorkspaceHost> registry;
  ForkTest() {
    auto options = workspace::testing::host_options(&clock);
    // The same device as the row of "src" below, since a fork is allowed only on the device that
    // hosts its source.
    options.device_id = "dev-A";
    registry = workspace::testing::load_host(dir / "registry", options);
    new_chat("src", "dev-A");
  }
  // Adds the row alone; the chat has no messages until `message` writes some.
  void new_chat(std::string id, std::string device) {
    ASSERT_TRUE(workspace::create_chat(*registry, {.chat_id = std::move(id), .device_id = std::move(device),
                                                   .cwd = work.string()}));
  }
  void message(std::string_view chat, std::string id, doc::MessageRole role, doc::MessageStatus status,
               std::vector<doc::MessagePart> parts = {}) {
    doc::SessionMessageEntry m;
    m.id = std::move(id);
    m.role = role;
    m.status = status;
    m.device_id = "dev-A";
    // Without parts of its own a message gets one text part holding its id. `m.id` is read here
    // because `id` has been moved from.
    m.parts = parts.empty() ? std::vector<doc::MessagePart>{doc::part::Text{"t0", m.id}} : std::move(parts);
    ASSERT_TRUE(open(chat)->doc->append_message(m));
  }
  // The arguments come in another order than the call's own: `parent` stands before `source` here
  // so that most tests can leave both out.
  Result<api::ChatRowReply> fork(std::string chat, std::optional<std::string> parent = std::nullopt,
                                 std::string source = "src") {
    auto handle = rt::spawn(runtime.executor(), dochost::fork_side_chat(host, registry, {std::move(chat), std::move(source),
                                                                                        std::move(parent)}));
    // Lets the spawned fork and whatever it starts run before its result is collected.
    settle();
    return rt::block_on(runtime, handle.join());
  }
  std::vector<std::string> ids(std::string_view chat) {
    std::vector<std::string> out;
    for (const auto& m : messages(chat)) out.push_back(m.id);
    return out;
  }
  // Turns success into "ok", so a fork that should have been refused shows up as a plain text
  // mismatch.
  std::string error_of(const Result<api::ChatRowReply>& r) { return r ? "ok" : r.error().message(); }
};

using doc::MessageRole;
using doc::MessageStatus;

TEST_F(ForkTest, CopiesUpToTheLastCompletedAnswerThenTheMarker) {
  message("src", "u1", MessageRole::User, MessageStatus::Complete);
  message("src", "a1", MessageRole::Assistant, MessageStatus::Complete,
          {doc::part::Input{"p1", "req", {}, false}});
  message("src", "u2", MessageRole::User, MessageStatus::Complete);
  // Not finished, so the last completed answer is a1. The copy ends there and leaves out u2 as
  // well, though u2 itself is complete.
  message("src", "a2", MessageRole::Assistant, MessageStatus::Streaming);
  auto row = fork("side");
  ASSERT_TRUE(row) << row.error().message();
  // No parent was given, so the source takes its place.
  EXPECT_EQ(row->parent_chat_id, "src");
  EXPECT_EQ(row->device_id, "dev-A");
  EXPECT_EQ(row->room_gen, 2u);
  EXPECT_FALSE(row->title);
  EXPECT_THAT(ids("side"), ElementsAre("u1", "a1", "fork:side"));
  auto copied = messages("side");
  // The copy's request is closed, so the side chat does not wait for an answer that belongs to the
  // source, where the request stays open.
  EXPECT_TRUE(std::get<doc::part::Input>(copied.at(1).parts.at(0)).resolved);
  EXPECT_FALSE(std::get<doc::part::Input>(messages("src").at(1).parts.at(0)).resolved);
  const auto& marker = copied.at(2);
  EXPECT_EQ(marker.role, MessageRole::System);
  // The source has no title, so the marker falls back to "New session". Its id is made from the
  // side chat's own id.
  EXPECT_EQ(std::get<doc::part::Fork>(marker.parts.at(0)), (doc::part::Fork{"fork:side", "src", "New session"}));

  // The same call again answers with the same chat and copies nothing.
  auto again = fork("side", "  ");
  ASSERT_TRUE(again);
  // Compared as JSON, so a change in any written member of the row would show.
  EXPECT_EQ(json::to_value(*again), json::to_value(*row));
  EXPECT_THAT(ids("side"), ElementsAre("u1", "a1", "fork:side"));
}

TEST_F(ForkTest, ACallCutAfterTheCopyIsFinishedByTheNextOne) {
  message("src", "u1", MessageRole::User, MessageStatus::Complete);
  message("src", "a1", MessageRole::Assistant, MessageStatus::Complete);
  // What a cut call left: the copy without the row.
  message("side", "u1", MessageRole::User, MessageStatus::Complete);
  auto row = fork("side");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_THAT(ids("side"), ElementsAre("u1", "a1", "fork:side"));
}

TEST_F(ForkTest, Refusals) {
  message("src", "u1", MessageRole::User, MessageStatus::Complete);
  message("src", "a1", MessageRole::Assistant, MessageStatus::Streaming);
  EXPECT_EQ(error_of(fork("side")), "Wait for a completed response before starting a side chat");
  // From here on the source can be forked, so each later refusal has to come from its own reason.
  message("src", "a2", MessageRole::Assistant, MessageStatus::Complete);
  // This row was not made by a fork of "src", so the call is no repeat, and the chat must be left
  // without copied messages.
  new_chat("taken", "dev-A");
  EXPECT_EQ(error_of(fork("taken")), "Chat id already exists");
  EXPECT_TRUE(messages("taken").empty());
  EXPECT_EQ(error_of(fork("x", std::nullopt, "gone")), "Source chat no longer exists");
  // Its row names another device, and the fork is refused although the source exists.
  new_chat("elsewhere", "dev-B");
  EXPECT_EQ(error_of(fork("y", std::nullopt, "elsewhere")), "Fork must be created on the source device");
}

// The side chat's row cannot be stored: the fork is refused and lists no
// chat; once there is room, the same call answers the row.
TEST_F(ForkTest, ARowTheStoreRefusesIsNotAnswered) {
  auto log = std::make_shared<test::RefusingChangeLog>(store, dir / "refusing");
  auto options = workspace::testing::host_options(&clock);
  options.device_id = "dev-A";
  auto loaded = workspace::load_workspace_host(log, options);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // `fork` passes on whatever registry is set here, so the row is written through the log that can
  // refuse.
  registry = *loaded;
  // The new registry does not know the "src" row the constructor made in the first one.
  new_chat("src", "dev-A");
  message("src", "a1", MessageRole::Assistant, MessageStatus::Complete);
  // Set only after the source's row is stored, so the side chat's row is the one refused.
  log->full = true;
  // Only the failure is checked, not its wording, which comes from the store.
  EXPECT_NE(error_of(fork("side")), "ok");
  EXPECT_FALSE(registry->read([](const registry::RegistryDoc& doc) { return registry::chat_row(doc, "side"); }));
  log->full = false;
  auto row = fork("side");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->parent_chat_id, "src");
  // Each message is there once, whatever the refused call had already copied.
  EXPECT_THAT(ids("side"), ElementsAre("a1", "fork:side"));
}

TEST_F(ForkTest, TheMarkerNamesTheSourceByItsTitle) {
  message("src", "a1", MessageRole::Assistant, MessageStatus::Complete);
  ASSERT_TRUE(workspace::set_chat_title(*registry, "src", "Pipeline work"));
  // A given parent goes into the row, while the marker still names the source the messages came
  // from.
  auto row = fork("side", "other-parent");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parent_chat_id, "other-parent");
  EXPECT_EQ(std::get<doc::part::Fork>(messages("side").back().parts.at(0)).source_title, "Pipeline work");
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
