// A chat's queue of messages on its host: the queue's methods with their
// answers and error texts, the delivery that hands the head of the queue to
// the command drain as a run command (never losing it, one at a time, held
// by gates), and the edit leases timed on the simulated clock.
#include <thread>

#include "api/queue/queue_params.hpp"
#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/dochost/edit_leases.hpp"
#include "engine/dochost/queue_common.hpp"
#include "engine/dochost/queue_redelivery.hpp"
#include "engine/dochost/queued_messages.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using namespace std::chrono_literals;

// The session runtime as delivery sees it.
struct FakeProbe final : SessionProbe {
  std::atomic<bool> running{false};
  std::atomic<bool> limit_hold{false};
  std::atomic<bool> resuming{false};
  // What the runtime does just as a delivery asks whether a turn runs; once.
  mutable std::function<void()> on_turn_check;
  // Every question whether a turn runs; a delivery that finds one running
  // (and no gated head) asks exactly once.
  mutable std::atomic<int> turn_checks{0};
  bool turn_running(std::string_view) const override {
    ++turn_checks;
    if (auto hook = std::exchange(on_turn_check, nullptr)) hook();
    return running;
  }
  bool held_for_usage_limit(std::string_view) const override { return limit_hold; }
  bool resume_on_its_way(std::string_view) const override { return resuming; }
  std::optional<doc::RunRequest> run_request(std::string_view, const doc::QueuedMessageEntry& m) const override {
    doc::RunRequest r;
    r.prompt = m.request.prompt;
    r.attachments = m.request.attachments;
    r.cwd = "/work/project";
    r.harness = doc::HarnessKind::Mock;
    return r;
  }
};

struct Queue : testing::HostTest {
  std::shared_ptr<DocHost> host = make_host();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();

