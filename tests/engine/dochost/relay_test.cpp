// Relay delivery to the device that hosts a chat: the sender's task (the
// attachment bytes in chunks, then the command, the version gate, the
// settled room) against an in-memory peer engine, and `RelayCommand` on the
// hosting device (once only, its outcome in the entry).
#include <atomic>
#include <fstream>

#include "base/json/codec.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/delivery_pass.hpp"
#include "engine/dochost/relay_command.hpp"
#include "engine/dochost/relay_delivery.hpp"
#include "rpc/server.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

// The cases fix the gate at 0.2.12 and the form it reads: three numeric parts, with blanks around
// them or a leading plus allowed. A pre-release suffix doesn't lower a version, so "0.2.12-rc1"
// passes although semantic versioning sorts it before 0.2.12. A missing or unreadable version is
// refused, and so is a major number too big for 64 bits.
TEST(RelayDelivery, VersionGate) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"0.2.12", true},      {"0.3.0", true},    {"1.0.0-beta", true}, {"0.2.12-rc1", true}, {" 0.2.13+b7 ", true},
      {"+0.2.12", true},     {"0.2.11", false},  {"0.1.99", false},    {"0.2", false},       {"v0.3.0", false},
      {"0.2.x", false},      {"0.2.+", false},   {"0.-2.12", false},   {"", false},          {std::nullopt, false},
      {"0.2.12.4", false},   {"99999999999999999999.0.0", false},
  };
  for (const auto& [version, passes] : cases)
    EXPECT_EQ(passes_relay_version_gate(version), passes) << (version ? *version : "none");
}

// Only the four known words come through as they are. Null, an empty object, a value that is not a
// string and an unknown word all read as "accepted", so an odd reply still counts as the host
// having taken the command.
TEST(RelayDelivery, OutcomeOfTheReply) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outcome":"duplicate"})", "duplicate"}, {R"({"outcome":"executed"})", "executed"},
      {R"({"outcome":"expired"})", "expired"},     {R"({"outcome":"superseded"})", "superseded"},
      {"null", "accepted"},                        {"{}", "accepted"},
      {R"({"outcome":3})", "accepted"},            {R"({"outcome":"other"})", "accepted"},
  };
  // The parse result is dereferenced unchecked, so each row of the table must be valid JSON.
  for (const auto& [reply, outcome] : cases) EXPECT_EQ(relay_outcome_of(*json::parse(reply)), outcome) << reply;
}

TEST(RelayDelivery, CommandTransfers) {
  doc::SessionCommandEntry steer;
  steer.payload = doc::command::Steer{"look\n- pending://u1/a.png\n  - pending://u2/b c.txt\n- pending://bad\n", ""};
  EXPECT_EQ(command_transfers(steer),
            (std::vector<api::AttachmentTransfer>{{"u1", "a.png"}, {"u2", "b c.txt"}}));
  doc::RunRequest request;
  request.attachments = {"/abs/file", "pending://u3/x.pdf", "pending:///y"};
  doc::SessionCommandEntry run;
  run.payload = doc::command::Run{request, "m"};
  EXPECT_EQ(command_transfers(run), (std::vector<api::AttachmentTransfer>{{"u3", "x.pdf"}}));
  doc::SessionCommandEntry stop;
  stop.payload = doc::command::Interrupt{};
  EXPECT_TRUE(command_transfers(stop).empty());
}

// The other engine: records each call and answers as the test says.
struct PeerEngine final : rpc::RpcHandler {
  struct Call {
    std::string method;
    json::Value params;
  };
  // Held while a call is recorded and while the calls are read, since the engine answers on the
  // runtime and the test looks on from outside.
  std::mutex mutex;
  std::vector<Call> calls;
  // Answers by method; absent: {}.
  std::map<std::string, rpc::RpcResult<json::Value>> answers;
  // The first call this matches is never answered (a link gone deaf).
  std::function<bool(const std::string&, const json::Value&)> hang_once;
  // Must be set before a call hangs, as the hang sleeps on it; the fixture's constructor does so.
  const rt::Clock* clock = nullptr;

