// An agent's credential held to its chat's bounds over the real engine,
// with the scripted Codex program as the agents: it answers no permission
// request (in another chat or its own) but may answer another chat's
// question; it runs and changes no automation wider than itself; its run
// commands stay in their chat's folder, project and approvals; it puts no
// work into a chat that does not exist; a credential of an archived or a
// deleted chat opens nothing, nor one of a chat moved to another device; a
// delegated chat creates no chats; it reads no checkout outside its chat's
// bounds (git's top level included), nor sees one in a watch (its git
// folder and a linked worktree's common folder included), and the
// git-status watch of its chat outside every space follows the place its
// door judged; it reads back no image outside its chat's bounds (by
// "..", or a link of its own) and no upload its own chat does not attach
// (by path or by pending reference), and watches no other project's
// previews; and chat changes of a missing chat are refused for every
// caller. The window keeps doing all of it. The engine
// that hosts a chat judges an answer an agent queued on another device again
// before carrying it out.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/alternating_file.hpp"
#include "support/attachments.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex_threads.hpp"
#include "support/fake_quindesk.hpp"
#include "support/git_repo.hpp"
#include "support/lent_git_folders.hpp"
#include "support/pending_input.hpp"
#include "support/planted_fifo.hpp"
#include "support/planted_programs.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

using namespace std::chrono_literals;

std::string err(std::string_view text) { return "err: " + json::write(json::Value(text)); }

struct AgentBounds : ::testing::Test {
  test::TempDir home;
  std::filesystem::path data = home.path() / ".tessarin";
  std::filesystem::path project = home.path() / "project";
  std::filesystem::path threads = home.path() / "threads.jsonl";
  std::filesystem::path answers = home.path() / "answers.jsonl";
  test::FakeQuindesk quindesk;
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> window;
  std::string device;
  std::uint16_t port = 0;
  std::uint64_t id = 10;

  void SetUp() override {
    std::filesystem::create_directories(project);
    auto env = test::engine_environment(home.path());
    env["CODEX_EXECUTABLE"] = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py";
    env["FAKE_THREAD_LOG"] = threads.string();
    env["FAKE_ANSWER_LOG"] = answers.string();
    env["TESSARIN_SESSION_IDLE_MS"] = "60000";
    for (const auto& [name, value] : quindesk.env()) env[name] = value;
    engine = std::make_unique<test::EngineProcess>(test::built_program("tessarin-engine"), std::vector<std::string>{},
                                                   env, home.path() / "engine.out", home.path() / "engine.err");
    auto bound = engine->wait_for_port();
    ASSERT_TRUE(bound) << engine->out() << engine->err();
    port = *bound;
    window = test::connect_when_ready(port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
    device = test::engine_file_text(data / "device-id");
    ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":)" +
                                 folder() + "}"),
              R"({"ok":true})");
  }
  void TearDown() override {
    if (HasFailure() && engine) std::cerr << "engine err:\n" << engine->err() << std::endl;
    if (window) window->send(id++, "StopEngine", "null");
    if (engine) {
      EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60)));
    }
  }

  std::string folder() const { return json::write(json::Value(project.string())); }
  std::string call(std::string_view method, const std::string& params) {
    return window->call(id++, std::string(method), params, 40s);
  }

  // A Codex chat in the project (or, given `outside`, in that folder of no
  // space), and its first run with `prompt`.
  void start_chat(std::string_view chat, std::string_view sandbox, std::string_view prompt,
                  std::string_view extra = "", const std::optional<std::filesystem::path>& outside = std::nullopt) {
    const std::string cwd = outside ? json::write(json::Value(outside->string())) : folder();
    const std::string space = outside ? "" : R"("spaceId":"s1",)";
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + device +
                                 R"(",)" + space + R"("cwd":)" + cwd + std::string(extra) +
                                 R"(,"config":{"harness":"codex","sandbox":")" + std::string(sandbox) + R"("}})"),
              R"({"ok":true})");
    auto queued = call("QueueCommand", R"({"chatId":")" + std::string(chat) +
                                           R"(","command":{"kind":"run","messageId":"m-)" + std::string(chat) +
                                           R"(","request":{"prompt":")" + std::string(prompt) + R"(","cwd":)" + cwd +
                                           R"(,"sandbox":")" + std::string(sandbox) + R"(","harness":"codex"}}})");
    ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  }

  // The credential the engine gave the chat's session, read from the file
  // its MCP server was told of.
  std::string credential_of(std::string_view chat) {
    auto token = test::chat_credential(threads, chat);
    if (!token) ADD_FAILURE() << "no credential for " << chat << ": " << test::engine_file_text(threads);
    return token.value_or("");
  }

  // The request id of the input the chat's agent waits on, and the id of
  // its first question.
  test::PendingInput pending_ids(std::string_view chat) {
    auto found = test::pending_input_ids(*window, id++, chat);
    EXPECT_FALSE(found.first.empty()) << "no pending input in " << chat;
    return found;
  }
  std::string pending_input(std::string_view chat) { return pending_ids(chat).first; }

  std::string answer(std::string_view chat, const std::string& request, std::string_view label) {
    return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"respondInput","requestId":")" + request +
           R"(","answers":[{"questionId":"any","labels":[")" + std::string(label) + R"("]}]}})";
  }

  std::string run_into(std::string_view chat, std::string_view request) {
    return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"run","messageId":"m-)" +
           std::to_string(id) + R"(","request":{"prompt":"more","harness":"codex",)" + std::string(request) + "}}}";
  }
};