  template <class T>
  T run(rt::Awaitable<T> op) {
    auto out = rt::block_on(runtime, std::move(op));
    settle();
    return out;
  }
  std::string queue_message(std::string text, std::vector<std::string> attachments = {}) {
    auto r = run(dochost::queue_message(host, {"c", {.prompt = std::move(text), .attachments = std::move(attachments)}, false}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : "";
  }
  std::shared_ptr<OpenChat> chat() { return *host->open_chat("c"); }
  // "text[gate]" per entry, space-separated.
  std::string queue() {
    std::string out;
    for (const auto& e : chat()->doc->read_queue()) {
      out += (out.empty() ? "" : " ") + e.request.prompt;
      if (e.delivery_gate) out += std::holds_alternative<doc::gate::Editing>(*e.delivery_gate) ? "[editing]" : "[review]";
    }
    return out;
  }
  std::vector<doc::SessionCommandEntry> commands() { return *chat()->doc->read_commands(); }
  // What the drain does once it carried a command out.
  void resolve(std::string_view id) {
    auto doc = chat()->doc;
    auto guard = doc->lock();
    auto list = crdt::Document::root("commands", crdt::ContainerType::list);
    for (std::size_t i = 0; i < *doc->document().length(list); ++i) {
      auto element = doc->document().get_at(list, i);
      const auto* map = element->get_if<crdt::ContainerId>();
      auto stored = doc->document().get(*map, "id");
      const auto* stored_id = stored->get_if<std::string>();
      if (stored_id && *stored_id == id) {
        ASSERT_TRUE(doc->document().map_set(*map, "status", crdt::Value("applied")));
      }
    }
    doc->document().commit();
    guard.unlock();
    settle();
  }
  template <class Reply>
  static std::string outcome(const Result<Reply>& r) {
    return r ? json::write(json::to_value(*r)) : "error: " + r.error().message();
  }
};

TEST_F(Queue, MethodsAnswerWhetherTheQueueChanged) {
  auto a = queue_message("alpha");
  auto b = queue_message("beta");
  auto c = queue_message("gamma");
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  struct Case {
    std::string method, id, text;
    std::uint64_t to_index;
    std::string reply, queue;
  };
  const Case cases[] = {
      {"move", a, "", 7, R"({"changed":true})", "beta gamma alpha"},
      {"move", a, "", 2, R"({"changed":false})", "beta gamma alpha"},
      {"move", "nope", "", 0, R"({"changed":false})", "beta gamma alpha"},
      {"update", b, "beta", 0, R"({"changed":false})", "beta gamma alpha"},
      {"update", b, "BETA", 0, R"({"changed":true})", "BETA gamma alpha"},
      {"update", c, "  ", 0, R"({"changed":true})", "BETA alpha"},
      {"remove", a, "", 0, R"({"removed":true})", "BETA"},
      {"remove", a, "", 0, R"({"removed":false})", "BETA"},
      {"send", "nope", "", 0, R"({"sent":false})", "BETA"},
      {"steer", "nope", "", 0, R"({"sent":false})", "BETA"},
  };
  for (const auto& k : cases) {
    api::QueuedMessageParams p{"c", k.id, k.text, k.to_index};
    std::string reply;
    if (k.method == "move") reply = outcome(run(move_queued_message(host, p)));
    if (k.method == "update") reply = outcome(run(update_queued_message(host, p)));
    if (k.method == "remove") reply = outcome(run(remove_queued_message(host, p)));
    if (k.method == "send") reply = outcome(run(send_queued_message_now(host, p)));
    if (k.method == "steer") reply = outcome(run(steer_queued_message_now(host, p)));
    EXPECT_EQ(reply, k.reply) << k.method << " " << k.id;
    EXPECT_EQ(queue(), k.queue) << k.method << " " << k.id;
  }
  EXPECT_TRUE(chat()->doc->read_queue()[0].edited_at);
}

TEST_F(Queue, ErrorTexts) {
  auto plain = queue_message("plain");
  auto attached = queue_message("with file", {"/tmp/a.png"});
  ASSERT_TRUE(run(begin_queued_message_edit(host, {"c", plain, "dev-W", "win-1"})));
  const std::string blocked = "error: queued message is blocked for editing or review";
  EXPECT_EQ(outcome(run(dochost::queue_message(host, {"c", {.prompt = " \n"}, false}))),
            "error: doc: schema: queued message text required");
  EXPECT_EQ(outcome(run(send_queued_message_now(host, {"c", plain}))), blocked);
  EXPECT_EQ(outcome(run(steer_queued_message_now(host, {"c", plain}))), blocked);
  EXPECT_EQ(outcome(run(steer_queued_message_now(host, {"c", attached}))),
            "error: messages with attachments cannot be steered mid-turn");
  api::FinishQueuedMessageEditParams commit{"c", plain, "l", api::QueuedMessageEditAction::Commit, "t", std::nullopt,
                                            std::nullopt};
  EXPECT_EQ(outcome(run(finish_queued_message_edit(host, commit))), "error: commit requires text and expectedTextHash");
  EXPECT_EQ(queue(), "plain[editing] with file");

  // Another device hosts the chat: the methods that take a message out or
  // gate it refuse; queueing and plain edits still work here.
  registry->set("c", 2, "dev-B");
  const std::string not_host = "error: device dev-A does not host chat c";
  EXPECT_EQ(outcome(run(remove_queued_message(host, {"c", attached}))), not_host);
  EXPECT_EQ(outcome(run(send_queued_message_now(host, {"c", attached}))), not_host);
  EXPECT_EQ(outcome(run(steer_queued_message_now(host, {"c", attached}))), not_host);
  EXPECT_EQ(outcome(run(begin_queued_message_edit(host, {"c", attached, "d", "i"}))), not_host);
  EXPECT_EQ(outcome(run(renew_queued_message_edit(host, {"c", attached, "l"}))), not_host);
  commit.text = "x";
  commit.expected_text_hash = "h";
  EXPECT_EQ(outcome(run(finish_queued_message_edit(host, commit))), not_host);
  EXPECT_EQ(outcome(run(update_queued_message(host, {"c", attached, "changed"}))), R"({"changed":true})");
  EXPECT_FALSE(queue_message("third").empty());
}

TEST_F(Queue, DeliveryHandsTheHeadToTheDrainOneAtATime) {
  // Without the session runtime nothing is sent.
  auto first = queue_message("first");
  auto second = queue_message("second", {"/tmp/b.txt"});
  EXPECT_EQ(queue(), "first second");
  EXPECT_TRUE(commands().empty());

  port->serve({.probe = probe});
  probe->running = true;
  queue_message("third");
  EXPECT_TRUE(commands().empty());  // a turn runs

  probe->running = false;
  auto third = queue_message("fourth");
  (void)third;
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(queue(), "second third fourth");
  const auto& as_run = std::get<doc::command::Run>(sent[0].payload);
  EXPECT_EQ(as_run.message_id, first);  // the message keeps its id in the transcript
  EXPECT_EQ(as_run.request.prompt, "first");
  EXPECT_EQ(as_run.request.cwd, "/work/project");
  EXPECT_EQ(sent[0].issued_by, "dev-A");
  EXPECT_EQ(sent[0].status, doc::CommandStatus::Pending);
  EXPECT_EQ(*sent[0].expires_at - sent[0].issued_at, 86'400'000);

  // The next waits until the drain has carried the first out.
  advance(5s);
  EXPECT_EQ(commands().size(), 1u);
  resolve(sent[0].id);
  sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<doc::command::Run>(sent[1].payload).message_id, second);
  EXPECT_EQ(std::get<doc::command::Run>(sent[1].payload).request.attachments, std::vector<std::string>{"/tmp/b.txt"});
  EXPECT_EQ(queue(), "third fourth");

  // A pending usage-limit resume and a paused queue hold it too.
  resolve(sent[1].id);
  EXPECT_EQ(commands().size(), 3u);
  probe->limit_hold = true;
  resolve(commands()[2].id);
  EXPECT_EQ(queue(), "fourth");
  probe->limit_hold = false;
  chat()->queue_paused = true;
  queue_message("fifth");
  EXPECT_EQ(queue(), "fourth fifth");
  // Sending by hand resumes automatic sending.
  auto head = chat()->doc->read_queue()[0].id;
  EXPECT_EQ(outcome(run(send_queued_message_now(host, {"c", head}))), R"({"sent":true})");
  EXPECT_FALSE(chat()->queue_paused);
  EXPECT_EQ(queue(), "fifth");
}

// A turn that stops at a usage limit while a delivery is on its way records
// its hold before it stops running; the delivery that then finds the turn
// over keeps the queue.
TEST_F(Queue, ALimitReachedWhileDeliveryLooksHoldsTheQueue) {
  port->serve({.probe = probe});
  probe->running = true;
  queue_message("first");
  EXPECT_TRUE(commands().empty());
  probe->on_turn_check = [this] {
    probe->limit_hold = true;
    probe->running = false;
  };
  queue_message("second");
  EXPECT_FALSE(probe->on_turn_check);  // the delivery looked
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(queue(), "first second");
}

// A cut run that the session runtime starts again after a restart is a
// prompt on its way: the queue waits until its start has ended.
TEST_F(Queue, AResumeOnItsWayHoldsTheQueue) {
  port->serve({.probe = probe});
  probe->resuming = true;
  queue_message("first");
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(queue(), "first");
  probe->resuming = false;
  queue_message("second");
  ASSERT_EQ(commands().size(), 1u);
  EXPECT_EQ(std::get<doc::command::Run>(commands()[0].payload).request.prompt, "first");
  EXPECT_EQ(queue(), "second");
}

// A message held while a turn ran goes when the session table says the turn
// is over, with no change of the chat's document to run the delivery.
TEST_F(Queue, AHeldMessageMovesWhenTheSessionTableChanges) {
  port->serve({.probe = probe});
  rt::WatchSender<std::uint64_t> table{0};
  start_queue_redelivery(host, table.subscribe());
  probe->running = true;
  auto held = queue_message("after the turn");
  EXPECT_TRUE(commands().empty());

  probe->running = false;  // the turn ends: the runtime's state, not the document
  advance(5s);
  EXPECT_TRUE(commands().empty()) << "nothing but the session table says the turn ended";
  table.modify([](std::uint64_t& n) { ++n; });
  settle();
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<doc::command::Run>(sent[0].payload).message_id, held);
  EXPECT_EQ(queue(), "");
}