  // Each call is recorded before its answer is chosen, so a call that hangs or is refused still
  // shows up in `methods()`.
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
    // A `unique_lock`, because the hanging branch has to let go of it early.
    std::unique_lock lock(mutex);
    calls.push_back({method, params});
    if (hang_once && hang_once(method, params)) {
      // Cleared while the lock is still held, so the retry of the same call gets a normal answer.
      hang_once = nullptr;
      // Holding the mutex across the suspension would block the calls that follow and `methods()`
      // as well.
      lock.unlock();
      // An hour of simulated time is far beyond the 100 seconds the test lets pass, so the caller
      // sees no reply at all.
      co_await rt::sleep(*clock, std::chrono::hours(1));
      co_return rpc::RpcReply(json::Value(json::Object{}));
    }
    auto it = answers.find(method);
    if (it == answers.end()) co_return rpc::RpcReply(json::Value(json::Object{}));
    if (!it->second) co_return std::unexpected(it->second.error());
    co_return rpc::RpcReply(*it->second);
  }
  // Gives the method names in order of arrival, as a copy the test can compare without holding the
  // lock.
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }
};

// Links to the peer engine over in-memory frame queues.
struct Peers final : RelayPeers {
  rt::Executor executor;
  std::shared_ptr<PeerEngine> engine = std::make_shared<PeerEngine>();
  std::vector<std::string> dialled, forgotten;
  std::shared_ptr<rpc::Client> client;
  // Kept so that the fixture can abort the serving task when it is torn down.
  std::optional<rt::JoinHandle<void>> server;
  bool refuse = false;

  // The device id is noted before anything else, so an empty `dialled` proves that no link was
  // even tried. The first dial that is not refused builds the link and later ones share its
  // client.
  rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> dial(std::string device_id) override {
    dialled.push_back(device_id);
    if (refuse) co_return rpc::rpc_fail(rpc::RpcError::transport("device offline"));
    if (!client) {
      // One queue for each direction: the client writes `to_server` and the server reads
      // `server_in`, while replies go from `to_client` to `client_in`. Swapping two ends would
      // leave both sides waiting.
      auto [to_server, server_in] = rt::channel<std::string>(64);
      auto [to_client, client_in] = rt::channel<std::string>(64);
      server.emplace(rt::spawn(executor, rpc::serve_frames(engine, std::move(to_client), std::move(server_in))));
      client = rpc::Client::start(executor, std::move(to_server), std::move(client_in));
    }
    co_return client;
  }
  // Only notes the request and keeps the client, so a dial after a timeout gets the same link
  // again.
  void forget(std::string_view device_id) override { forgotten.emplace_back(device_id); }
};

struct Uploads final : PendingUploads {
  std::filesystem::path root;
  std::optional<std::string> resolve(std::string_view reference) const override {
    auto rest = reference.substr(std::string_view("pending://").size());
    auto path = root / std::string(rest);
    // No file means the bytes have not landed, which is what makes the hosting side refuse a
    // command for now.
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    return path.string();
  }
};

// Carries commands out by counting them.
struct Sessions final : ChatSessions {
  std::mutex mutex;
  std::map<std::string, int> runs;
  rt::Awaitable<Result<CommandOutcome>> handle_command(std::shared_ptr<OpenChat>,
                                                       doc::SessionCommandEntry command) override {
    std::lock_guard lock(mutex);
    ++runs[command.id];
    // The text "done" is what the tests later look for as the entry's resolution.
    co_return CommandOutcome{doc::CommandStatus::Applied, std::string("done")};
  }
  int count(const std::string& id) {
    std::lock_guard lock(mutex);
    // Indexing adds a zero for an unknown id, so a command that never ran counts as 0.
    return runs[id];
  }
};

struct Registry final : ChatRegistry {
  // Another device than the fixture's "dev-A", so a command is relayed by default; tests of the
  // hosting side change it.
  std::string host_device = "dev-B";
  // Above the gate's 0.2.12. A test may change it while a relay waits, to act as a host that was
  // updated.
  std::optional<std::string> version = "0.3.1";
  Result<std::optional<ChatRowView>> chat_row(std::string_view) const override {
    return std::optional<ChatRowView>(ChatRowView{2, host_device});
  }
  bool flip_chat_to_chat2(std::string_view) override { return false; }
  std::optional<std::string> device_version(std::string_view) const override { return version; }
};

