// The command drain: its verdicts and their resolutions, the ledger that
// keeps every command carried out at most once (across a crash too), the
// wait for upload bytes, and drains that run at once.
#include <map>

#include "engine/commands/support.hpp"

namespace tessarin::engine::commands::testing {
namespace {

// A handler that records what it is given and answers from a script.
struct RecordingHandler final : dochost::ChatSessions {
  const rt::Clock* clock = nullptr;
  std::vector<std::string> handled;
  std::map<std::string, Result<CommandOutcome>, std::less<>> answers;
  // Commands that take this long (in simulated time) to carry out.
  std::map<std::string, std::chrono::milliseconds, std::less<>> slow;
  // Commands that never finish (the engine dies while they run).
  std::set<std::string, std::less<>> hang;
  rt::Awaitable<Result<CommandOutcome>> handle_command(std::shared_ptr<dochost::OpenChat>,
                                                       doc::SessionCommandEntry command) override {
    handled.push_back(command.id);
    if (hang.contains(command.id)) {
      co_await rt::sleep(*clock, std::chrono::hours(24 * 365));
    }
    if (auto it = slow.find(command.id); it != slow.end()) co_await rt::sleep(*clock, it->second);
    if (auto it = answers.find(command.id); it != answers.end()) co_return it->second;
    co_return CommandOutcome{doc::CommandStatus::Applied, std::nullopt};
  }
};

// Upload references resolve to files that "arrived".
struct FakeUploads final : dochost::PendingUploads {
  std::set<std::string, std::less<>> arrived;
  std::optional<std::string> resolve(std::string_view reference) const override {
    if (!arrived.contains(reference)) return std::nullopt;
    return "/uploads/" + std::string(reference.substr(10));
  }
};

struct DrainTest : CommandsTest {
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  DrainTest() {
    handler->clock = &clock;
    port->serve({.commands = handler});
  }
};

TEST_F(DrainTest, VerdictsAndTheirResolutions) {
  const auto now = clock.wall_ms();
  handler->answers.emplace("rejected", fail("agent exploded"));
  handler->answers.emplace("cancelled", CommandOutcome{doc::CommandStatus::Cancelled, std::string("by the user")});
  handler->answers.emplace("held", CommandOutcome{doc::CommandStatus::Applied, std::string("held until the turn ends")});
  auto expires_past = run("expires-past", "x", "m-e");
  expires_past.expires_at = now - 1;
  auto old_stop = stop("old-stop");
  old_stop.issued_at = now - 10;
  struct Row {
    doc::SessionCommandEntry entry;
    std::string outcome;
    bool handled;
  } rows[] = {
      {run("applied", "hello", "m-1"), "applied", true},
      {run("held", "hello", "m-2"), "applied: held until the turn ends", true},
      {run("rejected", "hello", "m-3"), "rejected: agent exploded", true},
      {run("cancelled", "hello", "m-4"), "cancelled: by the user", true},
      {command("expired", doc::command::Interrupt{}, now - doc::command_lifetime_ms), "expired", false},
      {command("not-yet-expired", doc::command::Steer{"x", std::nullopt}, now - doc::command_lifetime_ms + 60'000),
       "applied", true},
      {expires_past, "expired", false},
      // An interrupt with a later pending one is made pointless by it.
      {old_stop, "superseded", false},
      {stop("new-stop"), "applied", true},
  };
  std::vector<doc::SessionCommandEntry> entries;
  for (const auto& row : rows) entries.push_back(row.entry);
  append("c1", entries);
  // A run waits (polling) while an earlier Stop is in the control drain's hands.
  for (int i = 0; i < 5; ++i) advance(20ms);
  for (const auto& row : rows) {
    EXPECT_EQ(outcome_of("c1", row.entry.id), row.outcome) << row.entry.id;
    bool seen = std::find(handler->handled.begin(), handler->handled.end(), row.entry.id) != handler->handled.end();
    EXPECT_EQ(seen, row.handled) << row.entry.id;
  }
  for (const auto& row : rows) EXPECT_TRUE(*store->is_command_processed(row.entry.id)) << row.entry.id;
}

TEST_F(DrainTest, EveryCommandIsCarriedOutOnceInListOrder) {
  append("c1", {run("r1", "one", "m1"), run("r2", "two", "m2"), stop("s1")});
  // More changes, more drains: nothing runs twice.
  append("c1", {run("r3", "three", "m3")});
  // The Stop may overtake a run (the control drain takes it at once).
  EXPECT_THAT(handler->handled, ::testing::UnorderedElementsAre("r1", "r2", "s1", "r3"));
  std::vector<std::string> runs;
  for (const auto& id : handler->handled)
    if (id != "s1") runs.push_back(id);
  EXPECT_THAT(runs, ::testing::ElementsAre("r1", "r2", "r3"));
}

TEST_F(DrainTest, DrainsStartedTogetherCarryEachRunOutOnce) {
  handler->slow.emplace("r1", 50ms);
  handler->slow.emplace("r2", 50ms);
  auto chat = open("c1");
  ASSERT_TRUE(chat->doc->append_command(run("r1", "one", "m1")));
  ASSERT_TRUE(chat->doc->append_command(run("r2", "two", "m2")));
  for (int i = 0; i < 3; ++i)
    (void)rt::spawn(runtime.executor(), dochost::drain_command_queue(host, chat, false));
  (void)rt::spawn(runtime.executor(), dochost::drain_command_queue(host, chat, true));
  advance(50ms);
  advance(50ms);
  EXPECT_THAT(handler->handled, ::testing::ElementsAre("r1", "r2"));
  EXPECT_EQ(outcome_of("c1", "r1"), "applied");
  EXPECT_EQ(outcome_of("c1", "r2"), "applied");
}

TEST_F(DrainTest, AStopIsTakenWhileALongRunHoldsThePermit) {
  handler->slow.emplace("r1", 10s);
  append("c1", {run("r1", "one", "m1"), run("r2", "two", "m2")});
  append("c1", {stop("s1")});
  // The control drain took the Stop; the second run waits behind the first.
  EXPECT_THAT(handler->handled, ::testing::ElementsAre("r1", "s1"));
  EXPECT_EQ(outcome_of("c1", "r2"), "pending");
  advance(10s);
  EXPECT_THAT(handler->handled, ::testing::ElementsAre("r1", "s1", "r2"));
}

// The engine dies while a command is carried out: the ledger holds it, its
// entry is still pending. The next engine rejects it instead of running it
// again, and takes the commands nobody had taken.
TEST_F(DrainTest, ACommandCutByACrashIsRejectedNotRunAgain) {
  handler->hang.insert("r1");
  append("c1", {run("r1", "one", "m1"), run("r2", "two", "m2")});
  ASSERT_THAT(handler->handled, ::testing::ElementsAre("r1"));
  ASSERT_EQ(outcome_of("c1", "r1"), "pending");
  ASSERT_TRUE(*store->is_command_processed("r1"));

  // The document as stored now, without the drain's task: a crash.
  auto chat = open("c1");
  ASSERT_TRUE(host->persist_snapshot(*chat));
  chat.reset();
  finish(host->shutdown());
  host.reset();
  open_host();
  auto after = std::make_shared<RecordingHandler>();
  after->clock = &clock;
  port->serve({.commands = after});
  open("c1");
  settle();
  EXPECT_EQ(outcome_of("c1", "r1"), std::string("rejected: ") + std::string(dochost::interrupted_resolution));
  EXPECT_EQ(outcome_of("c1", "r2"), "applied");
  EXPECT_THAT(after->handled, ::testing::ElementsAre("r2"));
}

TEST_F(DrainTest, ACommandInAnotherDrainsHandsIsNotTakenForInterrupted) {
  handler->slow.emplace("r1", 5s);
  append("c1", {run("r1", "one", "m1")});
  // Another change while r1 runs: its drain sees r1 consumed and pending,
  // but in flight.
  append("c1", {stop("s1")});
  advance(5s);
  EXPECT_EQ(outcome_of("c1", "r1"), "applied");
}

TEST_F(DrainTest, ARunWaitsForItsUploadBytes) {
  auto uploads = std::make_shared<FakeUploads>();
  pending_uploads = uploads;
  reopen_host();
  port->serve({.commands = handler});
  const auto now = clock.wall_ms();
  auto late = run("late", "see file", "m-late");
  std::get<doc::command::Run>(late.payload).request.attachments = {"pending://u2/b.png"};
  late.issued_at = now - dochost::attachment_deferral_ms;
  append("c1", {late});
  EXPECT_EQ(outcome_of("c1", "late"), std::string("rejected: ") + std::string(dochost::attachments_lost_resolution));

  auto waiting = run("waiting", "see file", "m-w");
  std::get<doc::command::Run>(waiting.payload).request.attachments = {"pending://u1/a.png"};
  waiting.issued_at = now;
  append("c2", {waiting, run("after", "next", "m-after")});
  // Deferred, and every command after it with it.
  EXPECT_EQ(outcome_of("c2", "waiting"), "pending");
  EXPECT_EQ(outcome_of("c2", "after"), "pending");
  EXPECT_TRUE(handler->handled.empty());
  advance(30s);
  EXPECT_TRUE(handler->handled.empty());
  uploads->arrived.insert("pending://u1/a.png");
  advance(30s);
  EXPECT_THAT(handler->handled, ::testing::ElementsAre("waiting", "after"));
  EXPECT_EQ(outcome_of("c2", "waiting"), "applied");
}

TEST_F(DrainTest, NothingIsTakenBeforeTheSessionTableIsInstalled) {
  reopen_host();
  append("c1", {run("r1", "one", "m1")});
  EXPECT_EQ(outcome_of("c1", "r1"), "pending");
  EXPECT_FALSE(*store->is_command_processed("r1"));
  port->serve({.commands = handler});
  append("c1", {run("r2", "two", "m2")});
  EXPECT_THAT(handler->handled, ::testing::ElementsAre("r1", "r2"));
}

TEST(PendingUploadRefs, LinesOfAText) {
  EXPECT_THAT(dochost::pending_refs_in_text("look:\n  - pending://u1/a b.png  \n- pending:/\n-pending://u2/x\n"
                                            "- pending://u3/c.txt\n- pending://"),
              ::testing::ElementsAre("pending://u1/a b.png", "pending://u3/c.txt", "pending://"));
}

}  // namespace
}  // namespace tessarin::engine::commands::testing