// Changes announced while a pass runs give exactly one more pass; a pass
// asks of every open chat and opens none.
TEST_F(Queue, ChangesDuringAPassGiveOneMorePass) {
  port->serve({.probe = probe});
  rt::WatchSender<std::uint64_t> table{0};
  start_queue_redelivery(host, table.subscribe());
  probe->running = true;
  queue_message("waits");
  ASSERT_TRUE(host->open_chat("d"));
  settle();
  const auto open_before = host->open_count();

  probe->turn_checks = 0;
  probe->on_turn_check = [&table] {
    for (int i = 0; i < 3; ++i) table.modify([](std::uint64_t& n) { ++n; });
  };
  table.modify([](std::uint64_t& n) { ++n; });
  settle();
  EXPECT_EQ(probe->turn_checks, 4) << "two passes over two open chats";
  EXPECT_EQ(host->open_count(), open_before);
  EXPECT_EQ(queue(), "waits");
}

TEST_F(Queue, ASentMessageIsDurableInTheCommandsBeforeItLeavesTheQueue) {
  port->serve({.probe = probe});
  auto id = queue_message("keep me");
  ASSERT_EQ(commands().size(), 1u);
  // What a load after a crash would find (nothing saved beyond what the
  // answer waited for): the command, and no queued copy.
  auto reloaded = make_host()->load_chat("c");
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_TRUE((*reloaded)->doc->read_queue().empty());
  auto stored = (*reloaded)->doc->read_commands();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(std::get<doc::command::Run>((*stored)[0].payload).message_id, id);
}

