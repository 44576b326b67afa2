// The bridge against the real engine: an agent's chat links, lists and
// unlinks its pull requests through `tessarin-engine mcp`, and the window's
// WatchSidebarPreferences shows what the agent did.
#include <algorithm>
#include <initializer_list>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/captured_run.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/mcp_bridge_process.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

// Runs a real engine in a temporary home for each test and reaches it from two sides: a window
// connected over RPC, and bridge processes that speak MCP for one chat or for none. A tool call
// goes through the bridge to the engine, and its result comes back as text to compare. SetUp must
// have learnt the port before a bridge is made, and a derived fixture sets engine_env in its
// constructor, because SetUp reads it. What a change does may show in later reads only after a
// moment, so many checks ask again until it appears.
struct McpWithEngine : ::testing::Test {
  // Declared first: data is initialized from it, and members are destroyed in reverse order, so
  // the folder outlives the engine and the window that use it.
  test::TempDir home;
  std::filesystem::path data = home.path() / ".tessarin";
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> window;
  std::uint16_t port = 0;
  // One counter for the window's requests and every bridge's tools/call, so that an id in an
  // output points to one request.
  std::uint64_t next_id = 10;
  // The engine's own device id, read in SetUp. The Mutate calls and the expected results are built
  // from it.
  std::string device;
  // Added to the engine's environment (the mock agent's script switches).
  std::map<std::string, std::string> engine_env;

