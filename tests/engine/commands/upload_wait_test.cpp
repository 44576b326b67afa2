// A command that names an upload still in transit, against the real upload
// store: it waits while the bytes travel, runs once the commit wakes the
// chat, and is rejected once the deferral window has passed. A queued
// message naming one holds the queue as long, then fails in the
// transcript and lets the messages behind it go.
#include "engine/commands/support.hpp"
#include "engine/dochost/delivery_pass.hpp"
#include "engine/dochost/queued_messages.hpp"
#include "engine/sessions/queue_probe.hpp"
#include "engine/sessions/turn_preparation.hpp"
#include "engine/uploads/chunked_upload.hpp"
#include "engine/uploads/pending_uploads.hpp"

namespace tessarin::engine::commands::testing {
namespace {

using namespace std::chrono_literals;

struct Recorder final : dochost::ChatSessions {
  std::vector<std::string> handled;
  rt::Awaitable<Result<CommandOutcome>> handle_command(std::shared_ptr<dochost::OpenChat>,
                                                       doc::SessionCommandEntry command) override {
    handled.push_back(command.id);
    co_return CommandOutcome{doc::CommandStatus::Applied, std::nullopt};
  }
};

struct UploadWaitTest : CommandsTest {
  test::TempDir files;
  std::shared_ptr<uploads::UploadStore> store = std::make_shared<uploads::UploadStore>(files / "uploads", std::nullopt);
  uploads::ChunkedUploads chunks{store, rt::system_clock()};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  UploadWaitTest() {
    pending_uploads = uploads::pending_upload_resolver(store);
    reopen_host();
    port->serve({.commands = recorder});
  }
  doc::SessionCommandEntry run_with(std::string id, std::string ref, std::int64_t issued_at) {
    auto entry = run(id, "look at it", "m-" + id);
    std::get<doc::command::Run>(entry.payload).request.attachments = {std::move(ref)};
    entry.issued_at = issued_at;
    return entry;
  }
};

TEST_F(UploadWaitTest, ACommandRunsOnceItsUploadIsCommitted) {
  append("c1", {run_with("waiting", "pending://u-0001/a.png", clock.wall_ms())});
  ASSERT_TRUE(chunks.store_chunk({"u-0001", "cG5n", 0}));
  uploads::kick_open_chats(host);
  settle();
  // Chunks alone are not the file.
  EXPECT_EQ(outcome_of("c1", "waiting"), "pending");
  EXPECT_TRUE(recorder->handled.empty());

  ASSERT_TRUE(chunks.commit({"u-0001", "a.png"}));
  uploads::kick_open_chats(host);
  settle();
  EXPECT_THAT(recorder->handled, ::testing::ElementsAre("waiting"));
  EXPECT_EQ(outcome_of("c1", "waiting"), "applied");
}

TEST_F(UploadWaitTest, ACommandWhoseUploadNeverCameIsRejectedAfterTheWindow) {
  const auto issued = clock.wall_ms() - dochost::attachment_deferral_ms + 10'000;
  append("c1", {run_with("late", "pending://u-0002/b.png", issued)});
  EXPECT_EQ(outcome_of("c1", "late"), "pending");
  // The wait task looks again after 30 s; by then the window has passed.
  advance(30s);
  EXPECT_EQ(outcome_of("c1", "late"), "rejected: " + std::string(dochost::attachments_lost_resolution));
  EXPECT_TRUE(recorder->handled.empty());
}

// The real command handler and the session runtime's probe, as the engine
// serves the host's port, over the mock agent.
struct QueuedUploadTest : CommandsTest {
  test::TempDir files;
  std::shared_ptr<uploads::UploadStore> store = std::make_shared<uploads::UploadStore>(files / "uploads", std::nullopt);
  uploads::ChunkedUploads chunks{store, rt::system_clock()};
  const std::string ref = "pending://u-0003/c.png";
  QueuedUploadTest() {
    pending_uploads = uploads::pending_upload_resolver(store);
    reopen_host();
    use_mock();
    wire();
  }
  void wire() {
    make_sessions();
    port->serve({.commands = ChatCommands::create({.host = host,
                                                   .sessions = sessions,
                                                   .turns = sessions::TurnPreparation::create(
                                                       {.host = host, .sessions = sessions})}),
                 .probe = sessions::queue_probe(sessions)});
  }
  // The engine stopped and started again on the same store.
  void restart() {
    finish(sessions->shut_down_all());
    reopen_host();
    wire();
    dochost::open_chats_with_waiting_work(host);
    dochost::start_delivery_pass(host);
    settle();
  }
  void queue_message(std::string text, std::vector<std::string> attachments = {}) {
    auto queued = finish(dochost::queue_message(
        host, {.chat_id = "c1", .request = {.prompt = std::move(text), .attachments = std::move(attachments)}}));
    ASSERT_TRUE(queued) << queued.error().message();
    settle();
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : open("c1")->doc->read_queue()) out.push_back(e.request.prompt);
    return out;
  }
  static std::string failed() { return "user:complete:text=see c.png,error=" + std::string(dochost::attachments_lost_resolution); }
};

TEST_F(QueuedUploadTest, AQueuedMessageWhoseUploadNeverCameFailsAtTheLimitAndTheQueueGoesOn) {
  // The window sent the first chunk of seven and went away.
  ASSERT_TRUE(chunks.store_chunk({"u-0003", "cG5n", 0}));
  queue_message("see c.png", {ref});
  queue_message("and then this");
  advance(std::chrono::milliseconds(dochost::attachment_deferral_ms - 1'000));
  EXPECT_THAT(queued(), ::testing::ElementsAre("see c.png", "and then this"));
  EXPECT_TRUE(transcript("c1").empty());

  advance(1s);
  EXPECT_TRUE(queued().empty());
  EXPECT_THAT(transcript("c1"), ::testing::ElementsAre(failed(), "user:complete:text=and then this",
                                                       ::testing::StartsWith("assistant:complete:")));
}

TEST_F(QueuedUploadTest, TheLimitCountsFromTheRowsOwnTimeAcrossARestart) {
  ASSERT_TRUE(chunks.store_chunk({"u-0003", "cG5n", 0}));
  queue_message("see c.png", {ref});
  queue_message("and then this");
  advance(610s);
  restart();
  EXPECT_THAT(queued(), ::testing::ElementsAre("see c.png", "and then this"));
  advance(std::chrono::milliseconds(dochost::attachment_deferral_ms) - 611s);
  EXPECT_THAT(queued(), ::testing::ElementsAre("see c.png", "and then this"));
  // The wait of this run wakes at the limit itself, between its periods.
  advance(1s);
  EXPECT_TRUE(queued().empty());
  EXPECT_THAT(transcript("c1"), ::testing::ElementsAre(failed(), "user:complete:text=and then this",
                                                       ::testing::StartsWith("assistant:complete:")));

  // A head already past the limit when the engine starts fails at once.
  ASSERT_TRUE(chunks.store_chunk({"u-0004", "cG5n", 0}));
  queue_message("see d.png", {"pending://u-0004/d.png"});
  queue_message("last");
  // The engine is down while the wall clock passes the limit.
  clock.set_wall_ms(clock.wall_ms() + dochost::attachment_deferral_ms);
  restart();
  EXPECT_TRUE(queued().empty());
  // The run of "last" starts through several hops of the blocking pool;
  // its reply is waited for, not a number of rounds.
  EXPECT_TRUE(pump_until([&] { return transcript("c1").size() >= 6; }));
  const auto list = transcript("c1");
  ASSERT_EQ(list.size(), 6u) << ::testing::PrintToString(list);
  EXPECT_EQ(list[3], "user:complete:text=see d.png,error=" + std::string(dochost::attachments_lost_resolution));
  EXPECT_EQ(list[4], "user:complete:text=last");
}

}  // namespace
}  // namespace tessarin::engine::commands::testing