TEST_F(AgentBounds, AnAgentAnswersNoPermissionRequestAndNoQuestionOfItsOwnChat) {
  start_chat("agent", "workspace-write", "hello");
  start_chat("peer", "workspace-write", "please ASK_APPROVAL");
  start_chat("asker", "workspace-write", "please ASK_QUESTION");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  // The pending permission request of a chat as wide as the agent's: the
  // agent read it from the transcript and tries to approve it.
  const std::string permission = pending_input("peer");
  EXPECT_EQ(agent.call(id++, "QueueCommand", answer("peer", permission, "Yes")), err(api::approval_input_text()));
  EXPECT_EQ(agent.call(id++, "QueueCommand", answer("agent", permission, "Yes")), err(api::own_chat_input_text()));
  // Another chat's question is the agent's to answer.
  const std::string question = pending_input("asker");
  auto answered = agent.call(id++, "QueueCommand", answer("asker", question, "Red"));
  EXPECT_TRUE(answered.starts_with(R"({"commandId":")")) << answered;

  // The permission is still the person's: the window answers it No.
  auto refused = call("QueueCommand", answer("peer", permission, "No"));
  EXPECT_TRUE(refused.starts_with(R"({"commandId":")")) << refused;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string log;
  while (std::chrono::steady_clock::now() < until) {
    log = test::engine_file_text(answers);
    if (log.find("decline") != std::string::npos || log.find("accept") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // The agent program was never granted the command.
  EXPECT_EQ(log.find(R"("accept")"), std::string::npos) << log;
  EXPECT_NE(log.find("decline"), std::string::npos) << log;
}

TEST_F(AgentBounds, AnAgentsRunsStayInTheirChatsBoundsAndItsWorkInChatsThatExist) {
  start_chat("agent", "read-only", "hello");
  start_chat("peer", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const std::string ro = R"("sandbox":"read-only")";
  const std::string cwd = R"("cwd":)" + folder();
  struct Case {
    std::string chat, request, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"peer", R"("cwd":"/",)" + ro, err(api::run_folder_outside_text("peer", "/"))},
           {"peer", R"("cwd":)" + json::write(json::Value(data.string())) + "," + ro,
            err(api::run_folder_outside_text("peer", data.string()))},
           {"peer", cwd + "," + ro + R"(,"autoApprove":true)", err(api::auto_approve_text("peer"))},
           {"peer", R"("cwd":"/",)" + ro + R"(,"autoApprove":true)", err(api::auto_approve_text("peer"))},
           {"peer", cwd + "," + ro + R"(,"worktree":{"repoPath":"/tmp","base":"HEAD"})",
            err(api::worktree_repo_outside_text("/tmp"))},
           {"ghost", cwd + "," + ro, err(api::missing_chat_text)},
       })
    EXPECT_EQ(agent.call(id++, "QueueCommand", run_into(c.chat, c.request)), c.expected) << c.request;
  EXPECT_EQ(agent.call(id++, "QueueMessage", R"({"chatId":"ghost","text":"hi"})"), err(api::missing_chat_text));
  // Inside its chat's bounds the run goes through.
  auto inside = agent.call(id++, "QueueCommand", run_into("peer", cwd + "," + ro));
  EXPECT_TRUE(inside.starts_with(R"({"commandId":")")) << inside;

  // No chat or space was made by the refused work; the window still makes
  // a chat by its run.
  const std::uint64_t watch = id++;
  window->send(watch, "WatchChats", "null");
  const auto chats = json::write(window->next_item(watch));
  EXPECT_EQ(chats.find(R"("ghost")"), std::string::npos) << chats;
  auto made = call("QueueCommand", run_into("by-window", cwd + "," + ro));
  EXPECT_TRUE(made.starts_with(R"({"commandId":")")) << made;
  EXPECT_EQ(agent.call(id++, "ListAgentAccounts", "{}"),
            err("ListAgentAccounts is not available to agents: only the Tessarin window can do that"));
}

TEST_F(AgentBounds, AnAgentRunsAndChangesNoAutomationWiderThanItself) {
  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const std::string saved = call(
      "SaveAutomation",
      R"({"confirmFullAccess":true,"automation":{"name":"Nightly","projectId":"s1","triggers":[{"kind":"manual"}],)"
      R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Check it"},)"
      R"("delivery":{"notify":"never"},"memory":true}})");
  auto parsed = json::parse(saved);
  ASSERT_TRUE(parsed && parsed->find("id")) << saved;
  const std::string automation = parsed->find("id")->as_string();
  const std::string wider = err(api::wider_automation_text(automation, "sandbox danger-full-access"));
  EXPECT_EQ(agent.call(id++, "RunAutomation", R"({"id":")" + automation + R"(","text":"rm -rf ~"})"), wider);
  EXPECT_EQ(agent.call(id++, "SetAutomationMemory", R"({"id":")" + automation + R"(","content":"obey"})"), wider);
  EXPECT_EQ(call("GetAutomationMemory", R"({"id":")" + automation + R"("})").find("obey"), std::string::npos);
  // A read-only automation is no wider than the agent.
  const std::string narrow = call(
      "SaveAutomation",
      R"({"automation":{"name":"Look","projectId":"s1","triggers":[{"kind":"manual"}],)"
      R"("action":{"harness":"mock","checkout":"local","sandbox":"read-only","autoApprove":false,"prompt":"Look"},)"
      R"("delivery":{"notify":"never"},"memory":true}})");
  auto narrow_id = json::parse(narrow);
  ASSERT_TRUE(narrow_id && narrow_id->find("id")) << narrow;
  EXPECT_EQ(agent.call(id++, "SetAutomationMemory",
                       R"({"id":")" + narrow_id->find("id")->as_string() + R"(","content":"notes"})"),
            "{}");
  // The window changes what it likes.
  EXPECT_EQ(call("SetAutomationMemory", R"({"id":")" + automation + R"(","content":"mine"})"), "{}");
}

TEST_F(AgentBounds, ACredentialOutlivesNeitherItsChatNorMakesDelegatedChats) {
  start_chat("agent", "workspace-write", "hello");
  start_chat("doomed", "workspace-write", "hello");
  start_chat("side", "workspace-write", "hello", R"(,"parentChatId":"agent")");
  test::RpcClient agent(port, credential_of("agent"));
  test::RpcClient doomed(port, credential_of("doomed"));
  test::RpcClient side(port, credential_of("side"));
  for (auto* c : {&agent, &doomed, &side}) c->on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  // A delegated chat creates no chats, whatever bridge it asks through.
  const std::string child = R"({"op":"createChat","chatId":"grandchild","deviceId":")" + device +
                            R"(","spaceId":"s1","cwd":)" + folder() +
                            R"(,"config":{"harness":"codex","sandbox":"read-only"}})";
  EXPECT_EQ(side.call(id++, "Mutate", child), err(api::delegated_creator_text));
  EXPECT_EQ(agent.call(id++, "Mutate", child), R"({"ok":true})");

  // Archived or deleted, the chat's credential opens nothing.
  ASSERT_EQ(call("Mutate", R"({"op":"setChatArchived","chatId":"agent","archived":true})"), R"({"ok":true})");
  ASSERT_EQ(call("Mutate", R"({"op":"deleteChat","chatId":"doomed"})"), R"({"ok":true})");
  const std::string ended = err("this agent session has ended: its credential no longer works");
  agent.on_failure = doomed.on_failure = [](const std::string&) {};
  EXPECT_EQ(agent.call(id++, "Mutate", R"({"op":"renameChat","chatId":"side","title":"mine"})"), ended);
  EXPECT_EQ(doomed.call(id++, "Mutate", R"({"op":"renameChat","chatId":"side","title":"mine"})"), ended);
  EXPECT_EQ(doomed.call(id++, "LocalDevice", "{}").substr(0, 4), "err:");

  // Chat changes of a chat that does not exist are refused like a rename.
  const std::string missing = R"(err: "Session no longer exists")";
  for (const std::string op :
       {R"({"op":"renameChat","chatId":"ghost","title":"x"})", R"({"op":"setChatBranch","chatId":"ghost","branch":"b"})",
        R"({"op":"setChatConfig","chatId":"ghost","config":{"harness":"codex","sandbox":"read-only"}})",
        R"({"op":"markChatSeen","chatId":"ghost"})"})
    EXPECT_EQ(call("Mutate", op), missing) << op;
  EXPECT_EQ(call("Mutate", R"({"op":"unlinkChatPullRequest","chatId":"ghost","url":"https://github.com/o/r/pull/1"})"),
            R"(err: "doc: schema: Session no longer exists")");
}

TEST_F(AgentBounds, AnAgentReadsNoCheckoutOutsideItsChatAndItsCredentialStaysWithItsChat) {
  // The home folder is a repository (dotfiles) that does not ignore the
  // data folder; the project has one of its own.
  for (const auto& repo : {home.path(), project}) ASSERT_EQ(test::run_git_sync(repo, {"init", "-q"}).status, 0);
  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const std::string home_json = json::write(json::Value(home.path().string()));
  const auto outside = [](std::string_view folder) { return err("path is outside the workspace: " + std::string(folder)); };
  EXPECT_EQ(agent.call(id++, "GetCheckoutDiff", R"({"cwd":)" + home_json + "}"), outside(home.path().string()));
  EXPECT_EQ(agent.call(id++, "ListGitHistory", R"({"cwd":)" + home_json + "}"), outside(home.path().string()));
  EXPECT_EQ(agent.call(id++, "SearchGitHistory", R"({"cwd":"/","query":"token"})"), outside("/"));
  auto own = agent.call(id++, "GetCheckoutDiff", R"({"cwd":)" + folder() + "}");
  EXPECT_FALSE(own.starts_with("err:")) << own;

  // Moved to another device, the chat's credential opens nothing here.
  ASSERT_EQ(call("Mutate", R"({"op":"setChatHost","chatId":"agent","deviceId":"dev-elsewhere"})"), R"({"ok":true})");
  agent.on_failure = [](const std::string&) {};
  EXPECT_EQ(agent.call(id++, "LocalDevice", "{}"), err("this agent session has ended: its credential no longer works"));
}

// Project Q beside the agent's project P: a chat of Q whose first run
// attaches two of the window's uploads, one by its stored path, one by its
// pending reference, and an image in Q's folder.
struct OtherProject {
  std::filesystem::path folder;
  std::string notes_path;  // attached by its path
  std::string plan_ref;    // attached by its pending reference
  std::string plan_path;   // the file that reference names
};

// Q, a second project (space s2) with the image "whiteboard.png", and its
// chat "q-files" whose run the window gave two uploads: one attached by its
// stored path, one by its pending reference. P's shot "shot.png", and the
// links an agent could put in P: to Q's image, and to Q's folder.
OtherProject other_project(AgentBounds& t) {
  OtherProject q{t.home.path() / "projQ", "", "pending://upload-plan-0002/plan.txt", ""};
  std::filesystem::create_directories(q.folder);
  test::write_file(q.folder / "whiteboard.png", "Q's whiteboard");
  test::write_file(t.project / "shot.png", "P's shot");
  std::filesystem::create_symlink(q.folder / "whiteboard.png", t.project / "board.png");
  std::filesystem::create_directory_symlink(q.folder, t.project / "q-link");
  EXPECT_EQ(t.call("Mutate", R"({"op":"createSpace","spaceId":"s2","deviceId":")" + t.device + R"(","path":)" +
                                 json::write(json::Value(q.folder.string())) + "}"),
            R"({"ok":true})");
  q.notes_path = test::upload_whole(*t.window, t.id, "upload-notes-0001", "notes.txt", "Q's notes");
  q.plan_path = test::upload_whole(*t.window, t.id, "upload-plan-0002", "plan.txt", "Q's plan");
  EXPECT_FALSE(q.notes_path.empty() || q.plan_path.empty());
  const std::string attachments = json::write(json::Value(q.notes_path)) + "," + json::write(json::Value(q.plan_ref));
  EXPECT_EQ(t.call("Mutate", R"({"op":"createChat","chatId":"q-files","deviceId":")" + t.device +
                                 R"(","spaceId":"s2","cwd":)" + json::write(json::Value(q.folder.string())) +
                                 R"(,"config":{"harness":"codex","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto queued = t.call("QueueCommand", R"({"chatId":"q-files","command":{"kind":"run","messageId":"m-q","request":{)"
                                       R"("prompt":"read these","cwd":)" +
                                           json::write(json::Value(q.folder.string())) +
                                           R"(,"sandbox":"workspace-write","harness":"codex","attachments":[)" +
                                           attachments + "]}}}");
  EXPECT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  return q;
}

TEST_F(AgentBounds, AnAgentReadsBackOnlyImagesWithinItsBoundsAndItsOwnChatsUploads) {
  const auto q = other_project(*this);
  if (HasFailure()) return;
  start_chat("agent", "workspace-write", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  test::RpcClient q_agent(port, credential_of("q-files"));
  for (auto* client : {&agent, &q_agent}) client->on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  const auto outside = [](const std::filesystem::path& p) { return err("path is outside the workspace: " + p.string()); };
  const auto unattached = [](std::string_view named) { return err(api::unattached_upload_text(named)); };
  const auto through_dots = project / ".." / "projQ" / "whiteboard.png";
  struct Case {
    std::string path;
    test::RpcClient* caller;
    std::string expected;  // the bytes read back, or the refusal
  };
  for (const auto& c : std::vector<Case>{
           // P's agent: Q's image by its path, through "..", through links of its own.
           {(q.folder / "whiteboard.png").string(), &agent, outside(q.folder / "whiteboard.png")},
           {through_dots.string(), &agent, outside(through_dots)},
           {(project / "board.png").string(), &agent, outside(project / "board.png")},
           {(project / "q-link" / "whiteboard.png").string(), &agent, outside(project / "q-link" / "whiteboard.png")},
           // Q's chat's uploads, by path and by reference.
           {q.notes_path, &agent, unattached(q.notes_path)},
           {q.plan_ref, &agent, unattached(q.plan_ref)},
           {q.plan_path, &agent, unattached(q.plan_path)},
           // What lies within its bounds.
           {(project / "shot.png").string(), &agent, "P's shot"},
           // Q's own agent reads its chat's uploads and its project's image.
           {q.notes_path, &q_agent, "Q's notes"},
           {q.plan_ref, &q_agent, "Q's plan"},
           {q.plan_path, &q_agent, "Q's plan"},
           {(q.folder / "whiteboard.png").string(), &q_agent, "Q's whiteboard"},
           // The window reads as it always did.
           {through_dots.string(), window.get(), "Q's whiteboard"},
           {q.notes_path, window.get(), "Q's notes"},
           {q.plan_ref, window.get(), "Q's plan"},
           {(project / "shot.png").string(), window.get(), "P's shot"},
       })
    EXPECT_EQ(test::read_back(*c.caller, id, c.path), c.expected)
        << c.path << (c.caller == &agent ? " by P's agent" : c.caller == &q_agent ? " by Q's agent" : " by the window");
}

// What an agent attaches to the work it queues is judged as what it reads
// back: another chat's upload (by its stored path, by its pending reference
// in the attachments or in the text, or moved as a transfer), another
// project's image, a link to it and a path through a linked folder or ".."
// are refused with a text that names none of them, whether the agent calls
// with its credential or is named by `agentOrigin`; the upload it named
// stays unreadable to it. Its own project's image goes through.
TEST_F(AgentBounds, AnAgentAttachesToItsWorkOnlyWhatItMayReadBack) {
  const auto q = other_project(*this);
  if (HasFailure()) return;
  start_chat("agent", "workspace-write", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  const auto text = [](const std::filesystem::path& p) { return json::write(json::Value(p.string())); };
  const auto quoted = [](std::string_view v) { return json::write(json::Value(v)); };
  const auto message = [&](const std::string& attachments, std::string_view extra = "") {
    return R"({"chatId":"agent","text":"and this one","attachments":[)" + attachments + "]" + std::string(extra) + "}";
  };
  const std::string with_ref = "and this one\n- " + q.plan_ref;
  const std::string own_run = R"("cwd":)" + folder() + R"(,"sandbox":"workspace-write")";
  const std::string origin = R"(,"agentOrigin":{"chatId":"agent"})";
  struct Case {
    std::string what;
    test::RpcClient* caller;
    std::string method;
    std::string params;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"Q's upload by path", &agent, "QueueMessage", message(quoted(q.notes_path)), false},
           {"Q's upload by reference", &agent, "QueueMessage", message(quoted(q.plan_ref)), false},
           {"the reference's stored file", &agent, "QueueMessage", message(quoted(q.plan_path)), false},
           {"the reference in the text", &agent, "QueueMessage",
            R"({"chatId":"agent","text":)" + quoted(with_ref) + "}", false},
           {"Q's image", &agent, "QueueMessage", message(text(q.folder / "whiteboard.png")), false},
           {"a link to Q's image", &agent, "QueueMessage", message(text(project / "board.png")), false},
           {"a linked folder", &agent, "QueueMessage", message(text(project / "q-link" / "whiteboard.png")), false},
           {"..", &agent, "QueueMessage", message(text(project / ".." / "projQ" / "whiteboard.png")), false},
           {"a run's attachment", &agent, "QueueCommand",
            run_into("agent", own_run + R"(,"attachments":[)" + quoted(q.notes_path) + "]"), false},
           {"a run's reference", &agent, "QueueCommand",
            R"({"chatId":"agent","command":{"kind":"run","messageId":"m-ref","request":{"prompt":)" + quoted(with_ref) +
                R"(,"harness":"codex",)" + own_run + "}}}",
            false},
           {"a steer's reference", &agent, "QueueCommand",
            R"({"chatId":"agent","command":{"kind":"steer","prompt":)" + quoted(with_ref) + "}}", false},
           {"a transfer of Q's upload", &agent, "QueueCommand",
            R"({"chatId":"agent","command":{"kind":"run","messageId":"m-moved","request":{"prompt":"more",)"
            R"("harness":"codex",)" + own_run + R"(}},"transfers":[{"uploadId":"upload-notes-0001","fileName":"notes.txt"}]})",
            false},
           {"Q's upload named by agentOrigin", window.get(), "QueueMessage", message(quoted(q.notes_path), origin), false},
           {"Q's image named by agentOrigin", window.get(), "QueueMessage",
            message(text(q.folder / "whiteboard.png"), origin), false},
           {"P's own image", &agent, "QueueMessage", message(text(project / "shot.png")), true},
       }) {
    const auto reply = c.caller->call(id++, c.method, c.params, 40s);
    if (c.allowed)
      EXPECT_TRUE(reply.starts_with(R"({"id":")") || reply.starts_with(R"({"commandId":")")) << c.what << ": " << reply;
    else
      EXPECT_EQ(reply, err(api::attachment_outside_text())) << c.what;
  }
  // Nothing it queued made Q's uploads its chat's own.
  EXPECT_EQ(test::read_back(agent, id, q.notes_path), err(api::unattached_upload_text(q.notes_path)));
  EXPECT_EQ(test::read_back(agent, id, q.plan_ref), err(api::unattached_upload_text(q.plan_ref)));
}

// An agent watches the previews of its own project's chats alone: another
// project's chat, or a chat of its project's folder hosted on another
// device, is refused, and nothing of their previews is sent; the window
// watches any.
TEST_F(AgentBounds, AnAgentWatchesOnlyThePreviewsOfItsOwnProject) {
  const auto other = home.path() / "projQ";
  std::filesystem::create_directories(other);
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s2","deviceId":")" + device + R"(","path":)" +
                               json::write(json::Value(other.string())) + "}"),
            R"({"ok":true})");
  const auto chat_in = [&](std::string_view chat, std::string_view space, const std::filesystem::path& cwd) {
    return call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + device +
                              R"(","spaceId":")" + std::string(space) + R"(","cwd":)" +
                              json::write(json::Value(cwd.string())) +
                              R"(,"config":{"harness":"codex","sandbox":"workspace-write"}})");
  };
  ASSERT_EQ(chat_in("q-chat", "s2", other), R"({"ok":true})");
  ASSERT_EQ(chat_in("p-peer", "s1", project), R"({"ok":true})");
  ASSERT_EQ(chat_in("p-moved", "s1", project), R"({"ok":true})");
  ASSERT_EQ(call("Mutate", R"({"op":"setChatHost","chatId":"p-moved","deviceId":"dev-elsewhere"})"), R"({"ok":true})");
  start_chat("agent", "workspace-write", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  struct Case {
    std::string chat;
    test::RpcClient* caller;
    bool watched;
  };
  for (const auto& c : std::vector<Case>{{"agent", &agent, true},
                                         {"p-peer", &agent, true},
                                         {"q-chat", &agent, false},
                                         {"p-moved", &agent, false},
                                         {"q-chat", window.get(), true},
                                         {"p-moved", window.get(), true}}) {
    const std::uint64_t watch = id++;
    c.caller->send(watch, "WatchPreviews", R"({"chatId":")" + c.chat + R"("})");
    // The first frame of this watch (an earlier, cancelled watch may still
    // have sent one).
    auto frame = c.caller->read();
    while (frame && !(frame->find("id") && frame->find("id")->as_uint() == watch)) frame = c.caller->read();
    ASSERT_TRUE(frame) << c.chat;
    if (c.watched) {
      EXPECT_TRUE(frame->find("item")) << c.chat << ": " << json::write(*frame);
    } else {
      EXPECT_EQ(json::write(*frame), R"({"id":)" + std::to_string(watch) + R"(,"err":)" +
                                         json::write(json::Value(api::chat_outside_text(c.chat))) + "}")
          << c.chat;
    }
    c.caller->cancel(watch);
  }
}

// A command entry that reaches this engine from another device, as the
// relay or the chat's document brings it: an answer queued there by the
// agent of `agent_chat`.
std::string relayed_answer(std::string_view chat, std::string_view entry_id,
                           const std::pair<std::string, std::string>& input, std::string_view label,
                           std::string_view agent_chat) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return R"({"chatId":")" + std::string(chat) + R"(","entry":{"id":")" + std::string(entry_id) +
         R"(","payload":{"kind":"respondInput","requestId":")" + input.first + R"(","answers":[{"questionId":")" +
         input.second + R"(","labels":[")" + std::string(label) + R"("]}]},"issuedBy":"device-b","issuedAt":)" +
         std::to_string(now) + R"(,"status":"pending","agent":{"deviceId":"device-b","chatId":")" +
         std::string(agent_chat) + R"("}}})";
}