  void SetUp() override {
    auto env = test::engine_environment(home.path());
    // insert keeps an entry that is already there, so a switch in engine_env cannot replace a
    // variable that engine_environment has set.
    env.insert(engine_env.begin(), engine_env.end());
    engine = std::make_unique<test::EngineProcess>(test::built_program("tessarin-engine"), std::vector<std::string>{},
                                                   env, home.path() / "engine.out",
                                                   home.path() / "engine.err");
    auto bound = engine->wait_for_port();
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. That is
    // why TearDown checks its pointers.
    ASSERT_TRUE(bound) << engine->out() << engine->err();
    port = *bound;
    window = test::connect_when_ready(port, data, [](const std::string& what) { ADD_FAILURE() << what; }, next_id);
    device = test::engine_file_text(data / "device-id");
  }
  void TearDown() override {
    if (HasFailure() && engine) std::cerr << "engine err:\n" << engine->err() << std::endl;
    // Sent without waiting for a reply: the proof that the request worked is the engine's exit,
    // awaited next.
    if (window) window->send(next_id++, "StopEngine", "null");
    // Ending within the time limit is part of every test on this fixture, so an engine that hangs
    // on shutdown fails it.
    if (engine) EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60)));
  }

  // A bridge speaking for `chat`; for no chat when it is empty.
  std::unique_ptr<test::McpBridgeProcess> bridge(const std::string& chat) {
    // The port in this map leads the bridge to this test's engine, and HOME is the same temporary
    // folder.
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TESSARIN_IPC_PORT", std::to_string(port)}};
    // For no chat the variable is left out altogether, not set to an empty value.
    if (!chat.empty()) env["TESSARIN_CHAT_ID"] = chat;
    // Each chat gets its own error file: chat-a writes bridge-chat-ax.err, and a bridge without a
    // chat writes bridge-x.err.
    auto p = std::make_unique<test::McpBridgeProcess>(test::built_program("tessarin-engine"), env,
                                                      home.path() / ("bridge-" + chat + "x.err"));
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(p->started());
    return p;
  }
  // One tools/call; its result's structured content, or the error text.
  // `limit`: how long the reply may take (a tool that waits needs longer).
  std::string tool(test::McpBridgeProcess& p, std::string_view name, std::string_view arguments,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto id = next_id++;
    // The name and the arguments are pasted in unescaped, so arguments must be a complete JSON
    // value, such as {} or {"chat":"chat-a"}.
    p.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           std::string(name) + R"(","arguments":)" + std::string(arguments) + "}}");
    // The next line is taken as the answer to this call and its id is not compared, so calls on
    // one bridge must be made one after another.
    auto line = p.read_line(limit);
    // Failures come back as text instead of stopping the test, so the caller's own comparison
    // shows them.
    if (!line) return "no reply";
    auto reply = json::parse(*line);
    const json::Value* result = reply->find("result");
    // A reply without a result is a JSON-RPC error. The whole line is returned, so its code and
    // message stay visible.
    if (!result) return *line;
    // A tool's own failure is the text of its first content block behind "error: ", a prefix added
    // here and not by the bridge.
    if (result->find("isError")->as_bool()) return "error: " + result->find("content")->as_array()[0].find("text")->as_string();
    return json::write(*result->find("structuredContent"));
  }
  // list_pull_requests until it gives `expect`: the engine publishes a
  // change to its sidebar preferences after the Mutate that made it returns.
  std::string listed_once(test::McpBridgeProcess& p, const std::string& expect) {
    // Makes up to 100 calls with 20 ms between them, then returns the last answer whether or not
    // it matched. Callers compare it once more, so a mismatch is reported with the actual text.
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = tool(p, "list_pull_requests", "{}");
      if (got == expect) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  // extra is pasted in before the closing brace, so it has to start with a comma, as in
  // ,"spaceId":"space-1".
  void create_chat(const std::string& chat, const std::string& extra = "") {
    // A fatal failure in a helper returns from the helper only; the test that called it carries
    // on.
    ASSERT_EQ(window->call(next_id++, "Mutate",
                           R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                               R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"})" + extra + "}"),
              R"({"ok":true})");
  }
  // For changes whose whole answer is {"ok":true}. A request that returns anything else has to go
  // through window->call.
  void mutate(const std::string& params) { ASSERT_EQ(window->call(next_id++, "Mutate", params), R"({"ok":true})"); }
  // A tool that the engine's state reaches eventually, through the watch
  // streams: asked again until its result holds every one of `needles`,
  // for 30 s at most (a sanitized engine among many tests can be slow to
  // get there; a count of tries would end sooner the slower it is).
  std::string tool_until(test::McpBridgeProcess& p, std::string_view name, std::string_view arguments,
                         std::initializer_list<std::string_view> needles) {
    // Taken from the steady clock, so a change of the system's time neither shortens nor stretches
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    for (;;) {
      // The call comes before the look at the clock, so at least one answer is always fetched.
      got = tool(p, name, arguments);
      // All the needles have to be in the same answer. Finding one now and another in a later
      // answer does not count.
      const bool all = std::all_of(needles.begin(), needles.end(),
                                   [&](std::string_view needle) { return got.find(needle) != std::string::npos; });
      // Both ways out lead to the same return, so a caller cannot tell a match from a timeout and
      // has to check the text itself.
      if (all || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  // Lets a caller pass a single needle without braces; the work is done by the overload above.
  std::string tool_until(test::McpBridgeProcess& p, std::string_view name, std::string_view arguments,
                         std::string_view needle) {
    return tool_until(p, name, arguments, {needle});
  }
};

// Two chats with a bridge each show that links belong to a chat. Changes go in through chat-a, and
// chat-b and the window serve as observers.
TEST_F(McpWithEngine, AnAgentLinksListsAndUnlinksItsPullRequests) {
  create_chat("chat-a");
  create_chat("chat-b");
  auto a = bridge("chat-a");
  auto b = bridge("chat-b");
  const std::string url = "https://github.com/octo/repo/pull/7";

  EXPECT_EQ(tool(*a, "list_pull_requests", "{}"), R"({"pullRequests":[]})");
  // The entry as it stands after linking: its source is the agent, and state and title are null.
  const std::string linked = R"({"pullRequests":[{"url":")" + url + R"(","source":"agent","state":null,"title":null}]})";
  // The tool answers with the URL alone, so the entry has to be read back through the list.
  EXPECT_EQ(tool(*a, "link_pull_request", R"({"url":")" + url + R"("})"), R"({"url":")" + url + R"("})");
  // Polls for the expected text and then compares with it, so a timeout prints the list that did
  // come.
  EXPECT_EQ(listed_once(*a, linked), linked);
  // Another chat's agent does not see it.
  EXPECT_EQ(tool(*b, "list_pull_requests", "{}"), R"({"pullRequests":[]})");

  // The window sees the agent's link.
  auto watch = next_id++;
  window->send(watch, "WatchSidebarPreferences", "{}");
  // Opening the watch delivers the preferences as they stand, so a link made earlier is already in
  // the first item.
  auto item = window->next_item(watch);
  ASSERT_TRUE(item.find("pullRequests")) << json::write(item);
  const auto& links = item.find("pullRequests")->as_array();
  // Fatal, because the next lines index the first element. Exactly one link also shows that
  // nothing was stored twice.
  ASSERT_EQ(links.size(), 1u);
  // The stored link names its chat in a member called sessionId.
  EXPECT_EQ(links[0].find("sessionId")->as_string(), "chat-a");
  EXPECT_EQ(links[0].find("source")->as_string(), "agent");

  EXPECT_EQ(tool(*a, "unlink_pull_request", R"({"url":")" + url + R"("})"), R"({"url":")" + url + R"("})");
  EXPECT_EQ(listed_once(*a, R"({"pullRequests":[]})"), R"({"pullRequests":[]})");
  // Linked a second time to show that unlinking leaves nothing behind that blocks the same URL.
  EXPECT_EQ(tool(*a, "link_pull_request", R"({"url":")" + url + R"("})"), R"({"url":")" + url + R"("})");
  EXPECT_EQ(listed_once(*a, linked), linked);

  // The engine's refusal reaches the agent with the method name in front.
  auto refused = tool(*a, "link_pull_request", R"({"url":"not a url"})");
  // "error: " comes from tool() and "Mutate: " is the method name put before the engine's text.
  // The start and the end are checked separately, so the words between them are free to change.
  EXPECT_TRUE(refused.starts_with("error: Mutate: ")) << refused;
  EXPECT_TRUE(refused.ends_with("Not a GitHub pull request URL")) << refused;
}

// Creates a small world, a space with one chat and a child of that chat, and reads it with each
// tool from inside a chat and from outside.
TEST_F(McpWithEngine, EveryReadToolReadsWhatTheEngineWrites) {
  // The path ends in a slash on purpose: the project must still be named app, and its path must be
  // reported with the slash kept.
  mutate(R"({"op":"createSpace","spaceId":"space-1","deviceId":")" + device + R"(","path":"/srv/app/","gitDetected":true})");
  create_chat("chat-a", R"(,"spaceId":"space-1")");
  create_chat("chat-b", R"(,"parentChatId":"chat-a")");
  // Gives the child a title that the lookups below can find it by.
  mutate(R"({"op":"renameChat","chatId":"chat-b","title":"Helper"})");
  auto inside = bridge("chat-a");
  auto outside = bridge("");

  // Everything in this loop has to hold for both bridges. What differs between them, the chat in
  // whoami, is checked after it.
  for (auto* p : {inside.get(), outside.get()}) {
    SCOPED_TRACE(p == inside.get() ? "in a chat" : "outside a chat");
    // A new bridge may answer before it knows the device, so the call is repeated until the id
    // appears.
    auto whoami = tool_until(*p, "whoami", "{}", device);
    EXPECT_NE(whoami.find(R"("localDeviceId":")" + device + "\""), std::string::npos) << whoami;
    auto devices = tool(*p, "list_devices", "{}");
    EXPECT_NE(devices.find(R"("local":true,"online":true)"), std::string::npos) << devices;
    auto projects = tool_until(*p, "list_projects", R"({"device":""})", "space-1");
    EXPECT_NE(projects.find(R"({"id":"space-1","name":"app","path":"/srv/app/")"), std::string::npos) << projects;
    auto harnesses = tool(*p, "list_harnesses", "{}");
    EXPECT_NE(harnesses.find(R"("id":"mock")"), std::string::npos) << harnesses;
    auto models = tool(*p, "list_models", R"({"harness":"mock"})");
    EXPECT_TRUE(models.starts_with(R"({"harness":"mock","models":[)")) << models;
    // The filter leaves out the trailing slash that the space was created with, and it must match
    // all the same.
    auto chats = tool_until(*p, "list_chats", R"({"project":"/srv/app"})", "chat-a");
    // Only chat-a is counted for the project; the child is found through its parent in the next
    // call.
    EXPECT_NE(chats.find(R"("total":1)"), std::string::npos) << chats;
    auto children = tool_until(*p, "list_chats", R"({"parent":"chat-a"})", "Helper");
    EXPECT_NE(children.find(R"("id":"chat-b","title":"Helper")"), std::string::npos) << children;
    // The chat is named by its title in lower case, so this covers a lookup by title that ignores
    // case.
    auto chat = tool(*p, "get_chat", R"({"chat":"helper"})");
    EXPECT_NE(chat.find(R"("messageCount":0,"pendingInput":null,"lastMessage":null)"), std::string::npos) << chat;
    auto read = tool(*p, "read_chat", R"({"chat":"chat-a"})");
    // Compared whole, so an empty transcript has to give zero counts, a null pendingInput and an
    // empty array instead of leaving members out.
    EXPECT_EQ(read, R"({"chatId":"chat-a","title":null,"total":0,"returned":0,"olderRemaining":0,"newerSkipped":0,)"
                    R"("pendingInput":null,"messages":[]})");
  }
  // In a chat, whoami starts with that chat and its project; outside one, chat is null, not
  // absent.
  auto whoami = tool(*inside, "whoami", "{}");
  EXPECT_TRUE(whoami.starts_with(R"({"chat":{"id":"chat-a","title":null,"project":{"id":"space-1")")) << whoami;
  EXPECT_TRUE(tool(*outside, "whoami", "{}").starts_with(R"({"chat":null,)"));
}

struct McpWithMockTurns : McpWithEngine {
  // Set in the constructor because GoogleTest calls SetUp, which starts the engine, only once the
  // whole fixture is built.
  McpWithMockTurns() {
    engine_env = {{"TESSARIN_MOCK_QUESTION", "1"}, {"TESSARIN_MOCK_THINKING", "1"}, {"TESSARIN_MOCK_CODE", "1"},
                  {"TESSARIN_MOCK_TODO", "1"}};
  }
};

// The window starts a turn in chat-q, and a bridge speaking for chat-r reads it, so the transcript
// is seen from another chat.
TEST_F(McpWithMockTurns, TranscriptsOfRealTurnsReadWhole) {
  create_chat("chat-q");
  create_chat("chat-r");
  // The home path goes through json::write, which adds the quotes and escapes whatever the path
  // contains.
  auto queued = window->call(next_id++, "QueueCommand",
                             R"({"chatId":"chat-q","command":{"kind":"run","messageId":"m-first","request":{"prompt":"plan it","cwd":)" +
                                 json::write(json::Value(home.path().string())) +
                                 R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  auto other = bridge("chat-r");
  // The question script leaves the turn waiting for an answer. The session
  // row says so a moment after the question is written, and the
  // transcript's published view can show it a moment later still, so
  // both are waited for.
  auto chat = tool_until(*other, "get_chat", R"({"chat":"chat-q"})",
                         {R"("status":"awaitingInput")", R"("pendingInput":{"requestId")"});
  // Checked again because tool_until also returns when its time is up.
  EXPECT_NE(chat.find(R"("pendingInput":{"requestId")"), std::string::npos) << chat;
  EXPECT_NE(chat.find("Which sync strategy should the rewrite use?"), std::string::npos) << chat;
  // Reads the transcript while the turn still waits: the user's prompt and the open question must
  // both be there.
  auto read = tool(*other, "read_chat", R"({"chat":"chat-q","include_reasoning":true})");
  EXPECT_TRUE(read.starts_with(R"({"chatId":"chat-q","title":)")) << read;
  EXPECT_NE(read.find(R"("role":"user","createdAt":)"), std::string::npos) << read;
  EXPECT_NE(read.find("plan it"), std::string::npos) << read;
  EXPECT_NE(read.find(R"("pendingInput":{"requestId")"), std::string::npos) << read;
  auto listed = tool(*other, "list_chats", "{}");
  // Without a filter both chats are listed, including the one that asks.
  EXPECT_NE(listed.find(R"("total":2)"), std::string::npos) << listed;
}

// Delegation through the bridge to the real engine and the mock agent.
struct McpDelegation : McpWithEngine {
  // Tests below look for the text of their prompts in the replies, so the mock has to echo.
  McpDelegation() { engine_env = {{"TESSARIN_MOCK_ECHO", "1"}}; }
  // A member of a tool's result, as JSON text.
  static std::string field(const std::string& result, std::string_view key) {
    // The result stays JSON text: a string keeps its quotes, which is why tests compare with
    // R"("side")", and an object can go straight into another call of field(). A lookup in text
    // that is not JSON gives "missing …" with that text in it, so a failure deep in a chain still
    // shows its cause.
    auto value = json::parse(result);
    if (!value || !value->is_object() || !value->find(key)) return "missing " + std::string(key) + " in " + result;
    return json::write(*value->find(key));
  }
};

// Follows one side chat through its life: created with a prompt, listed, sent a message, refused a
// child of its own, and archived.
TEST_F(McpDelegation, ASideChatRunsItsFirstPromptAndAnswersMessages) {
  create_chat("chat-top");
  auto top = bridge("chat-top");
  // With wait set, the result carries the finished turn as well as the new chat, so no later read
  // is needed for the reply.
  auto made = tool(*top, "create_chat", R"({"harness":"mock","title":"Helper","prompt":"count the files","wait":true,"timeout_secs":120})");
  ASSERT_EQ(field(made, "kind"), R"("side")") << made;
  EXPECT_EQ(field(made, "parentChatId"), R"("chat-top")");
  EXPECT_EQ(field(made, "harness"), R"("mock")");
  const std::string turn = field(made, "turn");
  EXPECT_EQ(field(turn, "outcome"), R"("completed")") << made;
  EXPECT_NE(field(turn, "replies").find("count the files"), std::string::npos) << turn;
  // Parsed to get rid of the quotes that field() keeps, since the id is pasted into further JSON
  // below.
  const std::string child = json::parse(field(made, "chatId"))->as_string();

  // The child is listed under its creator, with its title.
  auto children = tool_until(*top, "list_chats", R"({"parent":"chat-top"})", "Helper");
  EXPECT_NE(children.find(child), std::string::npos) << children;

  // A message from the creator's chat, attributed, and its answer.
  auto answered = tool(*top, "send_message", R"({"chat":")" + child + R"(","text":"and the folders","wait":true,"timeout_secs":120})");
  // The child's first turn has ended, so the message starts a turn of its own instead of joining
  // one.
  EXPECT_EQ(field(field(answered, "sent"), "delivery"), R"("run")") << answered;
  const std::string second = field(answered, "turn");
  EXPECT_EQ(field(second, "outcome"), R"("completed")") << answered;
  EXPECT_NE(second.find("and the folders"), std::string::npos) << second;
  // Waiting must return the turn that this message began, not the transcript so far, so the first
  // prompt may not appear.
  EXPECT_EQ(second.find("count the files"), std::string::npos) << "only the new turn's replies: " << second;
  EXPECT_NE(second.find("Message from Tessarin chat"), std::string::npos) << second;

  // A delegated chat creates no chats of its own.
  auto nested = bridge(child);
  EXPECT_TRUE(tool(*nested, "create_chat", R"({"harness":"mock"})").starts_with("error: A delegated chat can't")) ;

  EXPECT_EQ(tool(*top, "archive_chat", R"({"chat":")" + child + R"("})"),
            R"({"chatId":")" + child + R"(","title":"Helper","archived":true})");
  // The tool's answer says archived at once, but the view that get_chat reads may follow later, so
  // it is polled.
  auto archived = tool_until(*top, "get_chat", R"({"chat":")" + child + R"("})", R"("archived":true)");
  EXPECT_NE(archived.find(R"("archived":true)"), std::string::npos) << archived;
}

// One request of the batch names an unknown harness, placed between two valid ones, to show that a
// failure stays in its own slot and does not stop the request after it.
TEST_F(McpDelegation, BatchesAndTheMesh) {
  create_chat("chat-top");
  auto top = bridge("chat-top");
  auto batch = tool(*top, "create_chats",
                    R"({"requests":[{"harness":"mock","kind":"chat"},{"harness":"nope"},{"harness":"mock","prompt":"hello"}]})");
  auto results = json::parse(field(batch, "results"));
  ASSERT_TRUE(results && results->is_array()) << batch;
  // One result for each request, failed or not. Fatal because the checks below index all three.
  ASSERT_EQ(results->as_array().size(), 3u) << batch;
  EXPECT_EQ(json::write(*results->as_array()[0].find("isError")), "false") << batch;
  // The member is compared as JSON text, so the quotes around nope appear escaped.
  EXPECT_EQ(json::write(*results->as_array()[1].find("error")), R"x("unknown harness: \"nope\"")x") << batch;
  // index counts from zero and is the request's place in the batch: the third request has 2.
  EXPECT_EQ(json::write(*results->as_array()[2].find("index")), "2") << batch;
  // Only the third request has a prompt to deliver, and in a new chat it starts a turn.
  EXPECT_NE(json::write(results->as_array()[2]).find(R"("delivery":"run")"), std::string::npos) << batch;

  auto mesh = tool(*top, "mesh", "{}");
  EXPECT_EQ(field(mesh, "localDeviceId"), "\"" + device + "\"") << mesh;
  auto devices = json::parse(field(mesh, "devices"));
  ASSERT_TRUE(devices && devices->is_array() && !devices->as_array().empty()) << mesh;
  // The local device has to come first in the list; the next checks rely on that.
  const auto& local = devices->as_array()[0];
  EXPECT_EQ(json::write(*local.find("local")), "true") << mesh;
  EXPECT_NE(local.find("harnesses"), nullptr) << mesh;
  // Either note is accepted, since both tell the agent that no other device will take its work.
  EXPECT_TRUE(field(mesh, "note").starts_with(R"("No other device can take work)") || field(mesh, "note").starts_with(R"("Mesh is off)")) << mesh;
}

// The engine, not only the bridge, keeps a chat's agent within its reach:
// a chat at "/" is refused with its text and none is made, while one in
// the project is; a read-only chat hands no work to a wider one.
TEST_F(McpDelegation, AnAgentStaysWithinItsProjectAndItsSandbox) {
  const auto project = home.path() / "project";
  // Made on disk, so that a missing folder cannot be why the chat inside the project fails.
  std::filesystem::create_directories(project);
  mutate(R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" + project.string() + R"("})");
  create_chat("chat-top", R"(,"spaceId":"s1")");
  // Written out because create_chat always asks for workspace-write, and this chat has to be
  // read-only.
  ASSERT_EQ(window->call(next_id++, "Mutate",
                         R"({"op":"createChat","chatId":"chat-ro","spaceId":"s1","config":{"harness":"mock","sandbox":"read-only"}})"),
            R"({"ok":true})");
  // The watch is opened before the agent tries anything, so a chat made by mistake would show up
  // in its items.
  const auto watch = next_id++;
  window->send(watch, "WatchChats", "null");
  // Waits for a list of exactly n chats. The callers treat a null value as such a list never
  // having come.
  auto count_is = [&](std::size_t n) {
    return window->item_where(watch, [n](const json::Value& item) { return item.as_array().size() == n; });
  };
  // Starts from a known state: chat-top and chat-ro and nothing else.
  ASSERT_FALSE(count_is(2).is_null());
  auto top = bridge("chat-top");
  const std::string outside = tool(*top, "create_chat", R"({"harness":"mock","cwd":"/"})");
  EXPECT_TRUE(outside.starts_with("error: ")) << outside;
  // The expected words come from the same function the API offers for them, so a new wording needs
  // no change here.
  EXPECT_NE(outside.find(api::folder_outside_text("/")), std::string::npos) << outside;

  const std::string inside = tool(*top, "create_chat", R"({"harness":"mock","cwd":")" + project.string() + R"("})");
  EXPECT_EQ(field(inside, "kind"), R"("side")") << inside;
  // The list that holds the chat made second holds no chat made first.
  const auto listed = count_is(3);
  ASSERT_FALSE(listed.is_null()) << "the chat in the project is listed";
  // A set, because the order of the rows is not what is tested. Had the refused request made a
  // chat, its id would be among these, or the list of three would lack the chat made in the
  // project.
  std::set<std::string> ids;
  for (const auto& row : listed.as_array()) ids.insert(row.find("id")->as_string());
  EXPECT_EQ(ids, (std::set<std::string>{"chat-top", "chat-ro", json::parse(field(inside, "chatId"))->as_string()}));

  auto reader = bridge("chat-ro");
  const std::string sent = tool(*reader, "send_message", R"({"chat":"chat-top","text":"do it for me","mode":"queue"})");
  // Compared whole. The chat that was addressed comes first with its workspace-write mode, then
  // the sender's read-only mode, so swapped arguments would fail.
  EXPECT_EQ(sent, "error: " + api::wider_chat_text("chat-top", doc::SandboxMode::WorkspaceWrite, doc::SandboxMode::ReadOnly));
}

// The same delegation driven by the MCP client SDK (skipped when it is not installed).
TEST_F(McpDelegation, TheClientSdkDelegatesAndReadsTheAnswer) {
  const std::filesystem::path clients = MCP_CLIENTS_DIR;
  // Stands before any chat is made, so a machine without the SDK skips the test early.
  NEED_INSTALLED(
      test::missing_file(clients / "node_modules/@modelcontextprotocol/sdk/package.json", "the MCP client SDK"));
  create_chat("chat-top");
  // The script lies in the same folder as the file that MCP_SDK_CHECK names.
  const std::filesystem::path check = std::filesystem::path(MCP_SDK_CHECK).parent_path() / "delegation_check.mjs";
  // The script is given the engine program and the chat id as arguments, while the port and the
  // home go in its environment. If node is not found, the plain name is tried and a failed run
  // shows in the exit code.
  auto run = test::run_captured({test::find_program("node").value_or("node"), check.string(), clients.string(),
                                 test::built_program("tessarin-engine"), "chat-top"},
                                {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                 {"TESSARIN_IPC_PORT", std::to_string(port)}},
                                std::nullopt, std::chrono::seconds(240));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Exact, so a warning or any other extra line in the output fails the test as well.
  EXPECT_EQ(run.out, "ok\n");
}

// The same refusal over the MCP client SDK (skipped when it is not installed).
TEST_F(McpDelegation, TheClientSdkIsRefusedAChatOutsideTheProject) {
  const std::filesystem::path clients = MCP_CLIENTS_DIR;
  NEED_INSTALLED(
      test::missing_file(clients / "node_modules/@modelcontextprotocol/sdk/package.json", "the MCP client SDK"));
  const auto project = home.path() / "project";
  std::filesystem::create_directories(project);
  // The project is a space around a real folder, and chat-top belongs to it, which gives the
  // refusal a border to refer to.
  mutate(R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" + project.string() + R"("})");
  create_chat("chat-top", R"(,"spaceId":"s1")");
  const std::filesystem::path check = std::filesystem::path(MCP_SDK_CHECK).parent_path() / "reach_check.mjs";
  // The expected refusal is handed to the script as its last argument, so the script needs no copy
  // of the wording.
  auto run = test::run_captured({test::find_program("node").value_or("node"), check.string(), clients.string(),
                                 test::built_program("tessarin-engine"), "chat-top", project.string(),
                                 api::folder_outside_text("/")},
                                {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                 {"TESSARIN_IPC_PORT", std::to_string(port)}},
                                std::nullopt, std::chrono::seconds(240));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

// A slow mock turn: steered, queued behind, interrupted. Slow enough that
// the interrupt lands before the reply ends on a loaded machine too.
struct McpSlowTurns : McpDelegation {
  // Replaces the whole map that McpDelegation's constructor filled, so the echo switch has to be
  // repeated here.
  McpSlowTurns() { engine_env = {{"TESSARIN_MOCK_ECHO", "1"}, {"TESSARIN_MOCK_DELAY_MS", "4000"}}; }
};

// The steps depend on their order: the turn must be running before it can be steered, and it must
// still be running when the interrupt arrives, or it would end as completed.
TEST_F(McpSlowTurns, SteerQueueAndInterrupt) {
  create_chat("chat-top");
  create_chat("chat-slow");
  auto top = bridge("chat-top");
  // Sent without wait, so the call returns while the turn is still going.
  auto started = tool(*top, "send_message", R"({"chat":"chat-slow","text":"take your time"})");
  EXPECT_EQ(field(field(started, "sent"), "delivery"), R"("run")") << started;
  auto working = tool_until(*top, "get_chat", R"({"chat":"chat-slow"})", R"("sessionStatus":"working")");
  // Fatal, because a message to an idle chat would be delivered as run and the steps below would
  // test nothing.
  ASSERT_NE(working.find(R"("sessionStatus":"working")"), std::string::npos) << working;
  auto steered = tool(*top, "send_message", R"({"chat":"chat-slow","text":"also this"})");
  EXPECT_EQ(field(field(steered, "sent"), "delivery"), R"("steer")") << steered;
  // The mode makes the difference: the message before it had none and steered the running turn,
  // while this one waits behind it.
  auto queued = tool(*top, "send_message", R"({"chat":"chat-slow","text":"after that","mode":"queue"})");
  EXPECT_EQ(field(field(queued, "sent"), "delivery"), R"("queue")") << queued;
  EXPECT_NE(field(field(queued, "sent"), "id"), R"("")") << queued;

  auto interrupted = tool(*top, "interrupt_chat", R"({"chat":"chat-slow"})");
  EXPECT_NE(field(interrupted, "commandId"), R"("")") << interrupted;
  // The tool waits up to its own 120 s; the reply is read for longer.
  auto waited = tool(*top, "wait_for_turn", R"({"chat":"chat-slow","timeout_secs":120})", std::chrono::seconds(150));
  // The turn that is reported is the interrupted one, even though a message was queued behind it.
  EXPECT_EQ(field(field(waited, "turn"), "outcome"), R"("interrupted")") << waited;
}

// The mock's question, answered through respond_to_input.
struct McpQuestions : McpDelegation {
  // Leaves the echo switch out: this map replaces the inherited one, and only the question is
  // wanted.
  McpQuestions() { engine_env = {{"TESSARIN_MOCK_QUESTION", "1"}}; }
};

TEST_F(McpQuestions, AQuestionIsAnsweredAndTheTurnEnds) {
  create_chat("chat-top");
  create_chat("chat-asks");
  auto top = bridge("chat-top");
  // The wait ends as soon as the turn needs an answer, with outcome awaitingInput, and does not
  // hold on until the timeout.
  auto asked = tool(*top, "send_message", R"({"chat":"chat-asks","text":"plan it","wait":true,"timeout_secs":120})");
  const std::string turn = field(asked, "turn");
  ASSERT_EQ(field(turn, "outcome"), R"("awaitingInput")") << asked;
  auto question = json::parse(field(turn, "pendingInput"));
  ASSERT_TRUE(question && question->is_object()) << turn;
  // at(0) throws on an empty list, so a request without questions fails the test instead of
  // reading past the end.
  const auto& first = question->find("questions")->as_array().at(0);
  const std::string question_id = first.find("id")->as_string();
  // The question is answered by the id the engine gave it, and the label need not be one picked
  // from the question.
  auto answered = tool(*top, "respond_to_input",
                       R"({"chat":"chat-asks","answers":[{"question_id":")" + question_id + R"(","labels":["anything"]}]})");
  // Both sides are JSON text, quotes included, so the answer is shown to belong to the request
  // that was pending.
  EXPECT_EQ(field(answered, "requestId"), json::write(*question->find("requestId"))) << answered;
  // Until the host applies the answer, the row still shows the question.
  auto ended = tool_until(*top, "wait_for_turn", R"({"chat":"chat-asks","timeout_secs":120})", R"("outcome":"completed")");
  // Reads the outcome from the turn itself, since the search above would accept the same words
  // anywhere in the result.
  EXPECT_EQ(field(field(ended, "turn"), "outcome"), R"("completed")") << ended;
}

}  // namespace
}  // namespace tessarin::mcp
