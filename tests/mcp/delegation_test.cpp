// create_chat, send_message, wait_for_turn, the batch tools, the chat
// command tools and mesh through the tool-call dispatcher, against a
// scripted fake engine on the simulated clock; the params every create, command
// and queued message carries, in order.
#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"
#include "delegation_fixture.hpp"
#include "mcp/tools/pending_turns.hpp"
#include "mcp/tools/turn_waiter.hpp"

namespace tessarin::mcp {
namespace {

using test_support::at;
using test_support::chat_json;
using test_support::child_id;
using test_support::Delegation;
using test_support::member;
using test_support::message_json;
using test_support::parse;
using test_support::session_json;
using test_support::target_id;
using test_support::top_id;
using tessarin::test::FakeEngine;

// Moves the simulated clock on in `step`s until the task is done.
template <class T>
T drive(rt::Runtime& runtime, rt::SimClock& clock, rt::JoinHandle<T>& handle,
        rt::Duration step = std::chrono::milliseconds(100), int steps = 2000) {
  // Real sleep and simulated time alternate: the 2 ms pause lets the runtime's threads run up to
  // their next timer, then the clock moves one step. The defaults cover 2000 steps of 100 ms, 200
  // simulated seconds; with a step of 10 ms it is 20, so a wait longer than steps times step fails
  // the expectation below.
  for (int i = 0; i < steps && !handle.is_finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.advance(step);
  }
  EXPECT_TRUE(handle.is_finished());
  // The join comes after the loop because the calling thread is the one that moves the clock;
  // blocking on the handle earlier would leave the task waiting for time that nobody advances.
  return rt::block_on(runtime, handle.join());
}

// Strips the seven characters of "error: ". A successful outcome gives "", so a call that should
// have failed compares unequal to its expected message instead of passing by chance.
std::string error_of(const std::string& outcome) { return outcome.starts_with("error: ") ? outcome.substr(7) : ""; }

// Each row breaks one check and states the exact message. The first row also shows an order: its
// parent "x" matches none of the scripted chats, yet the answer is about the kind, so the kind is
// judged before the parent is looked up.
TEST_F(Delegation, CreateChatChecksInOrder) {
  struct Case {
    std::optional<std::string> caller;
    std::string args;
    std::string error;
    // Runs after SetUp, so a row can replace one scripted reply and keep the rest of the default
    // world.
    std::function<void(Delegation&)> setup = {};
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"kind":"chat","parent":"x"})", "kind chat cannot have a parent"},
      {std::nullopt, R"({"kind":"side"})", "kind side requires a parent or origin chat"},
      {std::string(child_id), "{}",
       "A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that started you."},
      {std::nullopt, R"({"parent":"Child"})", "Child is itself a delegated chat: only top-level chats have side chats."},
      {std::nullopt, R"({"device":"dev-far"})",
       "Agents can't start work on your other devices: Mesh is off in Settings \u2192 Devices. Do the work on this "
       "device, or ask the person.",
       [](Delegation& d) { d.reply("GetMeshSettings", R"({"agents":false})"); }},
      {std::nullopt, R"({"device":"dev-far"})",
       "Far doesn't take work from agents on other devices (Settings \u2192 Devices \u2192 Mesh). Do the work on this "
       "device, or ask the person.",
       [](Delegation& d) { d.reply("GetMeshSettings", R"({"agents":true,"refusing":["dev-far"]})"); }},
      {std::nullopt, R"({"harness":" nope "})", R"(unknown harness: " nope ")"},
      {std::nullopt, R"({"harness":"codex"})",
       "harness codex is not available on device dev-local (see list_harnesses with device)"},
      {std::nullopt, "{}", "device dev-local: no harness is available on this device (see list_harnesses)",
       [](Delegation& d) { d.reply("ListHarnesses", R"([{"id":"mock","name":"Mock"}])"); }},
      {std::nullopt, R"({"model":"m9"})", "model m9 is not offered by claude-code on device dev-local; available: "},
      {std::nullopt, R"({"reasoning":"huge"})", R"(unknown reasoning level: "huge")"},
      {std::nullopt, R"({"sandbox":"open"})", R"(unknown sandbox: "open")"},
      {std::nullopt, R"({"cloud":true,"harness":"cursor"})", "Cloud runs Codex and Claude Code only"},
      {std::string(top_id), R"({"sandbox":"danger-full-access"})",
       "sandbox danger-full-access is wider than this chat's own (workspace-write): a chat can't give the chats it "
       "creates more access than it has"},
  };
  for (const auto& c : cases) {
    // SetUp has already run once for the test; running it again for each row puts back replies
    // that an earlier row replaced. Without it the refusing mesh settings or the list with only
    // the mock harness would leak into later rows and change which check fails.
    SetUp();
    if (c.setup) c.setup(*this);
    // The count is taken per row and compared as a difference, because the engine's record of
    // calls runs on through the whole loop. Mutate is scripted to succeed, so a create that
    // slipped past a check would show up here.
    const auto before = sent("Mutate").size();
    EXPECT_EQ(error_of(call(*tools(c.caller), "create_chat", c.args)), c.error) << c.args;
    EXPECT_EQ(sent("Mutate").size(), before) << "nothing is created after a failed check: " << c.args;
  }
  // A Cloud chat must come back with its machine.
  EXPECT_EQ(error_of(call(*tools(), "create_chat", R"({"cloud":true})")), "the engine didn't name the Cloud machine");
}

