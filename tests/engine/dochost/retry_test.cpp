// `RetryDelivery`: which send attempts count as dead, and the re-issue of
// each as a new command while the old one is settled.
#include "engine/dochost/retry_delivery.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

// Builds a send attempt of either kind. Attempts belong together by `message`, the id of the chat
// message they were to deliver; the prompt is the same in each. No expiry is set.
doc::SessionCommandEntry attempt(std::string id, std::string message, doc::CommandStatus status,
                                 std::int64_t issued_at, bool steer = false) {
  doc::SessionCommandEntry c;
  c.id = std::move(id);
  if (steer) {
    c.payload = doc::command::Steer{"again", message};
  }
  else {
    doc::RunRequest request;
    request.prompt = "again";
    request.cwd = "/w";
    c.payload = doc::command::Run{request, message};
  }
  c.issued_by = "dev-A";
  c.issued_at = issued_at;
  c.status = status;
  return c;
}

TEST(RetryDelivery, DeadSendAttempts) {
  using S = doc::CommandStatus;
  struct Case {
    std::string name;
    std::vector<doc::SessionCommandEntry> commands;
    // The rows fill these three sets by position, in this order, so swapping two of them would
    // change the cases without a compile error.
    std::set<std::string> ledger, in_flight, transcript;
    bool ledger_fails = false;
    std::vector<std::string> dead;
    // The message that stands last in the transcript without an answer. It has a default so that
    // most rows can leave it out.
    std::optional<std::string> unanswered{};
  };
  // A rejected or expired attempt is dead if its message is missing from the transcript or stands
  // there unanswered. A pending one must also be in the ledger and not in flight: taken once, with
  // nobody working on it now. Each message yields at most its latest attempt: with a at 5 and b at
  // 9 for m1 and c for m2, the result is b and c.
  const Case cases[] = {
      {"rejected, message never arrived", {attempt("a", "m1", S::Rejected, 1)}, {}, {}, {}, false, {"a"}},
      {"expired", {attempt("a", "m1", S::Expired, 1)}, {}, {}, {}, false, {"a"}},
      {"message in the transcript", {attempt("a", "m1", S::Rejected, 1)}, {}, {}, {"m1"}, false, {}},
      {"applied", {attempt("a", "m1", S::Applied, 1)}, {}, {}, {}, false, {}},
      {"pending, cut by a crash", {attempt("a", "m1", S::Pending, 1)}, {"a"}, {}, {}, false, {"a"}},
      {"pending, being carried out", {attempt("a", "m1", S::Pending, 1)}, {"a"}, {"a"}, {}, false, {}},
      {"pending, not taken yet", {attempt("a", "m1", S::Pending, 1)}, {}, {}, {}, false, {}},
      {"pending, ledger unreadable", {attempt("a", "m1", S::Pending, 1)}, {"a"}, {}, {}, true, {}},
      {"a newer attempt on its way",
       {attempt("a", "m1", S::Rejected, 1), attempt("b", "m1", S::Pending, 2)}, {}, {}, {}, false, {}},
      {"a newer attempt of the other kind does not count",
       {attempt("a", "m1", S::Rejected, 1), attempt("b", "m1", S::Pending, 2, true)}, {}, {}, {}, false, {"a"}},
      {"latest of two dead attempts",
       {attempt("a", "m1", S::Rejected, 5), attempt("b", "m1", S::Expired, 9), attempt("c", "m2", S::Rejected, 1)},
       {}, {}, {}, false, {"b", "c"}},
      {"equal times: the first", {attempt("a", "m1", S::Rejected, 5), attempt("b", "m1", S::Rejected, 5)}, {}, {}, {},
       false, {"a"}},
      {"steer with a message id", {attempt("s", "m3", S::Rejected, 1, true)}, {}, {}, {}, false, {"s"}},
      {"message last in the transcript and unanswered", {attempt("a", "m1", S::Rejected, 1)}, {}, {}, {"m1"}, false,
       {"a"}, "m1"},
      {"cut by a crash after its message was written", {attempt("a", "m1", S::Pending, 1)}, {"a"}, {}, {"m1"}, false,
       {"a"}, "m1"},
      {"unanswered, but being carried out", {attempt("a", "m1", S::Pending, 1)}, {"a"}, {"a"}, {"m1"}, false, {},
       "m1"},
      {"another message is the unanswered one", {attempt("a", "m1", S::Rejected, 1)}, {}, {}, {"m1", "m2"}, false,
       {}, "m2"},
      {"unanswered, applied", {attempt("a", "m1", S::Applied, 1)}, {}, {}, {"m1"}, false, {}, "m1"},
  };
  for (const auto& c : cases) {
    AttemptLookups lookups;
    lookups.transcript = {c.transcript.begin(), c.transcript.end()};
    lookups.unanswered = c.unanswered;
    // Three answers are possible. An empty optional says the ledger could not be read, and then a
    // pending attempt is not called dead, since sending it again might run it twice.
    lookups.in_ledger = [&](std::string_view id) -> std::optional<bool> {
      if (c.ledger_fails) return std::nullopt;
      return c.ledger.contains(std::string(id));
    };
    // Both lookups capture the case by reference, which holds because they are used only within
    // this round of the loop.
    lookups.in_flight = [&](std::string_view id) { return c.in_flight.contains(std::string(id)); };
    std::vector<std::string> dead;
    for (const auto& d : dead_send_attempts(c.commands, lookups)) dead.push_back(d.id);
    EXPECT_EQ(dead, c.dead) << c.name;
  }
}