struct Relay : testing::HostTest {
  std::shared_ptr<Peers> peers = std::make_shared<Peers>();
  std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  std::shared_ptr<Registry> rows = std::make_shared<Registry>();
  // Starts unbound; the tests of the sending side bind `peers` to it first.
  std::shared_ptr<graph::LateLink<RelayPeers>> peer_link = std::make_shared<graph::LateLink<RelayPeers>>();
  std::shared_ptr<SessionPort> session_link = std::make_shared<SessionPort>();
  std::shared_ptr<DocHost> host;

  // The peers get their executor, the peer engine its clock and the uploads their root before the
  // host is created, so nothing it starts can find them unset.
  Relay() {
    peers->executor = runtime.executor();
    peers->engine->clock = &clock;
    uploads->root = dir.path() / "uploads";
    host = DocHost::create({.device_id = "dev-A",
                            .docs = store,
                            .edge = EdgeSettings{"https://sync.invalid"},
                            .registry = rows,
                            .executor = runtime.executor(),
                            .clock = clock,
                            .sessions = session_link,
                            .uploads = uploads,
                            .relay_peers = peer_link});
  }
  // The host is shut down first, while its link still works. Then the client goes and the server
  // task is aborted, and the last `settle` lets that abort take effect before the members are
  // destroyed.
  ~Relay() override {
    rt::block_on(runtime, host->shutdown());
    peers->client.reset();
    if (peers->server) peers->server->abort();
    settle();
  }
  void stage(const std::string& upload, const std::string& name, std::size_t size) {
    std::filesystem::create_directories(uploads->root / upload);
    std::ofstream(uploads->root / upload / name, std::ios::binary) << std::string(size, 'x');
  }
  // A steer without attachments, issued now by this device and good for 24 hours (86,400,000 ms),
  // so it does not expire while a test moves the clock by a minute or two.
  doc::SessionCommandEntry entry(std::string id) {
    doc::SessionCommandEntry c;
    c.id = std::move(id);
    c.payload = doc::command::Steer{"go", ""};
    c.issued_by = "dev-A";
    c.issued_at = clock.wall_ms();
    c.expires_at = c.issued_at + 86'400'000;
    return c;
  }
  // Runs the relay task to its end, moving simulated time on.
  void relay(doc::SessionCommandEntry e, std::vector<api::AttachmentTransfer> attachments, int seconds = 60) {
    auto open_chat = host->open_chat("c");
    ASSERT_TRUE(open_chat);
    spawn_relay(host, "c", std::move(e), std::move(attachments));
    // Time moves in steps of one second, so that a timer set during one step, such as a retry
    // delay, can still fire in a later one.
    for (int i = 0; i < seconds; ++i) advance(std::chrono::seconds(1));
  }
};

TEST_F(Relay, AttachmentsGoInChunksBeforeTheCommand) {
  ASSERT_TRUE(peer_link->bind(peers));
  stage("u1", "big.bin", 100'000);
  // An empty file must still arrive: it is sent as one chunk with empty data and then committed.
  stage("u2", "empty.txt", 0);
  std::vector<std::vector<TransferProgress>> seen;
  auto watch = host->transfers().subscribe();
  peers->engine->answers["RelayCommand"] = json::parse(R"({"outcome":"executed"})").value();
  relay(entry("k1"), {{"u1", "big.bin"}, {"u2", "empty.txt"}});
  EXPECT_EQ(peers->engine->methods(), (std::vector<std::string>{"UploadChunk", "UploadChunk", "UploadChunk",
                                                                "UploadCommit", "UploadChunk", "UploadCommit",
                                                                "RelayCommand"}));
  // The calls are read in place from here on, so the lock is needed. `methods()` takes the same
  // mutex and must not be called while it is held.
  std::lock_guard lock(peers->engine->mutex);
  const auto& calls = peers->engine->calls;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].params.find("seq")->as_uint(), static_cast<std::uint64_t>(i));
    sizes.push_back(calls[i].params.find("data")->as_string().size());
  }
  // The data travels as base64: 100,000 bytes make 33,334 groups of three, the last one padded,
  // and so 133,336 characters. Cut at 60,000 that gives two full chunks and one of 13,336.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{60'000, 60'000, 13'336}));
  EXPECT_EQ(calls[3].params.find("fileName")->as_string(), "big.bin");
  EXPECT_EQ(calls[4].params.find("data")->as_string(), "");
  EXPECT_EQ(calls[6].params.find("chatId")->as_string(), "c");
  auto sent = json::read<doc::SessionCommandEntry>(*calls[6].params.find("entry"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->id, "k1");
  // Progress cleared once committed; a remote-wake job recorded.
  EXPECT_TRUE(host->transfers().current().empty());
  // There are two layers here: the result tells whether the store could be read, the optional
  // inside it whether the job exists.
  auto job = store->job_version("c", "remote-wake");
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->has_value());
}