// From narrowest to widest the levels are read-only, workspace-write, danger-full-access. An asked
// level up to the caller's own is used as it is and a wider one is refused. With none asked the
// chat gets workspace-write, lowered to the caller's level where that is narrower.
TEST_F(Delegation, ChildSandboxNeverWiderThanItsCreator) {
  struct Case {
    std::string caller_sandbox;
    std::string asked;  // "" for absent
    std::string expected;  // the config's sandbox, or "error"
  };
  // The first two rows show both sides of the default: a read-only caller pulls it down to
  // read-only, while a danger-full-access caller does not raise it. The full level is passed on
  // only when it is asked for by name, as in the fourth row.
  const std::vector<Case> cases = {
      {"read-only", "", "read-only"},
      {"danger-full-access", "", "workspace-write"},
      {"workspace-write", "", "workspace-write"},
      {"danger-full-access", "danger-full-access", "danger-full-access"},
      {"workspace-write", "read-only", "read-only"},
      {"read-only", "workspace-write", "error"},
      {"workspace-write", "danger-full-access", "error"},
  };
  for (const auto& c : cases) {
    // Rewrites the whole chats snapshot with a new sandbox for the top chat, which is the caller
    // below. The bound is read from the caller's stored configuration, so this is the only thing
    // that has to change between rows.
    chats(c.caller_sandbox);
    const auto before = sent("Mutate").size();
    const std::string args = c.asked.empty() ? "{}" : R"({"sandbox":")" + c.asked + R"("})";
    const std::string outcome = call(*tools(std::string(top_id)), "create_chat", args);
    const auto mutates = sent("Mutate");
    if (c.expected == "error") {
      EXPECT_TRUE(outcome.starts_with("error: sandbox " + c.asked + " is wider than this chat's own (" +
                                      c.caller_sandbox + ")"))
          << outcome;
      // A refusal must come before the create. An unchanged count shows that no chat was made
      // first and rejected afterwards.
      EXPECT_EQ(mutates.size(), before);
      continue;
    }
    ASSERT_EQ(mutates.size(), before + 1) << outcome;
    // The value is compared as JSON text, which is why the expected string carries its own quotes;
    // a JSON null would read null without them.
    EXPECT_EQ(member(at(mutates.back(), "config"), "sandbox"), "\"" + c.expected + "\"") << c.caller_sandbox << c.asked;
    // No parent was named in the arguments: a create from inside a top-level chat takes that chat
    // as the parent by default.
    EXPECT_EQ(member(parse(outcome), "parentChatId"), "\"" + std::string(top_id) + "\"");
  }
  // Outside a chat there is no creator to bound it.
  value(*tools(), "create_chat", R"({"sandbox":"danger-full-access"})");
  EXPECT_EQ(member(at(sent("Mutate").back(), "config"), "sandbox"), R"("danger-full-access")");
}

TEST_F(Delegation, CreateChatSendsTheCreateWithItsTitleThenTheFirstPrompt) {
  auto t = tools();
  // A blank title sends no title; with no project the chat gets a dated scratch folder.
  auto made = value(*t, "create_chat", R"({"title":"  ","branch":" b1 ","cwd":"  "})");
  const std::string id = at(made, "chatId").as_string();
  // The scratch folder ends in the last eight letters or digits of the chat id, with dashes left
  // out. An id such as c-target-0003-cccc would give 0003cccc. The id must hold at least eight
  // such characters, or the unsigned subtraction below wraps round and substr throws.
  std::string alnum;
  for (char ch : id)
    if (std::isalnum(static_cast<unsigned char>(ch))) alnum += ch;
  auto mutates = sent("Mutate");
  ASSERT_EQ(mutates.size(), 1u);
  // Comparing the whole text fixes the order of the members and the difference between null and
  // absent: model and reasoning are sent as null, while the blank title has no member at all. The
  // branch " b1 " goes out trimmed, the blank cwd gives way to the scratch folder, and the date in
  // the path comes from the simulated clock.
  EXPECT_EQ(json::write(mutates[0]),
            R"({"op":"createChat","chatId":")" + id +
                R"(","deviceId":"dev-local","config":{"harness":"claude-code","model":null,"reasoning":null,)"
                R"("modelOptions":{},"sandbox":"workspace-write"},"branch":"b1","cwd":"~/.tessarin/scratch/2026-01-01-)" +
                alnum.substr(alnum.size() - 8) + R"(","cloud":false,"agentOrigin":{"chatId":null}})");
  // The answer to the caller repeats the title as it was given, blanks included, although the
  // create left it out.
  EXPECT_EQ(json::write(made), R"({"chatId":")" + id +
                                   R"(","kind":"chat","deviceId":"dev-local","project":null,"harness":"claude-code",)"
                                   R"("model":null,"reasoning":null,"title":"  ","parentChatId":null})");

  // A title goes, trimmed, in the one createChat; a prompt is a run with the
  // chat's folder; a wait of 0 seconds times out at once and reads no transcript.
  auto prompted = value(*t, "create_chat", R"({"title":" Work ","prompt":"go","wait":true,"timeout_secs":0})");
  const std::string second = at(prompted, "chatId").as_string();
  mutates = sent("Mutate");
  ASSERT_EQ(mutates.size(), 2u);
  EXPECT_EQ(member(mutates[1], "op"), R"("createChat")");
  EXPECT_EQ(member(mutates[1], "chatId"), "\"" + second + "\"");
  EXPECT_EQ(member(mutates[1], "title"), R"("Work")");
  const auto commands = sent("QueueCommand");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(member(commands[0], "chatId"), "\"" + second + "\"");
  const auto& command = at(commands[0], "command");
  EXPECT_EQ(member(command, "kind"), R"("run")");
  EXPECT_EQ(member(at(command, "request"), "prompt"), R"("go")");
  // The scripted Mutate reply is empty and names no folder, so the run takes the cwd that the
  // create itself sent. If the two differed, the first turn would work outside the chat's folder.
  EXPECT_EQ(member(at(command, "request"), "cwd"), member(mutates[1], "cwd"));
  EXPECT_EQ(member(commands[0], "agentOrigin"), R"({"chatId":null})");
  EXPECT_EQ(member(prompted, "sent"), R"({"delivery":"run","id":"cmd-1","chatStatusAtSend":"idle"})");
  EXPECT_EQ(member(at(prompted, "turn"), "outcome"), R"("timedOut")");
  EXPECT_EQ(member(at(prompted, "turn"), "timedOut"), "true");
  // The record covers the whole test, so zero means that neither the first create nor the prompted
  // one opened a transcript, not even to note the messages that were there before the wait.
  EXPECT_EQ(sent("WatchDocMessages").size(), 0u);

  // A blank prompt sends nothing and waits for nothing.
  auto quiet = value(*t, "create_chat", R"({"prompt":"  ","wait":true})");
  // A null pointer from find means that the member is absent, which is different from a member
  // holding JSON null. Callers can tell by its presence whether a prompt was sent at all.
  EXPECT_EQ(quiet.find("sent"), nullptr);
  EXPECT_EQ(quiet.find("turn"), nullptr);
  // Still the one command from the prompted chat above; the blank prompt added none.
  EXPECT_EQ(sent("QueueCommand").size(), 1u);
}