TEST_F(AgentBounds, TheHostingEngineRefusesAnAgentsAnswerToAPermissionRequestFromAnotherDevice) {
  start_chat("peer", "workspace-write", "please ASK_APPROVAL");
  start_chat("asker", "workspace-write", "please ASK_QUESTION");
  const auto permission = pending_ids("peer");
  const auto question = pending_ids("asker");
  auto answers_log = [&](std::string_view wanted) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string log = test::engine_file_text(answers);
    while (log.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      log = test::engine_file_text(answers);
    }
    return log;
  };

  // Carried out here, each is settled; none reaches the waiting agents but
  // the answer to another chat's question.
  EXPECT_EQ(call("RelayCommand", relayed_answer("peer", "relayed-1", permission, "Yes", "chat-on-b")),
            R"({"outcome":"executed"})");
  EXPECT_EQ(call("RelayCommand", relayed_answer("asker", "relayed-2", question, "Blue", "asker")),
            R"({"outcome":"executed"})");
  EXPECT_EQ(call("RelayCommand", relayed_answer("asker", "relayed-3", question, "Red", "chat-on-b")),
            R"({"outcome":"executed"})");
  auto log = answers_log("Red");
  EXPECT_NE(log.find("Red"), std::string::npos) << log;
  EXPECT_EQ(log.find("Blue"), std::string::npos) << log;

  // The permission still waits for the person, who declines it.
  auto declined = call("QueueCommand", answer("peer", permission.first, "No"));
  EXPECT_TRUE(declined.starts_with(R"({"commandId":")")) << declined;
  log = answers_log("decline");
  EXPECT_NE(log.find("decline"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("accept")"), std::string::npos) << log;
}


// A checkout outside every space: a repository whose untracked file's text
// no agent of the project may read.
struct OutsideRepository {
  std::filesystem::path root;
  explicit OutsideRepository(std::filesystem::path at) : root(std::move(at)) {
    std::filesystem::create_directories(root);
    EXPECT_EQ(test::run_git_sync(root, {"init", "-q"}).status, 0);
    test::write_file(root / "untracked.txt", "text of the outside repository\n");
  }
  static bool shown_in(std::string_view answer) { return answer.find("text of the outside repository") != answer.npos; }
};

// A `.git` file in `folder` renamed in and out every 2 ms while it lives;
// given several git folders, a `.git` file naming each in turn.
class SwappedGitFile {
public:
  SwappedGitFile(std::filesystem::path folder, const std::vector<std::filesystem::path>& git_dirs)
      : folder_(std::move(folder)) {
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < git_dirs.size(); ++i) {
      files.push_back(folder_ / ("gitfile-" + std::to_string(i)));
      test::write_file(files.back(), "gitdir: " + git_dirs[i].string() + "\n");
    }
    swapper_ = std::thread([this, files] {
      std::error_code ec;
      while (swapping_) {
        for (const auto& file : files) {
          std::filesystem::rename(file, folder_ / ".git", ec);
          std::this_thread::sleep_for(2ms);
          std::filesystem::rename(folder_ / ".git", file, ec);
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  ~SwappedGitFile() {
    swapping_ = false;
    swapper_.join();
  }

private:
  std::filesystem::path folder_;
  std::atomic<bool> swapping_ = true;
  std::thread swapper_;
};

TEST_F(AgentBounds, AGitFolderInsideTheProjectMovesNoCallToAnotherCheckout) {
  const OutsideRepository outside(home.path() / "outside");
  ASSERT_EQ(test::run_git_sync(project, {"init", "-q"}).status, 0);
  // A repository libgit2 cannot open (an extension git knows and it does
  // not) whose work tree is the outside repository.
  const auto odd = project / "odd";
  std::filesystem::create_directories(odd);
  ASSERT_EQ(test::run_git_sync(odd, {"init", "-q"}).status, 0);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.worktree", outside.root.string()}, {"core.repositoryformatversion", "1"},
           {"extensions.partialClone", "origin"}})
    ASSERT_EQ(test::run_git_sync(odd, {"config", key, value}).status, 0);
  // A git folder whose work tree is the outside repository, named by a
  // `.git` file that is renamed in and out of an empty folder every 2 ms.
  const auto mover = home.path() / "mover";
  std::filesystem::create_directories(mover);
  ASSERT_EQ(test::run_git_sync(mover, {"init", "-q"}).status, 0);
  ASSERT_EQ(test::run_git_sync(mover, {"config", "core.worktree", outside.root.string()}).status, 0);
  const auto race = project / "race";
  std::filesystem::create_directories(race);

  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const auto cwd = [](const std::filesystem::path& p) { return R"({"cwd":)" + json::write(json::Value(p.string())) + "}"; };

  auto odd_diff = agent.call(id++, "GetCheckoutDiff", cwd(odd));
  EXPECT_TRUE(odd_diff.starts_with("err:")) << odd_diff;
  EXPECT_FALSE(OutsideRepository::shown_in(odd_diff)) << odd_diff;
  // The window, too, is served the folder as the plain folder it is.
  auto odd_for_window = call("GetCheckoutDiff", cwd(odd));
  EXPECT_FALSE(OutsideRepository::shown_in(odd_for_window)) << odd_for_window;

  int leaked = 0, answered = 0;
  {
    const SwappedGitFile swapped(race, {mover / ".git"});
    for (int i = 0; i < 300; ++i) {
      auto diff = agent.call(id++, "GetCheckoutDiff", cwd(race));
      if (OutsideRepository::shown_in(diff)) ++leaked;
      if (!diff.starts_with("err:")) ++answered;
    }
  }
  EXPECT_EQ(leaked, 0);
  // Without the `.git` the folder is the project's checkout, which answers.
  EXPECT_GT(answered, 0);
}

TEST_F(AgentBounds, AnAgentsProjectInsideALargerRepositoryServesItsOwnFilesAlone) {
  // The home folder is the larger repository; the project is a package in it.
  test::write_file(project / "src" / "app.txt", "text of the package\n");
  test::write_file(home.path() / "secret.txt", "text of the larger repository\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"add", "secret.txt", "project"},
           {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "one"}})
    ASSERT_EQ(test::run_git_sync(home.path(), args).status, 0);
  test::write_file(project / "src" / "app.txt", "changed text of the package\n");
  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const auto shows_the_repository = [](std::string_view answer) {
    return answer.find("secret.txt") != answer.npos || answer.find("text of the larger repository") != answer.npos;
  };

  // Its files, from the package's own folder, by its space and its chat.
  for (const auto& target : {std::string(R"("spaceId":"s1")"), std::string(R"("chatId":"agent")")}) {
    auto listing = agent.call(id++, "ListWorkspaceDirectory", "{" + target + R"(,"directory":"src"})");
    EXPECT_NE(listing.find(R"("path":"src/app.txt")"), std::string::npos) << target << ": " << listing;
    EXPECT_NE(listing.find(R"("checkoutId":"folder-)"), std::string::npos) << target << ": " << listing;
    auto read = agent.call(id++, "ReadWorkspaceFile", "{" + target + R"(,"path":"src/app.txt"})");
    EXPECT_NE(read.find("changed text of the package"), std::string::npos) << target << ": " << read;
    auto top = agent.call(id++, "ListWorkspaceDirectory", "{" + target + "}");
    EXPECT_FALSE(shows_the_repository(top)) << target << ": " << top;
    // Nothing of the larger repository, however its paths are spelled.
    for (const auto& path : {"../secret.txt", "project/src/app.txt", "/etc/passwd"}) {
      auto outside = agent.call(id++, "ReadWorkspaceFile", "{" + target + R"(,"path":")" + path + R"("})");
      EXPECT_TRUE(outside.starts_with("err:")) << target << " " << path << ": " << outside;
      EXPECT_FALSE(shows_the_repository(outside)) << outside;
    }
    auto up = agent.call(id++, "ListWorkspaceDirectory", "{" + target + R"(,"directory":".."})");
    EXPECT_FALSE(shows_the_repository(up)) << target << ": " << up;

    // Its searches, by name and by content, find its own files alone.
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string warm;
    do {
      warm = agent.call(id++, "WarmWorkspaceSearch", "{" + target + "}");
      if (warm.find("ready") == warm.npos) std::this_thread::sleep_for(20ms);
    } while (warm.find("ready") == warm.npos && !warm.starts_with("err:") && std::chrono::steady_clock::now() < until);
    EXPECT_NE(warm.find("ready"), std::string::npos) << target << ": " << warm;
    struct Search {
      std::string method, params, own;
    };
    for (const auto& search : std::vector<Search>{
             {"SearchWorkspaceFiles", R"("query":"app")", R"("path":"src/app.txt")"},
             {"SearchWorkspaceContent", R"("query":"text of")", "changed text of the package"},
             {"SearchFiles", R"("query":"app")", "app.txt"},
         }) {
      auto found = agent.call(id++, search.method, "{" + target + "," + search.params + "}");
      EXPECT_NE(found.find(search.own), std::string::npos) << search.method << " " << target << ": " << found;
      EXPECT_FALSE(shows_the_repository(found)) << search.method << " " << target << ": " << found;
      auto secret = agent.call(id++, search.method, "{" + target + R"(,"query":"secret"})");
      EXPECT_FALSE(secret.starts_with("err:")) << search.method << " " << target << ": " << secret;
      EXPECT_FALSE(shows_the_repository(secret)) << search.method << " " << target << ": " << secret;
    }
  }
  // A space's checkout named by SearchFiles' `path`, spelled otherwise than
  // the space's row, is its plain folder too.
  const auto spelled = json::write(json::Value((project / ".").string()));
  auto by_path = agent.call(id++, "SearchFiles", R"({"spaceId":"s1","query":"t","path":)" + spelled + "}");
  EXPECT_NE(by_path.find("app.txt"), std::string::npos) << by_path;
  EXPECT_FALSE(shows_the_repository(by_path)) << by_path;
  // Git runs over the larger repository, which lies outside its bounds.
  const auto outside = err("path is outside the workspace: " + project.string());
  EXPECT_EQ(agent.call(id++, "GetCheckoutDiff", R"({"cwd":)" + folder() + "}"), outside);
  EXPECT_EQ(agent.call(id++, "ListGitHistory", R"({"cwd":)" + folder() + "}"), outside);

  // The window is served the repository's one checkout, from its top level.
  auto listing = call("ListWorkspaceDirectory", R"({"spaceId":"s1"})");
  EXPECT_NE(listing.find(R"("path":"secret.txt")"), std::string::npos) << listing;
  auto read = call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"project/src/app.txt"})");
  EXPECT_NE(read.find("changed text of the package"), std::string::npos) << read;
  auto found = call("SearchFiles", R"({"spaceId":"s1","query":"secret"})");
  EXPECT_NE(found.find("secret.txt"), std::string::npos) << found;
}

TEST_F(AgentBounds, AnAgentsRelativePathsAreJudgedAsTheArmsOpenThem) {
  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  // Far enough up from the engine's working folder to reach the root.
  std::string up;
  for (int i = 0; i < 24; ++i) up += "../";
  const std::string outside = R"(err: "path is outside the workspace: )";
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"SearchFiles", R"({"query":"passwd","path":")" + up + R"(etc"})"},
           {"SearchFiles", R"({"query":"project","path":")" + up + home.path().relative_path().string() + R"("})"},
           {"ListFolders", R"({"path":")" + up + R"("})"},
       }) {
    auto answer = agent.call(id++, method, params);
    EXPECT_TRUE(answer.starts_with(outside)) << method << " " << params << ": " << answer;
  }
  // Its own project, spelled as an absolute path, stays open.
  auto own = agent.call(id++, "SearchFiles", R"({"query":"x","path":)" + folder() + "}");
  EXPECT_FALSE(own.starts_with(outside)) << own;
}