struct Retry : testing::HostTest {
  // Built by the base's helper, which works in a member initialiser because the base is complete
  // by then.
  std::shared_ptr<DocHost> host = make_host();
};

TEST_F(Retry, ReissuesEachDeadAttemptOnce) {
  auto chat = open(*host, "c");
  // Gives the chat a last turn, which the new attempts must name as the one they are based on.
  testing::append(*chat->doc, testing::message("last", {}));
  ASSERT_TRUE(chat->doc->append_command(attempt("old", "m1", doc::CommandStatus::Pending, 1)));
  // In the ledger, still pending and not in flight: together these mark the attempt as cut by a
  // crash.
  ASSERT_TRUE(store->record_processed_command("old"));  // taken, then the engine died
  ASSERT_TRUE(chat->doc->append_command(attempt("gone", "m2", doc::CommandStatus::Rejected, 1)));
  auto reply = rt::block_on(runtime, retry_delivery(host, {"c"}));
  settle();
  ASSERT_TRUE(reply) << reply.error().message();
  auto commands = *chat->doc->read_commands();
  // The two old entries keep their places and the new ones are appended behind them in the same
  // order, so entry i replaces entry i - 2.
  ASSERT_EQ(commands.size(), 4u);
  // The crashed attempt was still open, so the retry settles it; otherwise both it and its
  // replacement would be pending for one message.
  EXPECT_EQ(commands[0].status, doc::CommandStatus::Rejected);
  EXPECT_EQ(commands[0].resolution, std::string(superseded_by_retry));
  EXPECT_EQ(commands[1].resolution, std::nullopt);  // already settled: left as it was
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(commands[i].status, doc::CommandStatus::Pending);
    EXPECT_EQ(commands[i].payload, commands[i - 2].payload);
    EXPECT_EQ(commands[i].issued_by, "dev-A");
    // The new attempt gets a full 24 hours from its own issue time and takes nothing over from the
    // old one, which had no expiry.
    EXPECT_EQ(*commands[i].expires_at, commands[i].issued_at + 86'400'000);
    EXPECT_EQ(commands[i].based_on->turn_id, "last");
    EXPECT_EQ(commands[i].id.size(), 36u);
  }
  // A second retry finds the new attempts on their way.
  ASSERT_TRUE(rt::block_on(runtime, retry_delivery(host, {"c"})));
  EXPECT_EQ(chat->doc->read_commands()->size(), 4u);
}

}  // namespace
}  // namespace tessarin::engine::dochost