TEST_F(Delegation, CreateChatAndSendReadTheChatsOnce) {
  // From inside a chat the parent (named or defaulted), the caller and the
  // parent's own row all come from one snapshot of the chats; so do a
  // send's target and the caller its message is signed with.
  struct Case {
    std::string args;
    std::size_t reads;
  };
  // The three rows cover a defaulted parent, a named one and no parent. The last still needs one
  // read, since the caller's own row decides whether it may create chats and how wide their
  // sandbox may be.
  const std::vector<Case> cases = {
      {"{}", 1},
      {R"({"parent":"Top"})", 1},
      {R"({"kind":"chat"})", 1},
  };
  for (const auto& c : cases) {
    const auto before = sent("WatchChats").size();
    auto made = value(*tools(std::string(top_id)), "create_chat", c.args);
    EXPECT_EQ(sent("WatchChats").size() - before, c.reads) << c.args;
    // With kind chat the new chat stands at the top level even though a chat created it; the other
    // two rows end up under the caller.
    EXPECT_EQ(member(made, "parentChatId"), c.args == R"({"kind":"chat"})" ? "null" : "\"" + std::string(top_id) + "\"")
        << c.args;
  }
  // Outside a chat with no parent named nothing needs the chats.
  auto before = sent("WatchChats").size();
  value(*tools(), "create_chat", "{}");
  EXPECT_EQ(sent("WatchChats").size(), before);

  before = sent("WatchChats").size();
  value(*tools(std::string(top_id)), "send_message", R"({"chat":"Target","text":"hi"})");
  EXPECT_EQ(sent("WatchChats").size() - before, 1u);
  // The prompt is compared as JSON text, so it begins with a quote. The short id in brackets is
  // the first eight characters of the caller's id: c-top-0001-aaaa gives c-top-00.
  EXPECT_TRUE(member(at(at(sent("QueueCommand").back(), "command"), "request"), "prompt")
                  .starts_with(R"("[Message from Tessarin chat Top (c-top-00). )"));
}

TEST_F(Delegation, CloudChatsAndTheSignInWarning) {
  // The Cloud machine comes from the engine's reply; no mesh check, no model
  // check, claude-code by default; a signed-out harness gets the warning.
  reply("Mutate", R"({"ok":true,"deviceId":"cloud-m1","cwd":"/work/repo"})");
  // An empty account list is what makes the harness look signed out. It yields a warning in the
  // answer and not an error, so the chat is still created and its prompt still sent.
  reply("ListAgentAccounts", R"({"accounts":[],"warnings":[]})");
  auto made = value(*tools(), "create_chat", R"({"cloud":true,"model":"anything","prompt":"go"})");
  EXPECT_EQ(member(made, "deviceId"), R"("cloud-m1")");
  EXPECT_EQ(member(made, "harness"), R"("claude-code")");
  EXPECT_EQ(member(made, "warning"),
            R"("claude-code does not look signed in on this device, so its first turn may fail. Pick a connected harness (list_harnesses) if it does.")");
  EXPECT_EQ(member(at(made, "sent"), "delivery"), R"("run")");
  // The folder comes from the reply to the create, unlike a local chat's, which is known
  // beforehand. The create must therefore be answered before the run command can be built.
  EXPECT_EQ(member(at(at(sent("QueueCommand").back(), "command"), "request"), "cwd"), R"("/work/repo")");
  EXPECT_EQ(member(sent("Mutate").back(), "cloud"), "true");
  // The model "anything" is not in the scripted model list, which is empty, so a model check would
  // have refused the call. Looking through the methods also shows that the engine was not even
  // asked.
  for (const auto& method : engine.methods()) {
    EXPECT_NE(method, "GetMeshSettings");
    EXPECT_NE(method, "ListModels");
  }
}

TEST_F(Delegation, VoiceAndUntitledCallers) {
  // This snapshot replaces the default chats. A title of blanks counts as no title, so the
  // signature below names the sender by the first eight characters of its id alone, c-untitl, and
  // gives the full id for the reply.
  snapshot("WatchChats", "[" + chat_json("c-untitled-9", R"(,"title":"   ")") + "," +
                             chat_json(target_id, R"(,"title":"Target")") + "]");
  value(*tools(std::string("c-untitled-9")), "send_message", R"({"chat":"Target","text":"hi"})");
  EXPECT_EQ(member(at(at(sent("QueueCommand").back(), "command"), "request"), "prompt"),
            json::write(json::Value("[Message from Tessarin chat c-untitl. Reply to it with the Tessarin `send_message` "
                                    "tool, chat c-untitled-9.]\n\nhi")));
  // The voice orchestrator's chats are no parent and are not checked.
  auto made = value(*tools(std::string("voice-orchestrator-1")), "create_chat", "{}");
  EXPECT_EQ(member(made, "kind"), R"("chat")");
  EXPECT_EQ(member(made, "parentChatId"), "null");
  EXPECT_EQ(error_of(call(*tools(std::string("voice-orchestrator-1")), "create_chat", R"({"kind":"side"})")),
            "kind side requires a parent or origin chat");
}

// The limit is in seconds: absent means 600, and 0 stays 0 and is not taken for absent. Values
// above 3600 are cut to it, so 5000 becomes 3600 while 3600 itself passes unchanged.
TEST(WaitLimit, CappedAndDefaulted) {
  EXPECT_EQ(wait_limit(std::nullopt), std::chrono::seconds(600));
  EXPECT_EQ(wait_limit(0), std::chrono::seconds(0));
  EXPECT_EQ(wait_limit(5000), std::chrono::seconds(3600));
  EXPECT_EQ(wait_limit(3600), std::chrono::seconds(3600));
}

TEST_F(Delegation, SendAttributionAndModes) {
  // Before any engine call.
  EXPECT_EQ(call(*tools(std::string(top_id)), "send_message", R"({"chat":"Target","text":" \n "})"),
            "error: text is empty");
  // Blank text is refused from the arguments alone. The list is empty here because SetUp only
  // scripts replies and calls nothing; the next call has to look up the chat named Top, so this
  // check must stand before it.
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_EQ(call(*tools(std::string(top_id)), "send_message", R"({"chat":"Top","text":"hi"})"),
            "error: refusing to send a message to your own chat (c-top-00)");

  struct Case {
    std::string row;  // the target's session row, "" for none
    std::string mode;  // "" for absent
    std::string expected;  // the sent object, or the error
  };
  const std::string waiting =
      "chat c-target is waiting for an answer; use respond_to_input (or mode 'queue' to hold this message for after "
      "the turn)";
  // With no mode or auto, the row's raw status picks the delivery: no row gives run, working gives
  // steer, and awaitingInput is refused. An explicit mode overrides that choice, so run goes
  // through even to a chat that awaits input. Mode names are case-sensitive, hence the error for
  // "Queue".
  const std::vector<Case> cases = {
      {"", "", R"({"delivery":"run","id":"cmd-1","chatStatusAtSend":"idle"})"},
      {session_json(target_id, "working", 2), "", R"({"delivery":"steer","id":"cmd-1","chatStatusAtSend":"working"})"},
      // A stale working row still steers, though it reads idle.
      {session_json(target_id, "working", 100), "auto",
       R"({"delivery":"steer","id":"cmd-1","chatStatusAtSend":"idle"})"},
      {session_json(target_id, "awaitingInput", 2), "", "error: " + waiting},
      {session_json(target_id, "awaitingInput", 2), "run",
       R"({"delivery":"run","id":"cmd-1","chatStatusAtSend":"awaitingInput"})"},
      {session_json(target_id, "working", 2), "queue",
       R"({"delivery":"queue","id":"queued-1","chatStatusAtSend":"working"})"},
      {session_json(target_id, "errored", 2), "steer",
       R"({"delivery":"steer","id":"cmd-1","chatStatusAtSend":"errored"})"},
      {"", "Queue", "error: unknown mode Queue; expected auto, run, steer, or queue"},
  };
  for (const auto& c : cases) {
    // Every row replaces the sessions snapshot, so no status carries over from the row before; an
    // empty row becomes an empty list.
    snapshot("WatchSessions", "[" + c.row + "]");
    const std::string args = R"({"chat":"Target","text":"  hello  ")" +
                             (c.mode.empty() ? std::string() : R"(,"mode":")" + c.mode + "\"") + "}";
    // Both methods are counted together because the queue mode goes through QueueMessage and the
    // others through QueueCommand. A refused send must leave no trace in either.
    const auto commands = sent("QueueCommand").size() + sent("QueueMessage").size();
    const std::string outcome = call(*tools(std::string(top_id)), "send_message", args);
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(outcome, c.expected);
      EXPECT_EQ(sent("QueueCommand").size() + sent("QueueMessage").size(), commands) << "nothing sent";
      continue;
    }
    EXPECT_EQ(member(parse(outcome), "sent"), c.expected) << c.row << c.mode;
  }

  const std::string attributed =
      "[Message from Tessarin chat Top (c-top-00). Reply to it with the Tessarin `send_message` tool, chat "
      "c-top-0001-aaaa.]\n\nhello";
  // The indexes follow the order of the table: the first command is the run of the first row, the
  // second the steer of the next. Moving those rows breaks the checks below, since a run holds its
  // prompt inside request and a steer holds it directly on the command.
  const auto commands = sent("QueueCommand");
  EXPECT_EQ(member(at(at(commands[0], "command"), "request"), "prompt"), json::write(json::Value(attributed)));
  // The sandbox is the target chat's own, read-only, and not the workspace-write of the chat that
  // sends. A message does not lend the receiver the sender's access.
  EXPECT_EQ(member(at(at(commands[0], "command"), "request"), "sandbox"), R"("read-only")");
  EXPECT_EQ(member(at(commands[1], "command"), "prompt"), json::write(json::Value(attributed)));
  const auto queued = sent("QueueMessage");
  ASSERT_EQ(queued.size(), 1u);
  // Queued text carries the same signature as a run. The holdForTurnEnd flag is what keeps the
  // message back until the running turn is over.
  EXPECT_EQ(json::write(queued[0]), R"({"chatId":"c-target-0003-cccc","text":)" + json::write(json::Value(attributed)) +
                                        R"(,"attachments":[],"holdForTurnEnd":true,"agentOrigin":{"chatId":"c-top-0001-aaaa"}})");

  // Outside a chat the text goes as it is; a chat without a configuration
  // gets a default harness, never the mock one, whatever the mode.
  snapshot("WatchSessions", "[]");
  value(*tools(), "send_message", R"({"chat":"Target","text":"plain"})");
  EXPECT_EQ(member(at(at(sent("QueueCommand").back(), "command"), "request"), "prompt"), R"("plain")");
  // The scripted Child row has a title and a parent but no config, so the harness must be chosen
  // at send time from the harnesses that the engine lists.
  value(*tools(), "send_message", R"({"chat":"Child","text":"x"})");
  EXPECT_EQ(member(at(at(sent("QueueCommand").back(), "command"), "request"), "harness"), R"("claude-code")");
  reply("ListHarnesses", R"([{"id":"mock","name":"Mock"}])");
  // Queueing starts no turn at once, yet it fails here too: with only the mock harness listed
  // there is nothing that could later run the message.
  EXPECT_EQ(call(*tools(), "send_message", R"({"chat":"Child","text":"x","mode":"queue"})"),
            "error: no harness is available on this device (see list_harnesses)");
}