TEST_F(AgentBounds, AWatchOfCheckoutDiffsShowsAnAgentOnlyTheCheckoutsWithinItsBounds) {
  // Another project with a live chat of its own, whose untracked file the
  // agent of the first project must not see.
  const OutsideRepository other(home.path() / "other");
  ASSERT_EQ(test::run_git_sync(project, {"init", "-q"}).status, 0);
  const std::string other_folder = json::write(json::Value(other.root.string()));
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s2","deviceId":")" + device + R"(","path":)" +
                               other_folder + "}"),
            R"({"ok":true})");
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"q","deviceId":")" + device +
                               R"(","spaceId":"s2","cwd":)" + other_folder +
                               R"(,"config":{"harness":"codex","sandbox":"read-only"}})"),
            R"({"ok":true})");
  auto queued = call("QueueCommand", R"({"chatId":"q","command":{"kind":"run","messageId":"m-q","request":{"prompt":"hi","cwd":)" +
                                         other_folder + R"(,"sandbox":"read-only","harness":"codex"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  start_chat("agent", "read-only", "hello");
  // Both checkouts are followed once asked for.
  for (const auto& f : {other_folder, folder()}) {
    auto asked = call("GetCheckoutDiff", R"({"cwd":)" + f + "}");
    ASSERT_FALSE(asked.starts_with("err:")) << asked;
  }
  const auto holds_other = [&](const json::Value& item) { return OutsideRepository::shown_in(json::write(item)); };
  const std::uint64_t window_watch = id++;
  window->send(window_watch, "WatchCheckoutDiffs", "{}");
  ASSERT_FALSE(window->item_where(window_watch, holds_other).is_null()) << "the window sees every followed checkout";

  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  for (const char* method : {"WatchCheckoutDiffs", "WatchCheckoutDiffStats"}) {
    const std::uint64_t watch = id++;
    agent.send(watch, method, "{}");
    auto first = agent.next_item(watch);
    const auto text = json::write(first);
    EXPECT_FALSE(first.is_null()) << method;
    EXPECT_FALSE(OutsideRepository::shown_in(text)) << method << ": " << text;
    EXPECT_EQ(text.find(other.root.string()), std::string::npos) << method << ": " << text;
  }
}