// The queue's texts a start after a kill now would find.
std::string durable_queue(sync::DocsStore& store, std::string_view chat_id) {
  return testing::read_durable(store, chat_id, [](doc::ChatDoc& doc) {
    std::string out;
    for (const auto& e : doc.read_queue()) out += (out.empty() ? "" : " ") + e.request.prompt;
    return out;
  });
}

// A call whose change the disk has no room for, after a turn's change that
// is not stored yet either: the call is refused, and a save on another
// thread the moment after, with room for that save alone, must not store
// the refused message (the change never happened), or a kill then would
// leave it behind; it does store the turn's change.
TEST_F(Queue, NoSaveStoresAChangeItsCallMayYetTakeBack) {
  port->serve({.probe = probe});
  probe->running = true;  // the message is queued, not sent
  auto c = chat();
  auto& spy = watch_store();
  spy.fail_outbox_writes(true);
  spy.fail_snapshot_writes(true);
  testing::append(*c->doc, testing::message("m1", {}));
  auto refused = run(dochost::queue_message(host, {"c", {.prompt = "refused"}, false}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(queue(), "");
  spy.fail_snapshot_writes(false);
  std::thread([&] { EXPECT_TRUE(c->persistence->persist_now()); }).join();
  spy.fail_snapshot_writes(true);
  EXPECT_EQ(durable_queue(*store, "c"), "") << "a kill now brings the refused message back";
  EXPECT_EQ(testing::durable_messages(*store, "c"), "m1");
  // Space returns: the refused message stays away.
  spy.fail_snapshot_writes(false);
  spy.fail_outbox_writes(false);
  advance(1s);
  EXPECT_EQ(durable_queue(*store, "c"), "");
  EXPECT_EQ(testing::durable_messages(*store, "c"), "m1");
}

TEST_F(Queue, SendAndSteerNowBecomeTheirCommands) {
  port->serve({.probe = probe});
  probe->running = true;
  auto a = queue_message("stop and do this");
  auto b = queue_message("also this");
  EXPECT_EQ(outcome(run(send_queued_message_now(host, {"c", a}))), R"({"sent":true})");
  EXPECT_EQ(outcome(run(steer_queued_message_now(host, {"c", b}))), R"({"sent":true})");
  auto sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  // A running turn is interrupted before the message runs.
  EXPECT_TRUE(std::holds_alternative<doc::command::Interrupt>(sent[0].payload));
  EXPECT_EQ(std::get<doc::command::Run>(sent[1].payload).message_id, a);
  EXPECT_EQ(std::get<doc::command::Steer>(sent[2].payload).prompt, "also this");
  EXPECT_EQ(std::get<doc::command::Steer>(sent[2].payload).message_id, b);
  EXPECT_EQ(queue(), "");
}

TEST_F(Queue, AHeldPromptRunsWithTheRequestItWasHeldWith) {
  port->serve({.probe = probe});
  probe->running = true;
  auto held = queue_message("held run");
  {
    auto c = chat();
    std::lock_guard runs(c->held_runs_mu);
    doc::RunRequest request;
    request.cwd = "/work/worktree";
    request.model = "big";
    request.harness = doc::HarnessKind::Mock;
    c->held_run_requests[held] = request;
    std::lock_guard steers(c->held_steers_mu);
    c->held_steers.push_back(held);
  }
  probe->running = false;
  queue_message("plain");
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto& run = std::get<doc::command::Run>(sent[0].payload);
  EXPECT_EQ(run.request.cwd, "/work/worktree");
  EXPECT_EQ(run.request.model, "big");
  EXPECT_EQ(run.request.prompt, "held run");
  // Sent, it is no longer held.
  EXPECT_TRUE(chat()->held_run_requests.empty());
  EXPECT_TRUE(chat()->held_steers.empty());
}

TEST_F(Queue, GatedHeadHoldsTheQueue) {
  port->serve({.probe = probe});
  probe->running = true;
  auto head = queue_message("head");
  queue_message("behind");
  auto lease = run(begin_queued_message_edit(host, {"c", head, "dev-W", "w"}));
  ASSERT_TRUE(lease);
  probe->running = false;
  queue_message("more");
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(queue(), "head[editing] behind more");
  // The lease runs out while the chat is idle: a review is owed, nothing is sent.
  advance(60s);
  EXPECT_EQ(queue(), "head[review] behind more");
  queue_message("still more");
  EXPECT_TRUE(commands().empty());
  // The user releases it: delivery goes on at once.
  auto lease_id = std::get<api::edit::Acquired>(*lease).lease_id;
  auto released = run(finish_queued_message_edit(
      host, {"c", head, lease_id, api::QueuedMessageEditAction::ReleaseUnchanged, std::nullopt, std::nullopt,
             std::nullopt}));
  EXPECT_EQ(outcome(released), R"({"outcome":"released"})");
  ASSERT_EQ(commands().size(), 1u);
  EXPECT_EQ(std::get<doc::command::Run>(commands()[0].payload).message_id, head);
}

TEST_F(Queue, EditLeasesOnTheClock) {
  auto id = queue_message("draft");
  const std::int64_t t0 = clock.wall_ms();
  auto begin = [&](std::string device) {
    return outcome(run(begin_queued_message_edit(host, {"c", id, device, "inst"})));
  };
  auto first = run(begin_queued_message_edit(host, {"c", id, "dev-W", "inst"}));
  ASSERT_TRUE(first);
  const auto acquired = std::get<api::edit::Acquired>(*first);
  EXPECT_EQ(acquired.text, "draft");
  EXPECT_EQ(acquired.base_text_hash, text_hash("draft"));
  EXPECT_EQ(text_hash("draft"), "7743ce348d9284d677a185f33295b92266cc435a5b5f775029b300066d26693a");
  EXPECT_EQ(acquired.expires_at_ms, t0 + 60'000);
  const std::string locked = R"({"outcome":"locked","ownerDeviceId":"dev-W","expiresAtMs":)" + std::to_string(t0 + 60'000) + "}";
  EXPECT_EQ(begin("dev-W"), locked);  // not even its own editor gets it twice
  EXPECT_EQ(begin("dev-X"), locked);

  // Renewed before it ran out: the first expiry passes without effect.
  advance(40s);
  auto renew = [&](std::string lease) { return outcome(run(renew_queued_message_edit(host, {"c", id, lease}))); };
  EXPECT_EQ(renew(acquired.lease_id), R"({"outcome":"renewed","expiresAtMs":)" + std::to_string(t0 + 100'000) + "}");
  EXPECT_EQ(renew("other"), R"({"outcome":"lost"})");
  advance(20s);
  EXPECT_EQ(queue(), "draft[editing]");
  advance(40s);
  auto gate = chat()->doc->read_queue()[0].delivery_gate;
  ASSERT_TRUE(gate);
  const auto& review = std::get<doc::gate::ReviewRequired>(*gate);
  EXPECT_EQ(review.previous_lease_id, acquired.lease_id);
  EXPECT_EQ(review.owner_device_id, "dev-W");
  EXPECT_GE(review.since_ms, t0 + 100'000);
  EXPECT_EQ(review.base_text_hash, acquired.base_text_hash);
  EXPECT_EQ(renew(acquired.lease_id), R"({"outcome":"lost"})");

  // A review gives way to a new lease.
  auto second = run(begin_queued_message_edit(host, {"c", id, "dev-X", "i2"}));
  ASSERT_TRUE(second);
  const auto lease2 = std::get<api::edit::Acquired>(*second).lease_id;
  // The text changed beside the edit: the commit conflicts, even with the right hash.
  ASSERT_TRUE(run(update_queued_message(host, {"c", id, "changed elsewhere"})));
  using Action = api::QueuedMessageEditAction;
  auto finish = [&](std::string lease, Action action, std::optional<std::string> text, std::optional<std::string> hash) {
    return outcome(run(finish_queued_message_edit(host, {"c", id, lease, action, text, hash, std::nullopt})));
  };
  EXPECT_EQ(finish(lease2, Action::Commit, "mine", text_hash("draft")),
            R"({"outcome":"conflict","currentText":"changed elsewhere"})");
  EXPECT_EQ(finish("wrong", Action::Cancel, std::nullopt, std::nullopt), R"({"outcome":"lost"})");
  EXPECT_EQ(finish(lease2, Action::Cancel, std::nullopt, std::nullopt), R"({"outcome":"cancelled"})");
  EXPECT_EQ(queue(), "changed elsewhere");
  EXPECT_EQ(finish(lease2, Action::Cancel, std::nullopt, std::nullopt), R"({"outcome":"lost"})");

  // A commit stores the text; a white-space commit deletes the message.
  auto third = std::get<api::edit::Acquired>(*run(begin_queued_message_edit(host, {"c", id, "d", "i"})));
  EXPECT_EQ(finish(third.lease_id, Action::Commit, "final", third.base_text_hash), R"({"outcome":"committed"})");
  EXPECT_EQ(queue(), "final");
  auto fourth = std::get<api::edit::Acquired>(*run(begin_queued_message_edit(host, {"c", id, "d", "i"})));
  EXPECT_EQ(finish(fourth.lease_id, Action::Commit, " ", fourth.base_text_hash), R"({"outcome":"committed"})");
  EXPECT_EQ(queue(), "");
  EXPECT_EQ(finish(fourth.lease_id, Action::Discard, std::nullopt, std::nullopt), R"({"outcome":"missing"})");
  EXPECT_EQ(begin("d"), R"({"outcome":"missing"})");
  EXPECT_EQ(renew("x"), R"({"outcome":"missing"})");
}

TEST_F(Queue, ALeaseStillRunningAtLoadExpiresOnThisHostsClock) {
  auto id = queue_message("draft");
  auto acquired = std::get<api::edit::Acquired>(*run(begin_queued_message_edit(host, {"c", id, "d", "i"})));
  (void)rt::block_on(runtime, host->shutdown());
  settle();
  // A new host (as after a restart) loads the chat with its lease.
  host = make_host();
  EXPECT_EQ(queue(), "draft[editing]");
  advance(std::chrono::milliseconds(acquired.expires_at_ms - clock.wall_ms()));
  EXPECT_EQ(queue(), "draft[review]");
}

// The wall clock goes back an hour after the grant; the lease, never
// renewed, still ends once its 60 s have run, and another window gets the
// message. The same for a lease that a host loads after the step (as after
// a restart): it has no more than its length left.
TEST_F(Queue, ALeaseEndsWhenItsTimeHasRunThoughTheWallClockWentBack) {
  auto id = queue_message("draft");
  auto begin = [&](std::string device) { return run(begin_queued_message_edit(host, {"c", id, device, "i"})); };
  ASSERT_TRUE(begin("dev-A"));
  clock.set_wall_ms(clock.wall_ms() - 3'600'000);
  advance(59s);
  EXPECT_EQ(queue(), "draft[editing]");
  EXPECT_TRUE(std::holds_alternative<api::edit::Locked>(*begin("dev-B")));
  advance(1s);
  EXPECT_EQ(queue(), "draft[review]");
  auto taken = begin("dev-B");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(std::holds_alternative<api::edit::Acquired>(*taken)) << outcome(taken);

  (void)rt::block_on(runtime, host->shutdown());
  settle();
  clock.set_wall_ms(clock.wall_ms() - 3'600'000);
  host = make_host();
  EXPECT_EQ(queue(), "draft[editing]");
  advance(60s);
  EXPECT_EQ(queue(), "draft[review]");
}

}  // namespace
}  // namespace tessarin::engine::dochost