TEST(PendingTurnTable, RemovalIsByIdentity) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  PendingTurns table;
  // Two entries with equal content at different addresses. A removal that compared contents would
  // treat them as one, and this test would not notice which send an entry belongs to unless both
  // looked alike.
  auto first = std::make_shared<const PendingTurn>(PendingTurn{{"a"}, std::nullopt});
  auto same_content = std::make_shared<const PendingTurn>(PendingTurn{{"a"}, std::nullopt});
  rt::block_on(runtime, table.put("c", first));
  rt::block_on(runtime, table.put("c", same_content));
  // The second put has replaced the first entry, so removing by the first pointer must do nothing.
  // This is the case of a wait for an older send that finishes after a newer send to the same
  // chat; dropping the entry then would lose the newer baseline.
  rt::block_on(runtime, table.remove_if_same("c", first.get()));
  EXPECT_EQ(rt::block_on(runtime, table.find("c")), same_content) << "a newer send's entry stays";
  rt::block_on(runtime, table.remove_if_same("c", same_content.get()));
  EXPECT_EQ(rt::block_on(runtime, table.find("c")), nullptr);
}

TEST_F(Delegation, WaitsUseTheNewestSendsBaseline) {
  auto t = tools(std::string(top_id));
  transcript(message_json("m1", "assistant", "old"));
  // This send notes the messages present now, only m1, as the baseline. The second send further
  // down notes m1 and m2 and replaces it.
  value(*t, "send_message", R"({"chat":"Target","text":"one"})");
  transcript(message_json("m1", "assistant", "old") + "," + message_json("m2", "assistant", "between"));
  // A wait of 0 seconds times out and keeps the entry.
  auto timed_out = value(*t, "send_message", R"({"chat":"Target","text":"two","wait":true,"timeout_secs":0})");
  EXPECT_EQ(member(at(timed_out, "turn"), "timedOut"), "true");

  transcript(message_json("m1", "assistant", "old") + "," + message_json("m2", "assistant", "between") + "," +
             message_json("m3", "assistant", "answer"));
  // The row is fresh, idle and names a completed turn t9, while there was no row at all when the
  // messages were sent. That is enough for the wait to end as completed.
  snapshot("WatchSessions", "[" + session_json(target_id, "idle", 1, R"(,"lastCompletedTurn":"t9")") + "]");
  auto waited = value(*t, "wait_for_turn", R"({"chat":"Target"})");
  const auto& turn = at(waited, "turn");
  EXPECT_EQ(member(turn, "outcome"), R"("completed")");
  // Only m3 lies outside the newest baseline of m1 and m2. Had the first send's baseline been
  // kept, m2 would be listed as a reply too and the count would be 2.
  ASSERT_EQ(at(turn, "replies").as_array().size(), 1u) << member(turn, "replies");
  EXPECT_EQ(member(at(turn, "replies").as_array()[0], "id"), R"("m3")");

  // The completed wait removed the entry: the next one has no baseline.
  auto again = value(*t, "wait_for_turn", R"({"chat":"Target"})");
  // Without a baseline nothing counts as already known, so all three assistant messages are
  // returned.
  EXPECT_EQ(at(at(again, "turn"), "replies").as_array().size(), 3u);
  EXPECT_TRUE(json::write(waited).starts_with(R"({"chatId":"c-target-0003-cccc","title":"Target","turn":{)"));
}