TEST_F(Relay, ATransientFailureSendsTheFirstAttachmentAgain) {
  ASSERT_TRUE(peer_link->bind(peers));
  stage("u1", "a.txt", 10);
  stage("u2", "b.txt", 10);
  peers->engine->hang_once = [](const std::string& method, const json::Value& params) {
    // The method is tested first, so `fileName` is looked up in commit calls only.
    return method == "UploadCommit" && params.find("fileName")->as_string() == "b.txt";
  };
  // The default 60 seconds would end just as the commit times out; 100 leave room for the whole
  // second attempt.
  relay(entry("k1"), {{"u1", "a.txt"}, {"u2", "b.txt"}}, 100);
  // The second commit times out after 60 s: both attachments go again,
  // then the command.
  EXPECT_EQ(peers->engine->methods(),
            (std::vector<std::string>{"UploadChunk", "UploadCommit", "UploadChunk", "UploadCommit", "UploadChunk",
                                      "UploadCommit", "UploadChunk", "UploadCommit", "RelayCommand"}));
  // The silent link is given up once, so that the next attempt dials afresh.
  EXPECT_EQ(peers->forgotten, std::vector<std::string>{"dev-B"});
}

TEST_F(Relay, RefusalsAndTheGate) {
  ASSERT_TRUE(peer_link->bind(peers));
  stage("u1", "a.txt", 10);
  // A refused chunk ends the task: the command is not relayed.
  peers->engine->answers["UploadChunk"] = rpc::rpc_fail(rpc::RpcError::message("upload store full"));
  relay(entry("k1"), {{"u1", "a.txt"}});
  EXPECT_EQ(peers->engine->methods(), std::vector<std::string>{"UploadChunk"});
  EXPECT_TRUE(host->transfers().current().empty());

  // A host too old for relay is retried (5 s, 10 s, ...) without a call.
  peers->engine->calls.clear();
  rows->version = "0.2.11";
  relay(entry("k2"), {}, 30);
  EXPECT_TRUE(peers->engine->methods().empty());
  // The task for k2 is still waiting. It reads the version anew on its next attempt, so no second
  // `relay` is needed.
  rows->version = "0.2.12";
  for (int i = 0; i < 30; ++i) advance(std::chrono::seconds(1));
  EXPECT_EQ(peers->engine->methods(), std::vector<std::string>{"RelayCommand"});

  // A refused command is retried until the host takes it.
  peers->engine->calls.clear();
  peers->engine->answers["RelayCommand"] = rpc::rpc_fail(rpc::RpcError::message("attachments not landed yet"));
  relay(entry("k3"), {}, 20);
  const auto refused = peers->engine->methods().size();
  // A lower bound is enough to show retrying and does not tie the test to the exact delays.
  EXPECT_GE(refused, 2u);
  // Without an entry the peer answers {}, which counts as accepted. Exactly one more call may
  // follow, since the task ends there.
  peers->engine->answers.erase("RelayCommand");
  for (int i = 0; i < 40; ++i) advance(std::chrono::seconds(1));
  EXPECT_EQ(peers->engine->methods().size(), refused + 1);
}

// The registry names the device the host itself runs as, so the task must stop before it dials.
TEST_F(Relay, NothingGoesWhenThisDeviceHostsTheChat) {
  ASSERT_TRUE(peer_link->bind(peers));
  rows->host_device = "dev-A";
  relay(entry("k1"), {});
  EXPECT_TRUE(peers->dialled.empty());
}