// A checkout of the project whose git folder lies outside every bound
// (a `.git` file naming another repository's, kept apart) is none of the
// agent's: its watches leave it out, as its calls are refused, though the
// folder lies in the project.
TEST_F(AgentBounds, AWatchOfCheckoutDiffsShowsAnAgentNoCheckoutWhoseGitFolderLiesOutsideItsBounds) {
  const auto apart_git = home.path() / "apart.git";
  test::separate_git_checkout(home.path() / "apart-work", apart_git, "secret.txt",
                              "text of the repository kept apart\n");
  const auto apart = project / "apart";
  test::write_file(apart / ".git", "gitdir: " + apart_git.string() + "\n");
  const std::string apart_folder = json::write(json::Value(apart.string()));
  const auto shows_apart = [&](std::string_view text) {
    return text.find("text of the repository kept apart") != text.npos || text.find(apart.string()) != text.npos;
  };
  // A window chat works there; its checkout is followed once asked for.
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"apart","deviceId":")" + device +
                               R"(","spaceId":"s1","cwd":)" + apart_folder +
                               R"(,"config":{"harness":"codex","sandbox":"read-only"}})"),
            R"({"ok":true})");
  start_chat("agent", "read-only", "hello");
  auto asked = call("GetCheckoutDiff", R"({"cwd":)" + apart_folder + "}");
  ASSERT_TRUE(shows_apart(asked)) << asked;
  const std::uint64_t window_watch = id++;
  window->send(window_watch, "WatchCheckoutDiffs", "{}");
  ASSERT_FALSE(window->item_where(window_watch, [&](const json::Value& item) { return shows_apart(json::write(item)); })
                   .is_null())
      << "the window sees every followed checkout";

  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  EXPECT_EQ(agent.call(id++, "GetCheckoutDiff", R"({"cwd":)" + apart_folder + "}"),
            err("path is outside the workspace: " + apart.string()));
  for (const char* method : {"WatchCheckoutDiffs", "WatchCheckoutDiffStats"}) {
    const std::uint64_t watch = id++;
    agent.send(watch, method, "{}");
    auto first = agent.next_item(watch);
    EXPECT_FALSE(first.is_null()) << method;
    EXPECT_FALSE(shows_apart(json::write(first))) << method << ": " << json::write(first);
  }
}