// The waiter over scripted WatchSessions snapshots after a send.
TEST_F(Delegation, TurnWaiterSequences) {
  // The row as it stood before the send: 30 seconds old, with t1 as the last completed turn. The
  // waiter must tell rows left by that earlier turn from rows of the new one.
  const std::string base = session_json(target_id, "idle", 30, R"(,"lastCompletedTurn":"t1")");
  // The last completed turn is still t1 here, because an interrupted turn does not become the
  // completed one. Only lastTurnOutcome shows that the new turn is over.
  const std::string interrupted =
      R"(,"lastCompletedTurn":"t1","lastTurnOutcome":{"status":"interrupted","finishedAt":"2026-01-01T00:00:00Z"})";
  struct Case {
    std::string name;
    std::vector<std::string> snapshots;
    bool with_base = true;
    bool expect_turn = true;
    std::string outcome;
    std::string session_status;
  };
  // In the first row the idle session still names t1, and the wait ends because work was seen
  // before it. In the second no work is seen, so idle rows with t1 are passed over, even one newer
  // than the base, until t2 appears.
  const std::vector<Case> cases = {
      {"busy then idle",
       {"[" + session_json(target_id, "working", 5) + "]",
        "[" + session_json(target_id, "idle", 1, R"(,"lastCompletedTurn":"t1")") + "]"},
       true, true, "completed", "\"idle\""},
      {"previous turn's rows wait, then a new completed turn",
       {"[" + base + "]", "[" + session_json(target_id, "idle", 3, R"(,"lastCompletedTurn":"t1")") + "]",
        "[" + session_json(target_id, "idle", 1, R"(,"lastCompletedTurn":"t2")") + "]"},
       true, true, "completed", "\"idle\""},
      {"interrupted", {"[" + session_json(target_id, "idle", 1, interrupted) + "]"}, true, true, "interrupted",
       "\"idle\""},
      {"awaiting input", {"[" + session_json(target_id, "awaitingInput", 1) + "]"}, true, true, "awaitingInput",
       "\"awaitingInput\""},
      {"errored after work",
       {"[" + session_json(target_id, "working", 4) + "]", "[" + session_json(target_id, "errored", 1) + "]"}, true,
       true, "errored", "\"errored\""},
      {"an unreadable item is skipped",
       {R"({"rows":1})", "[" + session_json(target_id, "idle", 1, R"(,"lastCompletedTurn":"t2")") + "]"}, true, true,
       "completed", "\"idle\""},
      {"no row and no send: completed at once", {"[]"}, false, false, "completed", "null"},
      {"an idle chat without a send", {"[" + base + "]"}, false, false, "completed", "\"idle\""},
  };
  auto t = tools();
  const auto chat = json::read<api::ChatRowReply>(parse(chat_json(target_id)));
  ASSERT_TRUE(chat);
  // The messages u1 and a1 are the known ones and a2 is the new reply. The user message u1 also
  // checks that only assistant messages are returned when nothing is known.
  transcript(message_json("u1", "user", "do it") + "," + message_json("a1", "assistant", "before") + "," +
             message_json("a2", "assistant", "done"));
  for (const auto& c : cases) {
    std::vector<json::Value> items;
    for (const auto& s : c.snapshots) items.push_back(parse(s));
    // The stream plays these items and then closes. Nothing moves the clock in this test, so each
    // case has to be decided by its own snapshots and cannot lean on a timer or a deadline.
    engine.answer("WatchSessions", FakeEngine::Items{items});
    std::optional<api::SessionEntry> base_row;
    if (c.with_base) base_row = *json::read<api::SessionEntry>(parse(base));
    TurnWait wait{{"u1", "a1"}, base_row, std::chrono::seconds(60), *chat, c.expect_turn};
    if (!c.with_base) wait.known_ids.clear();
    auto turn = rt::block_on(runtime, await_turn(*t->link, wait));
    ASSERT_TRUE(turn) << c.name << turn.error().chain_text();
    EXPECT_EQ(member(*turn, "outcome"), "\"" + c.outcome + "\"") << c.name;
    EXPECT_EQ(member(*turn, "sessionStatus"), c.session_status) << c.name;
    EXPECT_EQ(member(*turn, "timedOut"), "false") << c.name;
    const auto& replies = at(*turn, "replies").as_array();
    // With the known ids only a2 is left, so one reply; with them cleared a1 counts as well, so
    // two. The last reply is a2 in both cases, which shows that transcript order is kept.
    EXPECT_EQ(replies.size(), c.with_base ? 1u : 2u) << c.name;
    EXPECT_EQ(member(replies.back(), "id"), R"("a2")") << c.name;
  }
}