// ---- the hosting device's side ----

struct HostSide : Relay {
  // The base has already built the host around these shared objects, so changing the row and
  // serving the session link here still reaches it.
  HostSide() {
    rows->host_device = "dev-A";
    EXPECT_TRUE(session_link->serve({.commands = sessions}));
  }
  // Runs the handler to its end on the host directly, with no link in between.
  Result<RelayCommandReply> call(const doc::SessionCommandEntry& e) {
    return rt::block_on(runtime, relay_command(host, api::RelayCommandParams{"c", e}));
  }
  // Reads the entry back from the chat's document, so it shows what was written there and not what
  // the relay answered.
  std::optional<doc::SessionCommandEntry> stored(const std::string& id) {
    auto chat = host->open_chat("c");
    auto commands = (*chat)->doc->read_commands();
    for (const auto& c : *commands)
      if (c.id == id) return c;
    return std::nullopt;
  }
};

TEST_F(HostSide, ARelayedCommandRunsOnceAndItsOutcomeIsWritten) {
  auto chat = open(*host, "c");
  auto k = entry("k1");
  host->set_drains_refused(true);  // the relay comes before the chat's drain
  ASSERT_TRUE(chat->doc->append_command(k));
  auto first = call(k);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->outcome, "executed");
  auto second = call(k);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, "duplicate");
  // The second answer came from the record of the first, without the sessions being asked again.
  EXPECT_EQ(sessions->count("k1"), 1);
  // The drain, woken later by the entry, finds it settled, not cut.
  host->set_drains_refused(false);
  settle();
  rt::block_on(runtime, drain_command_queue(host, chat, false));
  auto kept = stored("k1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, doc::CommandStatus::Applied);
  EXPECT_EQ(kept->resolution, std::string("done"));
  EXPECT_EQ(sessions->count("k1"), 1);
}

TEST_F(HostSide, TheStartUpDeliveryPassCarriesOutWhatWaitedInTheOpenChatsOnce) {
  auto chat = open(*host, "c");
  host->set_drains_refused(true);  // nothing drained it so far
  ASSERT_TRUE(chat->doc->append_command(entry("k1")));
  settle();
  // Shows that the append alone started nothing, so the run counted below must come from the pass.
  EXPECT_EQ(sessions->count("k1"), 0);
  host->set_drains_refused(false);
  start_delivery_pass(host);
  settle();
  EXPECT_EQ(sessions->count("k1"), 1);
  auto kept = stored("k1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, doc::CommandStatus::Applied);
  // A second pass finds it settled.
  start_delivery_pass(host);
  settle();
  EXPECT_EQ(sessions->count("k1"), 1);
}

// While the session is in another workspace and the store has not
// followed yet, a chat's command stays pending, neither carried out nor cut;
// once the store is the workspace's again it runs once.
TEST_F(HostSide, ACommandWaitsWhileTheStoreIsNotTheSignedInWorkspaces) {
  auto chat = open(*host, "c");
  // Shared with the check, which the host keeps and may call from its own tasks; hence the atomic.
  auto current = std::make_shared<std::atomic<bool>>(false);
  host->set_store_check([current] { return current->load(); });
  ASSERT_TRUE(chat->doc->append_command(entry("k1")));
  settle();
  rt::block_on(runtime, drain_command_queue(host, chat, false));
  // Drained with the flag both ways, as neither kind of drain may touch the entry while the store
  // is not the right one.
  rt::block_on(runtime, drain_command_queue(host, chat, true));
  EXPECT_EQ(sessions->count("k1"), 0);
  auto waiting = stored("k1");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, doc::CommandStatus::Pending);
  // A claim left behind would make the later pass take the command for one already being carried
  // out.
  EXPECT_FALSE(host->command_in_flight("k1"));

  *current = true;
  // Setting the flag wakes nobody, so a pass is started to look at the waiting entry again.
  start_delivery_pass(host);
  settle();
  EXPECT_EQ(sessions->count("k1"), 1);
  auto kept = stored("k1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, doc::CommandStatus::Applied);
}

TEST_F(HostSide, AnOutcomeWaitsForItsEntryToArrive) {
  auto chat = open(*host, "c");
  auto k = entry("k1");
  // The document has no entry for k1 yet, so the outcome has nowhere to go and must be kept until
  // one arrives.
  auto reply = call(k);  // the relay came before sync
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->outcome, "executed");
  ASSERT_TRUE(chat->doc->append_command(k));  // now sync brings the entry
  // This drain meets an entry that is pending but has already run. It must write the kept outcome,
  // neither running the command again nor settling it as cut.
  rt::block_on(runtime, drain_command_queue(host, chat, false));
  auto kept = stored("k1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, doc::CommandStatus::Applied);
  EXPECT_EQ(kept->resolution, std::string("done"));
  EXPECT_EQ(sessions->count("k1"), 1);
}

TEST_F(HostSide, VerdictsBeforeActing) {
  auto chat = open(*host, "c");
  host->set_drains_refused(true);
  // Expired: answered so, and held in the ledger.
  auto old = entry("old");
  // One millisecond in the past is enough to expire it.
  old.expires_at = clock.wall_ms() - 1;
  ASSERT_TRUE(chat->doc->append_command(old));
  auto expired = call(old);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->outcome, "expired");
  EXPECT_TRUE(*store->is_command_processed("old"));
  EXPECT_EQ(stored("old")->status, doc::CommandStatus::Expired);
  // In a drain's hands now: "duplicate", and the drain's claim stands.
  auto busy = entry("busy");
  // The test takes the claim itself, in the place of a running drain.
  ASSERT_TRUE(host->claim_command("busy"));
  auto taken = call(busy);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->outcome, "duplicate");
  // The relay may give back only a claim it took itself; releasing this one would let the command
  // run twice.
  EXPECT_TRUE(host->command_in_flight("busy"));
  host->release_command("busy");
  EXPECT_EQ(sessions->count("busy"), 0);
}

