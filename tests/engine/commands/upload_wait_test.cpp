// A command that names an upload still in transit, against the real upload
// store: it waits while the bytes travel, runs once the commit wakes the
// chat, and is rejected once the deferral window has passed.
#include "engine/commands/support.hpp"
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

}  // namespace
}  // namespace tessarin::engine::commands::testing