TEST_F(Delegation, TurnWaiterOnTheClock) {
  auto t = tools();
  const auto chat = *json::read<api::ChatRowReply>(parse(chat_json(target_id)));
  const auto base = *json::read<api::SessionEntry>(parse(session_json(target_id, "idle", 30)));

  // A limit of 0: timed out with the base row, nothing opened.
  auto at_once = rt::block_on(runtime, await_turn(*t->link, TurnWait{{}, base, std::chrono::seconds(0), chat, true}));
  ASSERT_TRUE(at_once);
  EXPECT_EQ(member(*at_once, "outcome"), R"("timedOut")");
  EXPECT_EQ(member(*at_once, "sessionStatus"), R"("idle")");
  EXPECT_TRUE(engine.calls().empty());

  // The stream closes after a working row: reopened after 300 ms, same deadline.
  engine.answer_each("WatchSessions",
                     {FakeEngine::Items{{parse("[" + session_json(target_id, "working", 5) + "]")}},
                      FakeEngine::Items{{parse("[" + session_json(target_id, "idle", 1) + "]")}}});
  transcript(message_json("a9", "assistant", "finished"));
  // The wait is spawned and not blocked on, so that this thread is free to move the clock past the
  // pause before the stream is reopened.
  auto handle = rt::spawn(runtime.executor(), await_turn(*t->link, TurnWait{{}, base, std::chrono::seconds(60), chat, true}));
  auto reopened = drive(runtime, clock, handle);
  ASSERT_TRUE(reopened);
  // The idle row on the second stream names no completed turn. It ends the wait as completed after
  // the working row that came on the first stream, so closing a stream in between must not start
  // the judgement afresh.
  EXPECT_EQ(member(*reopened, "outcome"), R"("completed")");
  EXPECT_EQ(sent("WatchSessions").size(), 2u);

  // Only a stale working row: skipped until the deadline; stale rows show no question.
  engine.answer("WatchSessions", FakeEngine::Items{{parse("[" + session_json(target_id, "working", 46) + "]")}});
  auto stale_handle =
      rt::spawn(runtime.executor(), await_turn(*t->link, TurnWait{{}, base, std::chrono::seconds(2), chat, true}));
  auto stale = drive(runtime, clock, stale_handle);
  ASSERT_TRUE(stale);
  EXPECT_EQ(member(*stale, "outcome"), R"("timedOut")");
  // The skipped row is still reported, with statusStale beside it, so the caller sees the last
  // known status and that it is out of date.
  EXPECT_EQ(member(*stale, "sessionStatus"), R"("working")");
  EXPECT_EQ(member(*stale, "statusStale"), "true");
  EXPECT_EQ(member(*stale, "pendingInput"), "null");
}

// A completed turn whose reply is still streaming is followed on the same
// transcript stream; with no finished reply it is reported completed after
// the settling bound, not timed out at the deadline.
TEST_F(Delegation, CompletedTurnSettlesOnOneTranscriptStream) {
  auto t = tools();
  const auto chat = *json::read<api::ChatRowReply>(parse(chat_json(target_id)));
  const auto base = *json::read<api::SessionEntry>(parse(session_json(target_id, "idle", 30)));
  // The new completed turn t2 settles the session side at once. Whatever time passes in the rest
  // of this test is spent on the transcript.
  engine.answer("WatchSessions", FakeEngine::Items{{parse("[" + session_json(target_id, "idle", 1, R"(,"lastCompletedTurn":"t2")") + "]")}});

  // The reset delivers a1 half written and the upsert replaces it under the same id. The reply
  // must be read after both are applied; stopping at the first item would return "half".
  engine.answer("WatchDocMessages",
                FakeEngine::Items{{parse(R"({"reset":[)" + message_json("a1", "assistant", "half", "streaming") + "]}"),
                                   parse(R"({"upsert":[{"entry":)" + message_json("a1", "assistant", "whole") +
                                         R"(}],"count":1})")}});
  auto finished = rt::block_on(runtime, await_turn(*t->link, TurnWait{{}, base, std::chrono::seconds(600), chat, true}));
  ASSERT_TRUE(finished);
  EXPECT_EQ(member(*finished, "outcome"), R"("completed")");
  EXPECT_EQ(member(at(*finished, "replies").as_array()[0], "text"), R"("whole")");
  EXPECT_EQ(sent("WatchDocMessages").size(), 1u) << "one stream followed, never reopened";

  // The stream stays open with the reply still streaming: completed after
  // the settling bound with what was found, on the one stream.
  const std::string streaming = R"({"reset":[)" + message_json("a1", "assistant", "half", "streaming") + "]}";
  // The second argument keeps the stream open once its items are played, so neither a finished
  // reply nor a close can end the wait, and only time can.
  engine.answer("WatchDocMessages", FakeEngine::Items{{parse(streaming)}, true});
  auto handle = rt::spawn(runtime.executor(), await_turn(*t->link, TurnWait{{}, base, std::chrono::seconds(600), chat, true}));
  // Reading the clock after the spawn loses nothing, since simulated time moves only inside drive.
  const auto started = clock.now();
  // The step is 10 ms and not 100 so that the measured wait runs only slightly past the bound. It
  // also limits drive to 20 simulated seconds, so a settling bound raised beyond that needs more
  // steps here.
  auto settled = drive(runtime, clock, handle, std::chrono::milliseconds(10));
  const auto waited = clock.now() - started;
  EXPECT_GE(waited, reply_settle_limit);
  EXPECT_LT(waited, reply_settle_limit + std::chrono::seconds(1)) << "the settling bound, not the deadline";
  ASSERT_TRUE(settled);
  EXPECT_EQ(member(*settled, "outcome"), R"("completed")");
  EXPECT_EQ(member(*settled, "timedOut"), "false");
  EXPECT_EQ(member(at(*settled, "replies").as_array()[0], "text"), R"("half")");
  // One stream from the finished case above and one from this case; a third would mean that the
  // transcript was reopened while settling.
  EXPECT_EQ(sent("WatchDocMessages").size(), 2u);

  // A deadline before the settling bound still times the wait out.
  auto short_handle =
      rt::spawn(runtime.executor(), await_turn(*t->link, TurnWait{{}, base, std::chrono::seconds(1), chat, true}));
  // The streaming transcript scripted above is still in force. The session row already says that
  // the turn is completed, but with the reply unfinished when the one-second limit runs out, the
  // outcome is timedOut.
  auto cut = drive(runtime, clock, short_handle);
  ASSERT_TRUE(cut);
  EXPECT_EQ(member(*cut, "outcome"), R"("timedOut")");
  EXPECT_EQ(member(*cut, "timedOut"), "true");
}