// The store has no room for the outcome a relayed command leaves in its
// entry, whether it ran or was settled without running: the relay is
// answered with the store's error, never with an outcome.
TEST_F(HostSide, AnOutcomeThatCannotBeStoredIsAnsweredWithItsError) {
  auto chat = open(*host, "c");
  host->set_drains_refused(true);
  auto ran = entry("k1");
  auto old = entry("old");
  old.expires_at = clock.wall_ms() - 1;
  // Both entries are stored and settled before the store starts to fail, so only the writes of
  // their outcomes can hit the failure.
  for (const auto& e : {ran, old}) ASSERT_TRUE(chat->doc->append_command(e));
  settle();
  auto& spy = watch_store();
  spy.fail_outbox_writes(true);
  spy.fail_snapshot_writes(true);
  for (const auto& e : {ran, old}) {
    auto reply = call(e);
    // The message is built only when the check fails, which is when `reply` holds a value, so
    // reading its outcome is fine.
    EXPECT_FALSE(reply) << e.id << " answered " << reply->outcome;
  }
  // The command did run although its relay was answered with an error; the error speaks of the
  // outcome, not of the action.
  EXPECT_EQ(sessions->count("k1"), 1);
}

TEST_F(HostSide, RefusedUntilTheBytesAndTheExecutorAreThere) {
  auto chat = open(*host, "c");
  auto k = entry("k1");
  k.payload = doc::command::Steer{"see\n- pending://u1/a.png\n", ""};
  auto early = call(k);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "attachments not landed yet");
  // The refusal must leave no mark in the ledger, or the call after the bytes have landed would be
  // taken for a duplicate.
  EXPECT_FALSE(*store->is_command_processed("k1"));
  stage("u1", "a.png", 3);
  EXPECT_TRUE(call(k));

  // A host without a session link. The command has no attachments, so the missing executor is the
  // only reason left to refuse it.
  auto bare = DocHost::create({.device_id = "dev-A", .docs = store, .executor = runtime.executor(), .clock = clock});
  auto refused = rt::block_on(runtime, relay_command(bare, api::RelayCommandParams{"c2", entry("k2")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "executor unavailable");
  // The fixture shuts down only its own host, so this one has to be ended here.
  rt::block_on(runtime, bare->shutdown());
}

}  // namespace
}  // namespace tessarin::engine::dochost