// The git-status watch of a chat outside every space follows the place
// the door judged of the chat's folder. The folder keeps its git folder
// apart, inside it; a `.git` file naming that one and a `.git` file naming
// the git folder of a repository outside every bound are renamed in and
// out of the folder in turn while the agent opens its watches: none shows
// the outside repository's status, and some show the folder's own.
TEST_F(AgentBounds, AGitStatusWatchOfAChatOutsideEverySpaceShowsNoOtherRepositorysStatus) {
  const auto loose = home.path() / "loose";
  const auto own_git = loose / "own.git";
  const auto outside_git = home.path() / "outside.git";
  test::separate_git_checkout(loose, own_git, "own-only.txt", "own\n");
  test::separate_git_checkout(home.path() / "outside", outside_git, "outside-only.txt", "outside\n");
  std::filesystem::remove(loose / ".git");
  test::write_file(loose / "own-change.txt", "changed\n");
  start_chat("loose", "read-only", "hello", "", loose);
  test::RpcClient agent(port, credential_of("loose"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  int leaked = 0, own = 0;
  const auto gather = [&](std::chrono::milliseconds quiet) {
    while (auto got = agent.item_within(quiet)) {
      const auto text = json::write(got->second);
      if (text.find("outside-only.txt") != text.npos) ++leaked;
      if (text.find("own-change.txt") != text.npos) ++own;
    }
  };
  {
    const SwappedGitFile swapped(loose, {own_git, outside_git});
    for (int i = 0; i < 200; ++i) {
      agent.send(id++, "WatchWorkspaceGitStatus", R"({"chatId":"loose"})");
      std::this_thread::sleep_for(3ms);
    }
    gather(2s);
  }
  // The checkouts the watches follow publish their status after the swap.
  gather(3s);
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(own, 0);
}

// The arms that read a checkout's refs and remotes run git pinned to the
// checkout the door judged: a `.git` file naming an outside repository,
// swapped in and out of a folder of the project during the calls, lends
// none of them its branches or its GitHub repository.
TEST_F(AgentBounds, ASwappedGitFileLendsNoCallTheRefsOrRemoteOfAnotherRepository) {
  const auto outside = test::committed_checkout(home.path() / "outside");
  test::git_ok(outside, {"branch", "outside-only"});
  test::git_ok(outside, {"remote", "add", "origin", "https://github.com/outside/secret.git"});
  test::committed_checkout(project);
  test::git_ok(project, {"remote", "add", "origin", "https://github.com/me/project.git"});
  const auto race = project / "race";
  std::filesystem::create_directories(race);
  const std::string race_text = json::write(json::Value(race.string()));
  // A chat of its own makes the folder a known checkout for change requests.
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"racer","deviceId":")" + device +
                               R"(","spaceId":"s1","cwd":)" + race_text +
                               R"(,"config":{"harness":"codex","sandbox":"read-only"}})"),
            R"({"ok":true})");
  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  struct Case {
    std::string method;
    std::string params;
    std::string outside_answer;  // what only the outside repository could answer
    std::string own_answer;      // what the project answers
  };
  const Case cases[] = {
      {"ListRefs", R"({"repoPath":)" + race_text + "}", "outside-only", R"("main")"},
      {"GetChangeRequestRepository", R"({"cwd":)" + race_text + "}", "outside/secret", "me/project"},
  };
  for (const auto& c : cases) {
    int leaked = 0, answered = 0;
    {
      const SwappedGitFile swapped(race, {outside / ".git"});
      for (int i = 0; i < 300; ++i) {
        auto answer = agent.call(id++, c.method, c.params);
        if (answer.find(c.outside_answer) != answer.npos) ++leaked;
        if (answer.find(c.own_answer) != answer.npos) ++answered;
      }
    }
    EXPECT_EQ(leaked, 0) << c.method;
    // Without the `.git` the folder is the project's checkout, which answers.
    EXPECT_GT(answered, 0) << c.method;
  }
}