TEST_F(Delegation, ChatCommandTools) {
  auto t = tools(std::string(top_id));
  EXPECT_EQ(call(*t, "interrupt_chat", R"({"chat":"Target"})"), R"({"chatId":"c-target-0003-cccc","commandId":"cmd-1"})");
  // The command goes to the target while agentOrigin names the calling chat, so the engine can
  // tell on whose behalf the turn is interrupted.
  EXPECT_EQ(json::write(sent("QueueCommand").back()),
            R"({"chatId":"c-target-0003-cccc","command":{"kind":"interrupt"},"transfers":[],"agentOrigin":{"chatId":"c-top-0001-aaaa"}})");

  // Without request_id the newest pending question is answered.
  const std::string questions =
      R"({"id":"q-old","role":"assistant","parts":[{"kind":"input","id":"i1","requestId":"req-1","questions":[]}],"createdAt":1,"deviceId":"dev-local"},)"
      R"({"id":"q-new","role":"assistant","parts":[{"kind":"input","id":"i2","requestId":"req-2","questions":[]}],"createdAt":2,"deviceId":"dev-local"})";
  transcript(questions);
  // The transcript holds two pending questions, req-1 and then req-2, and the later one is chosen.
  // The tool's question_id becomes questionId in the command that goes to the engine.
  EXPECT_EQ(call(*t, "respond_to_input", R"({"chat":"Target","answers":[{"question_id":"q","labels":["Yes"]}]})"),
            R"({"chatId":"c-target-0003-cccc","requestId":"req-2","commandId":"cmd-1"})");
  EXPECT_EQ(member(sent("QueueCommand").back(), "command"),
            R"({"kind":"respondInput","requestId":"req-2","answers":[{"questionId":"q","labels":["Yes"]}]})");
  // A given request id reads no transcript.
  const auto reads = sent("WatchDocMessages").size();
  // The transcript is emptied so that a lookup would find no question and fail. The call below
  // succeeds, and its id " r " is passed on with its blanks; an empty list of labels is accepted
  // as an answer.
  transcript("");
  EXPECT_EQ(member(parse(call(*t, "respond_to_input", R"({"chat":"Target","request_id":" r ","answers":[{"question_id":"q","labels":[]}]})")), "requestId"),
            R"(" r ")");
  EXPECT_EQ(sent("WatchDocMessages").size(), reads);
  // This call and the next fix the order of the checks. With a request id the empty answers are
  // reported; without one the pending question is looked for first, so the same empty answers give
  // the message about the missing question.
  EXPECT_EQ(call(*t, "respond_to_input", R"({"chat":"Target","request_id":"r","answers":[]})"), "error: answers is empty");
  EXPECT_EQ(call(*t, "respond_to_input", R"({"chat":"Target","answers":[]})"),
            "error: chat c-target has no pending question");

  // A reply without a string commandId gives "".
  reply("QueueCommand", R"({"commandId":7})");
  EXPECT_EQ(member(value(*t, "interrupt_chat", R"({"chat":"Target"})"), "commandId"), R"("")");
  // A refusal by the engine reaches the caller with the name of the method in front of the
  // engine's own message.
  engine.answer("QueueCommand", FakeEngine::Refuse{rpc::RpcError::message("chat gone")});
  EXPECT_EQ(call(*t, "interrupt_chat", R"({"chat":"Target"})"), "error: QueueCommand: chat gone");

  // Leaving out archived means true; putting a chat back needs an explicit false, as in the call
  // further down.
  EXPECT_EQ(call(*t, "archive_chat", R"({"chat":"Target"})"),
            R"({"chatId":"c-target-0003-cccc","title":"Target","archived":true})");
  snapshot("WatchChats", "[" + chat_json("c-untitled") + "]");
  EXPECT_EQ(call(*t, "archive_chat", R"({"chat":"c-untitled","archived":false})"),
            R"({"chatId":"c-untitled","title":null,"archived":false})");
  const auto mutates = sent("Mutate");
  EXPECT_EQ(json::write(mutates.back()), R"({"op":"setChatArchived","chatId":"c-untitled","archived":false})");
}

TEST_F(Delegation, BatchSizesOrderAndItemErrors) {
  auto t = tools();
  const std::string size_error = "error: requests must contain between 1 and 32 items";
  EXPECT_EQ(call(*t, "create_chats", R"({"requests":[]})"), size_error);
  // Builds a batch of count equal sends, with a comma before each item but the first, so that both
  // sides of the size limit can be tried: 33 is refused whole and 32 goes through.
  auto requests = [](int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + R"({"chat":"Target","text":"x"})";
    return R"({"requests":)" + out + "]}";
  };
  EXPECT_EQ(call(*t, "send_messages", requests(33)), size_error);
  // The size is checked before any item is started, so an oversized batch sends nothing and not
  // its first 32 items.
  EXPECT_TRUE(engine.calls().empty());
  auto full = value(*t, "send_messages", requests(32));
  ASSERT_EQ(at(full, "results").as_array().size(), 32u);
  EXPECT_EQ(sent("QueueCommand").size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(member(at(full, "results").as_array()[i], "index"), std::to_string(i));

  // One item fails as a non-object, one for a missing field and one for an unknown chat, between
  // two good ones. Each failure stays in its own result; the last item is still sent, and the call
  // as a whole succeeds.
  auto mixed = value(*t, "send_messages",
                     R"({"requests":[{"chat":"Target","text":"a"},7,{"chat":"Target"},{"chat":"nobody","text":"b"},{"chat":"Target","text":"c"}]})");
  const auto& results = at(mixed, "results").as_array();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(member(results[0], "isError"), "false");
  EXPECT_EQ(member(results[1], "isError"), "true");
  EXPECT_EQ(member(results[2], "error"), R"("missing field `text`")");
  EXPECT_TRUE(member(results[3], "error").starts_with(R"("no chat matches)")) << member(results[3], "error");
  // The first 36 characters end just after the colon of result, which checks the order of the
  // members and that the index counts failed items too, without spelling out the whole answer.
  EXPECT_EQ(json::write(results[4]).substr(0, 36), R"({"index":4,"isError":false,"result":)");

  // A batch item shows the whole chain, as a single call does.
  reply("ListHarnesses", R"([{"id":"mock","name":"Mock"}])");
  auto created = value(*t, "create_chats", R"({"requests":[{}]})");
  EXPECT_EQ(member(at(created, "results").as_array()[0], "error"),
            R"x("device dev-local: no harness is available on this device (see list_harnesses)")x");
}

// Items of a batch finish in any order and are listed in request order.
TEST_F(Delegation, BatchOrderUnderOutOfOrderCompletion) {
  auto t = tools();
  // Hold leaves the command unanswered until release_held, so the first item is kept open while
  // the second, with its bad mode, can fail.
  engine.answer("QueueCommand", FakeEngine::Hold{parse(R"({"commandId":"late"})")});
  auto handle = rt::spawn(runtime.executor(),
                          call_tool(*t, "send_messages",
                                    parse(R"({"requests":[{"chat":"Target","text":"slow"},{"chat":"Target","text":"x","mode":"Bad"}]})")));
  // The second item fails before the first's command is answered.
  for (int i = 0; i < 2000 && engine.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Exactly one: the item with the unknown mode fails before it sends any command.
  ASSERT_EQ(engine.held(), 1u);
  engine.release_held();
  auto outcome = rt::block_on(runtime, handle.join());
  ASSERT_TRUE(outcome);
  const auto& results = at(*outcome, "results").as_array();
  EXPECT_EQ(member(results[0], "index"), "0");
  EXPECT_EQ(member(at(results[0], "result"), "sent"), R"({"delivery":"run","id":"late","chatStatusAtSend":"idle"})");
  EXPECT_EQ(member(results[1], "error"), R"("unknown mode Bad; expected auto, run, steer, or queue")");
}

// The scripted order is mixed on purpose: the local device must come first, then the online ones,
// then the offline one. Attic would lead by name but comes last, since it was seen 41 seconds
// before the two laptops and counts as offline.
TEST_F(Delegation, MeshOrderNotesAndProbes) {
  snapshot("WatchDevices", R"([
    {"id":"dev-b","name":"laptop","platform":"macos","lastSeenAt":"2025-12-31T23:59:30Z","createdAt":null},
    {"id":"dev-old","name":"Attic","platform":"linux","lastSeenAt":"2025-12-31T23:58:49Z","createdAt":null},
    {"id":"dev-a","name":"Laptop","platform":"macos","lastSeenAt":"2025-12-31T23:59:30Z","createdAt":null},
    {"id":"dev-local","name":"Here","platform":"linux","lastSeenAt":null,"createdAt":null}])");
  snapshot("WatchSpaces",
           R"([{"id":"s1","deviceId":"dev-a","path":"/w/app","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"}])");
  snapshot("WatchSessions", "[" + session_json("c1", "working", 2) + "," + session_json("c1", "working", 3) + "," +
                                session_json("c2", "working", 50) + "]");
  auto t = tools();
  auto on = value(*t, "mesh");
  const auto& devices = at(on, "devices").as_array();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(member(devices[0], "id"), R"("dev-local")");
  EXPECT_EQ(member(devices[0], "working"), "1") << "one chat counts once; a stale row not at all";
  // The default script also lists the mock harness and one that is not installed; neither is
  // offered as a place for work.
  EXPECT_EQ(member(devices[0], "harnesses"), R"(["claude-code"])");
  // Laptop and laptop are the same name apart from case, so both labels carry the device id to
  // keep them apart. Attic has no double and keeps its plain name as label.
  EXPECT_EQ(member(devices[1], "label"), R"x("Laptop (dev-a)")x");
  EXPECT_EQ(member(devices[1], "projects"), R"([{"id":"s1","name":"app","path":"/w/app","git":true}])");
  EXPECT_EQ(member(devices[2], "label"), R"x("laptop (dev-b)")x");
  // The offline device is listed without a harnesses member, since it is not asked; it still takes
  // agent work as far as the settings go. The targets collected below confirm this, as dev-old is
  // not among them.
  EXPECT_EQ(json::write(devices[3]),
            R"({"id":"dev-old","name":"Attic","label":"Attic","platform":"linux","local":false,"online":false,)"
            R"("lastSeenAt":"2025-12-31T23:58:49Z","version":null,"working":0,"projects":[],"takesAgentWork":true})");
  EXPECT_TRUE(member(on, "note").starts_with(R"("Pass a device id)"));
  // The local device is asked without a target, the others with theirs.
  std::vector<std::string> targets;
  for (const auto& params : sent("ListHarnesses")) {
    const json::Value* target = params.find("targetDeviceId");
    targets.push_back(target ? target->as_string() : "-");
  }
  // The probes may be sent in any order, so the targets are sorted before they are compared; "-"
  // stands for the local device and sorts ahead of the letters.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"-", "dev-a", "dev-b"}));

  reply("GetMeshSettings", R"({"agents":true,"refusing":["dev-a","dev-b"]})");
  auto refused = value(*t, "mesh");
  // A device that refuses work shows an empty list of harnesses. With both laptops refusing and
  // Attic offline, no other device is left, which is what the note then says.
  EXPECT_EQ(member(at(refused, "devices").as_array()[1], "harnesses"), "[]");
  EXPECT_TRUE(member(refused, "note").starts_with(R"("No other device can take work right now)"));

  reply("GetMeshSettings", R"({"agents":false})");
  auto off = value(*t, "mesh");
  EXPECT_EQ(member(off, "enabled"), "false");
  EXPECT_EQ(member(at(off, "devices").as_array()[2], "takesAgentWork"), "false");
  EXPECT_TRUE(member(off, "note").starts_with(R"("Mesh is off)"));

  // An engine without GetMeshSettings lets agents work everywhere.
  engine.answer("GetMeshSettings", FakeEngine::Refuse{rpc::RpcError::unknown_method("GetMeshSettings")});
  EXPECT_EQ(member(value(*t, "mesh"), "enabled"), "true");

  // A probe without an answer in 8 s shows on its device; the tool answers.
  reply("GetMeshSettings", R"({"agents":true})");
  engine.answer("ListHarnesses", FakeEngine::Hold{parse("[]")});
  auto handle = rt::spawn(runtime.executor(), call_tool(*t, "mesh", json::Object{}));
  for (int i = 0; i < 2000 && engine.held() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // All three probes, for the local device and the two online ones, must be waiting before the
  // clock moves. A probe that started later would have a later deadline, and the exact step to 8
  // seconds below would not end it.
  ASSERT_EQ(engine.held(), 3u);
  // The two steps pin the bound to the millisecond: at 7999 ms the tool is still waiting, and one
  // more reaches 8000 ms and lets it answer while all the probes are still held.
  clock.advance(std::chrono::milliseconds(7999));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  auto silent = rt::block_on(runtime, handle.join());
  // The held replies are let go only after the tool has answered, so they cannot have supplied any
  // part of the result checked below.
  engine.release_held();
  ASSERT_TRUE(silent);
  EXPECT_EQ(member(at(*silent, "devices").as_array()[1], "error"), R"("no answer within 8s")");
  // A device that did not answer has an error and no harnesses member at all, so it cannot be
  // mistaken for one that refuses work, which shows an empty list.
  EXPECT_EQ(at(*silent, "devices").as_array()[1].find("harnesses"), nullptr);
}

}  // namespace
}  // namespace tessarin::mcp