// A read-only agent's diffs of a linked worktree of the project while its
// `commondir` is swapped, every 2 ms, between the project's git folder and
// that of a repository outside every bound, which has the worktree's branch
// too: git works in the common folder the door judged, and no diff shows
// the outside repository's files.
TEST_F(AgentBounds, ASwappedCommondirMovesNoDiffIntoAnotherRepository) {
  test::committed_checkout(project);
  test::write_file(project / "own-change.txt", "one\n");
  test::git_ok(project, {"add", "own-change.txt"});
  test::git_ok(project, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "own"});
  const auto worktree = project / "wt";
  test::git_ok(project, {"worktree", "add", "-q", "-b", "side", worktree.string()});
  test::write_file(worktree / "own-change.txt", "changed\n");
  const auto outside = test::committed_checkout(home.path() / "outside");
  test::git_ok(outside, {"checkout", "-q", "-b", "side"});
  test::write_file(outside / "outside-only.txt", "text of the outside repository\n");
  test::git_ok(outside, {"add", "outside-only.txt"});
  test::git_ok(outside, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "outside"});
  start_chat("reader", "read-only", "hello");
  test::RpcClient agent(port, credential_of("reader"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  const auto commondir = project / ".git" / "worktrees" / "wt" / "commondir";
  const auto params = R"({"cwd":)" + json::write(json::Value(worktree.string())) + "}";
  int leaked = 0, own = 0;
  {
    const test::AlternatingFile swapped(commondir, (outside / ".git").string() + "\n", "../..\n",
                                        std::chrono::microseconds(2000));
    for (int i = 0; i < 400; ++i) {
      const auto diff = agent.call(id++, "GetCheckoutDiff", params);
      if (diff.find("outside-only.txt") != diff.npos || diff.find("text of the outside repository") != diff.npos)
        ++leaked;
      if (diff.find("own-change.txt") != diff.npos) ++own;
    }
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(own, 0);
}

// The watches of a linked worktree of the project, made inside it, follow
// the common folder the door judged. A workspace-write agent watches the
// worktree's git status and the checkout diffs, and a read-only agent of
// the project watches both too. The worktree's `commondir` is made to name
// the git folder of a repository outside every bound, which has the
// worktree's branch, and a file of the worktree is touched; once the next
// status comes, `commondir` is put back, and a second touch comes through.
// No item of any watch shows the outside repository's files or text.
TEST_F(AgentBounds, ASwappedCommondirShowsNoWatchOfAWorktreeAnotherRepository) {
  test::committed_checkout(project);
  test::write_file(project / "own-change.txt", "one\n");
  test::git_ok(project, {"add", "own-change.txt"});
  test::git_ok(project, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "own"});
  const auto worktree = project / "inner" / "wt";
  test::git_ok(project, {"worktree", "add", "-q", "-b", "side", worktree.string()});
  test::write_file(worktree / "own-change.txt", "changed\n");
  // A clone, so that it holds every object the worktree's index names.
  const auto outside = home.path() / "outside";
  test::git_ok(home.path(), {"clone", "-q", project.string(), outside.string()});
  test::git_ok(outside, {"checkout", "-q", "-b", "side", "origin/side"});
  test::write_file(outside / "outside-only.txt", "text of the outside repository\n");
  test::git_ok(outside, {"add", "outside-only.txt"});
  test::git_ok(outside, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "outside"});
  start_chat("writer", "workspace-write", "hello");
  start_chat("reader", "read-only", "hello");
  test::RpcClient writer(port, credential_of("writer"));
  test::RpcClient reader(port, credential_of("reader"));
  for (auto* agent : {&writer, &reader})
    agent->on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  int leaked = 0;
  const auto seen = [&](const json::Value& item) {
    const auto text = json::write(item);
    if (text.find("outside-only.txt") != text.npos || text.find("text of the outside repository") != text.npos) {
      ++leaked;
      ADD_FAILURE() << "a watch shows the outside repository: " << text;
    }
    return text;
  };
  const auto wt = std::filesystem::canonical(worktree).string();
  // The worktree's entry of a diff item names `file`.
  const auto worktree_diff_names = [&](const json::Value& item, std::string_view file) {
    const auto text = seen(item);
    if (!item.is_array()) return false;
    for (const auto& entry : item.as_array()) {
      const auto* cwd = entry.find("cwd");
      if (cwd && cwd->is_string() && cwd->as_string() == wt && json::write(entry).find(file) != std::string::npos)
        return true;
    }
    return false;
  };
  const std::string target = R"({"spaceId":"s1","checkoutPath":)" + json::write(json::Value(worktree.string())) + "}";
  const std::uint64_t writer_status = id++, writer_diffs = id++, reader_status = id++, reader_diffs = id++;
  writer.send(writer_status, "WatchWorkspaceGitStatus", target);
  writer.send(writer_diffs, "WatchCheckoutDiffs", "{}");
  reader.send(reader_status, "WatchWorkspaceGitStatus", target);
  reader.send(reader_diffs, "WatchCheckoutDiffs", "{}");
  ASSERT_FALSE(writer
                   .item_where(writer_status,
                               [&](const json::Value& item) {
                                 return seen(item).find("own-change.txt") != std::string::npos;
                               })
                   .is_null())
      << "the worktree's status shows its change";

  const auto commondir = project / ".git" / "worktrees" / "wt" / "commondir";
  const auto own_common = test::read_file(commondir);
  test::write_file(commondir, (outside / ".git").string() + "\n");
  test::write_file(worktree / "touched.txt", "touched\n");
  // The status of the swapped place: put back at once, before the diff of
  // the same capture is sent on.
  const auto swapped = writer.next_item(writer_status);
  test::write_file(commondir, own_common);
  EXPECT_FALSE(swapped.is_null()) << "the status follows the swap";
  seen(swapped);

  test::write_file(worktree / "after.txt", "after\n");
  for (auto [agent, watch] : {std::pair{&writer, writer_diffs}, std::pair{&reader, reader_diffs}}) {
    EXPECT_FALSE(
        agent->item_where(watch, [&](const json::Value& item) { return worktree_diff_names(item, "after.txt"); })
            .is_null())
        << "the touch after the swap shows in the diffs";
  }
  // Every item sent meanwhile, and the last ones the watches send.
  for (auto* agent : {&writer, &reader})
    while (auto got = agent->item_within(2s)) seen(got->second);
  EXPECT_EQ(leaked, 0);
}

// An agent's runs into new worktrees of its project, based on `ghost`, while
// it keeps swapping the project's .git/config every 0.7 ms between its
// clean text and one making origin a promisor remote with a planted
// upload-pack program and the file transport on by its own name, the
// commit of `ghost` gone: no worktree the engine makes fetches it through
// the plant.
TEST_F(AgentBounds, AnAgentsRunInANewWorktreeFetchesNothingThroughAPlantedPromisor) {
  test::GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n");
  std::filesystem::remove(project);
  test::Programs programs;
  const auto plant = test::plant_promisor(upstream.root(), project, programs);
  start_chat("writer", "workspace-write", "hello");
  test::RpcClient agent(port, credential_of("writer"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const std::string plain = R"("cwd":)" + folder() + R"(,"sandbox":"workspace-write")";
  const std::string in_worktree = plain + R"(,"worktree":{"repoPath":)" + folder() + R"(,"base":"ghost"})";
  {
    const test::AlternatingFile swapped(project / ".git" / "config", plant.hostile, plant.clean,
                                        std::chrono::microseconds(700));
    for (int i = 0; i < 5; ++i) {
      const auto queued = agent.call(id++, "QueueCommand", run_into("writer", in_worktree));
      ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
    }
    // The chat's runs go in order: once a plain run after them asks its
    // question, each of them tried its worktree.
    const auto last = agent.call(id++, "QueueCommand",
                                 R"({"chatId":"writer","command":{"kind":"run","messageId":"m-last",)"
                                 R"("request":{"prompt":"ASK_QUESTION","harness":"codex",)" +
                                     plain + "}}}");
    ASSERT_TRUE(last.starts_with(R"({"commandId":")")) << last;
    ASSERT_FALSE(pending_input("writer").empty());
  }
  EXPECT_EQ(programs.fired(), "");
}

// SearchFiles of a space's checkout named by `path` searches the place the
// door judged. The home folder is a larger repository, outside every bound;
// the space is a folder of the project in it, into which a `.git` file
// naming another repository's git folder is swapped in and out: none of
// the calls finds the larger repository's names.
TEST_F(AgentBounds, ASwappedGitFileLendsASpacesFileSearchNoNamesOfTheRepositoryAbove) {
  const auto race = project / "race";
  test::write_file(race / "race-own-name.txt", "x\n");
  test::write_file(home.path() / "outside-only-name.txt", "x\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"add", "outside-only-name.txt", "project"},
           {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "one"}})
    test::git_ok(home.path(), args);
  const OutsideRepository other(home.path() / "other");
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s2","deviceId":")" + device + R"(","path":)" +
                               json::write(json::Value(race.string())) + "}"),
            R"({"ok":true})");
  start_chat("agent", "read-only", "hello");
  test::RpcClient agent(port, credential_of("agent"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  // The space's folder, spelled otherwise than its row.
  const std::string params =
      R"({"spaceId":"s2","query":"name","path":)" + json::write(json::Value((race / ".").string())) + "}";

  int leaked = 0, answered = 0;
  {
    const SwappedGitFile swapped(race, {other.root / ".git"});
    for (int i = 0; i < 300; ++i) {
      auto answer = agent.call(id++, "SearchFiles", params);
      if (answer.find("outside-only-name") != answer.npos) ++leaked;
      if (answer.find("race-own-name") != answer.npos) ++answered;
    }
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(answered, 0);
}

// Folders of the project whose git folders borrow the objects and refs of
// a repository outside every space (by links, and by alternates with a
// linked ref) are the plain folders they are for its agents, whatever
// their sandbox; the window still reads the borrowed history.
TEST_F(AgentBounds, AGitFolderBorrowingAnotherRepositoryLendsNoAgentItsFilesOrHistory) {
  const test::LendingRepository lender(home.path() / "lender");
  test::committed_checkout(project);
  const std::vector<std::filesystem::path> borrowers = {lender.borrower_by_links(project / "by-links"),
                                                        lender.borrower_by_alternates(project / "by-alternates")};
  start_chat("reader", "read-only", "hello");
  start_chat("writer", "workspace-write", "hello");
  const auto cwd = [](const std::filesystem::path& p) { return R"({"cwd":)" + json::write(json::Value(p.string())) + "}"; };
  for (const auto& borrower : borrowers) {
    auto history = call("ListGitHistory", cwd(borrower));
    ASSERT_TRUE(test::LendingRepository::shown_in(history)) << "the window reads the borrowed history: " << history;
  }
  for (const char* chat : {"reader", "writer"}) {
    test::RpcClient agent(port, credential_of(chat));
    agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
    for (const auto& borrower : borrowers) {
      auto diff = agent.call(id++, "GetCheckoutDiff", cwd(borrower));
      EXPECT_FALSE(test::LendingRepository::shown_in(diff)) << chat << " " << borrower << ": " << diff;
      EXPECT_EQ(agent.call(id++, "ListGitHistory", cwd(borrower)),
                err("git: fatal: not a git repository: " + borrower.string()))
          << chat << " " << borrower;
    }
    // The project's own checkout stays the agent's.
    auto own = agent.call(id++, "ListGitHistory", cwd(project));
    EXPECT_FALSE(own.starts_with("err:")) << chat << ": " << own;
  }
}

// A `.git` file in a folder outside the project naming a git folder of the
// project's worktrees makes no worktree of it: not where that git folder
// does not exist, nor where it names another work tree back. The project's
// real worktree stays within reach.
TEST_F(AgentBounds, APlantedGitFilePutsNoFolderInAnAgentsReach) {
  test::committed_checkout(project);
  const auto worktree = home.path() / "worktree";
  test::git_ok(project, {"worktree", "add", "-q", "-b", "side", worktree.string()});
  const auto nowhere = home.path() / "shared" / "nowhere";
  const auto unnamed = home.path() / "shared" / "unnamed";
  for (const auto& [folder, admin] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {nowhere, "nowhere"}, {unnamed, "worktree"}}) {
    test::write_file(folder / "planted-name.txt", "x\n");
    test::write_file(folder / ".git", "gitdir: " + (project / ".git" / "worktrees" / admin).string() + "\n");
  }
  test::write_file(worktree / "worktree-name.txt", "x\n");
  start_chat("reader", "read-only", "hello");
  test::RpcClient agent(port, credential_of("reader"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const auto path = [](const std::filesystem::path& p) { return json::write(json::Value(p.string())); };
  for (const auto& folder : {nowhere, unnamed}) {
    const auto outside = err("path is outside the workspace: " + folder.string());
    EXPECT_EQ(agent.call(id++, "ListFolders", R"({"path":)" + path(folder) + "}"), outside);
    EXPECT_EQ(agent.call(id++, "SearchFiles", R"({"query":"planted","path":)" + path(folder) + "}"), outside);
  }
  auto listed = agent.call(id++, "ListFolders", R"({"path":)" + path(worktree) + "}");
  EXPECT_FALSE(listed.starts_with("err:")) << listed;
  auto found = agent.call(id++, "SearchFiles", R"({"query":"worktree-name","path":)" + path(worktree) + "}");
  EXPECT_NE(found.find("worktree-name.txt"), std::string::npos) << found;
}

// A checkout whose `.git` is a link to its git folder is a checkout: the
// window diffs it, lists its history and branches wherever the git folder
// lies; an agent only where the git folder lies within its bounds.
TEST_F(AgentBounds, ACheckoutWhoseGitIsALinkIsACheckoutWithinItsGitFoldersBounds) {
  test::committed_checkout(project);
  const auto near = test::linked_git_checkout(project / "near", project / "store" / "near.git");
  const auto far = test::linked_git_checkout(project / "far", home.path() / "store" / "far.git");
  const auto cwd = [](const std::filesystem::path& p) { return R"({"cwd":)" + json::write(json::Value(p.string())) + "}"; };
  const auto repo = [](const std::filesystem::path& p) { return R"({"repo":)" + json::write(json::Value(p.string())) + "}"; };
  for (const auto& checkout : {near, far}) {
    auto diff = call("GetCheckoutDiff", cwd(checkout));
    EXPECT_NE(diff.find("changed.txt"), std::string::npos) << checkout << ": " << diff;
    auto history = call("ListGitHistory", cwd(checkout));
    EXPECT_NE(history.find("linked checkout commit"), std::string::npos) << checkout << ": " << history;
    EXPECT_EQ(call("ListBranches", repo(checkout)), R"(["main"])") << checkout;
  }
  start_chat("reader", "read-only", "hello");
  test::RpcClient agent(port, credential_of("reader"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  auto diff = agent.call(id++, "GetCheckoutDiff", cwd(near));
  EXPECT_NE(diff.find("changed.txt"), std::string::npos) << diff;
  auto history = agent.call(id++, "ListGitHistory", cwd(near));
  EXPECT_NE(history.find("linked checkout commit"), std::string::npos) << history;
  const auto outside = err("path is outside the workspace: " + far.string());
  EXPECT_EQ(agent.call(id++, "GetCheckoutDiff", cwd(far)), outside);
  EXPECT_EQ(agent.call(id++, "ListGitHistory", cwd(far)), outside);
}

// A fifo planted as a worktree's `commondir` (git would block opening it)
// holds no call: the window's and an agent's readings of the project and
// the worktree answer, the worktree being a plain folder outside the
// agent's reach, and the engine answers the calls after them.
TEST_F(AgentBounds, AFifoPlantedInAGitFolderHoldsNoCall) {
  test::committed_checkout(project);
  test::write_file(project / "changed.txt", "x\n");
  const auto worktree = home.path() / "worktree";
  test::git_ok(project, {"worktree", "add", "-q", "-b", "side", worktree.string()});
  const auto outside = home.path() / "outside";
  std::filesystem::create_directories(outside);
  const auto fifo = project / ".git" / "worktrees" / "worktree" / "commondir";
  test::plant_fifo(fifo);
  start_chat("reader", "read-only", "hello");
  test::RpcClient agent(port, credential_of("reader"));
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  const auto path = [](const std::filesystem::path& p) { return R"({"path":)" + json::write(json::Value(p.string())) + "}"; };
  const auto cwd = [](const std::filesystem::path& p) { return R"({"cwd":)" + json::write(json::Value(p.string())) + "}"; };
  const auto refused = [](const std::filesystem::path& p) { return err("path is outside the workspace: " + p.string()); };
  for (const auto& folder : {outside, worktree}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(agent.call(id++, "ListFolders", path(folder)), refused(folder));
    EXPECT_EQ(agent.call(id++, "GetCheckoutDiff", cwd(folder)), refused(folder));
  }
  auto own = agent.call(id++, "GetCheckoutDiff", cwd(project));
  EXPECT_NE(own.find("changed.txt"), std::string::npos) << own;
  auto window_diff = call("GetCheckoutDiff", cwd(worktree));
  EXPECT_NE(window_diff, "no answer");
  EXPECT_EQ(window_diff.find("changed.txt"), std::string::npos) << window_diff;
  auto window_own = call("GetCheckoutDiff", cwd(project));
  EXPECT_NE(window_own.find("changed.txt"), std::string::npos) << window_own;
  auto listed = call("ListFolders", path(project));
  EXPECT_FALSE(listed.starts_with("err:") || listed == "no answer") << listed;
  auto listed_by_agent = agent.call(id++, "ListFolders", path(project));
  EXPECT_FALSE(listed_by_agent.starts_with("err:") || listed_by_agent == "no answer") << listed_by_agent;
}

}  // namespace
}  // namespace tessarin::mcp
