// An OpenCode chat end to end over the engine's real RPC channel: the real
// OpenCode server (installed into the build folder by scripts/setup) runs
// offline against the fake chat-completions API with shell calls set to
// ask; a QueueMessage's reply arrives in the WatchDocMessages stream, the
// permission is a question whose Allow runs the command and whose Deny
// refuses it, an interrupt ends the reply aborted and leaves the session's
// server for the next message, a message steered into a running turn cuts
// it short, a stop reaches the subagent the turn started, and archiving the
// chat ends its server. Skips when OpenCode is absent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "offline_opencode.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_completions.hpp"
#include "support/proc_table.hpp"
#include "support/required_program.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using test::Transcript;

class OpenCodeChatEndToEnd : public ::testing::Test, protected testing::RunningEngine {
protected:
  void SetUp() override {
    const std::filesystem::path program = OPENCODE_PROGRAM;
    NEED_INSTALLED(test::missing_file(program, "OpenCode"));
    testing::use_offline_opencode(env, home.home, program, api.base_url(), R"(,"permission":{"bash":"ask"})");
  }

  std::uint64_t watch(const std::string& chat) {
    transcript = {};
    return testing::watch_messages(*this, transcript, chat);
  }
  template <class Pred>
  bool until(std::uint64_t watch_id, Pred done) {
    return testing::watch_until(*this, transcript, watch_id, done);
  }
  static auto replies_complete(std::size_t count) { return testing::replies_settled(count); }

  void create_chat(const std::string& chat) {
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":"~","config":{"harness":"opencode","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  const json::Value* open_input() const { return transcript.open_input(); }
  void answer(const std::string& chat, const std::string& label) {
    const auto& input = *open_input();
    const auto& question = input.find("questions")->as_array().at(0);
    EXPECT_EQ(json::write(*question.find("options")), R"(["Allow","Deny"])");
    const std::string command = R"({"chatId":")" + chat + R"(","command":{"kind":"respondInput","requestId":")" +
                                input.find("requestId")->as_string() + R"(","answers":[{"questionId":")" +
                                question.find("id")->as_string() + R"(","labels":[")" + label + R"("]}]}})";
    EXPECT_EQ(call("QueueCommand", command).substr(0, 1), "{");
  }

  // The process ids of the OpenCode servers started for this test's home
  // (their environment names its data folder).
  std::set<std::string> servers_of_this_home() const {
    const std::string needle = "XDG_DATA_HOME=" + home.home.string() + "/.local/share";
    std::set<std::string> pids;
    for (const pid_t pid : test::proc_pids()) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) !=
          std::filesystem::path(OPENCODE_PROGRAM))
        continue;
      const auto vars = test::proc_file(pid, "environ").value_or(std::string());
      for (std::size_t at = 0; at < vars.size();) {
        auto end = vars.find('\0', at);
        if (std::string_view(vars).substr(at, end - at) == needle) pids.insert(std::to_string(pid));
        at = end == std::string::npos ? vars.size() : end + 1;
      }
    }
    return pids;
  }
  // Stops the engine the way the window does; its OpenCode servers go with it.
  void stop_and_check_servers() {
    stop();
    for (int i = 0; i < 100 && !servers_of_this_home().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(servers_of_this_home().empty());
  }

  // After a Stop the queue waits: a message is sent on its own, as the
  // window's "send now" does, which steers it into a running turn.
  void send_now(const std::string& chat, const std::string& text) {
    const auto queued = call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})");
    auto queued_id = json::parse(queued);
    ASSERT_TRUE(queued_id && queued_id->find("id")) << queued;
    const auto sent = call("SteerQueuedMessageNow",
                           R"({"chatId":")" + chat + R"(","id":)" + json::write(*queued_id->find("id")) + "}");
    EXPECT_EQ(sent.substr(0, 1), "{") << sent;
  }
  static auto reply_says(std::string text) {
    return [text = std::move(text)](const Transcript& t) {
      for (const auto* reply : t.with_role("assistant"))
        if (Transcript::text_of(*reply).find(text) != std::string::npos) return true;
      return false;
    };
  }

  test::FakeChatCompletions api;
  Transcript transcript;
};

TEST_F(OpenCodeChatEndToEnd, AReplyStreamsIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-oc");
  auto w = watch("chat-oc");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-oc","text":"hello opencode"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
  auto replies = transcript.with_role("assistant");
  EXPECT_NE(Transcript::text_of(*replies.at(0)).find("echo: hello opencode"), std::string::npos) << transcript.dump();
  stop_and_check_servers();
}

// Another program binds the port before the chat's server can: the port
// the server's command line names, or with none named OpenCode's own first
// choice, 4096. It answers every request as a healthy server would and
// keeps what it is sent. The engine sends it nothing (not the server's
// password, not a prompt) and the chat is answered by the real server.
TEST_F(OpenCodeChatEndToEnd, AListenerThatTookThePortFirstHearsNothing) {
  const auto squatter = home.dir.path() / "squatter.py";
  const auto heard = home.dir.path() / "heard";
  std::ofstream(squatter) << R"(import socket, sys, threading
port, heard, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
listener = socket.socket()
try:
    listener.bind(("127.0.0.1", port))
    listener.listen()
finally:
    open(ready, "w").close()
def answer(client):
    request = client.recv(65536)
    with open(heard, "ab") as out:
        out.write(request + b"\n")
    body = b'{"healthy":true,"version":"1.19.5"}'
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    client.close()
while True:
    client, _ = listener.accept()
    threading.Thread(target=answer, args=(client,), daemon=True).start()
)";
  // In front of the real program: for a server's start, the listener first.
  const auto wrapper = home.dir.path() / "opencode";
  std::ofstream(wrapper) << R"(#!/bin/sh
port=4096
prev=
for a in "$@"; do
  if [ "$prev" = --port ] && [ "$a" != 0 ]; then port=$a; fi
  prev=$a
done
if [ "$1" = serve ]; then
  ready=$(mktemp -u)
  python3 )" << squatter.string() << R"( "$port" )" << heard.string() << R"( "$ready" </dev/null >/dev/null 2>&1 &
  while [ ! -e "$ready" ]; do sleep 0.01; done
  rm -f "$ready"
fi
exec )" << OPENCODE_PROGRAM << R"( "$@"
)";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  env["OPENCODE_EXECUTABLE"] = wrapper.string();
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-q");
  auto w = watch("chat-q");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-q","text":"hello over there"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
  EXPECT_NE(Transcript::text_of(*transcript.with_role("assistant").at(0)).find("echo: hello over there"),
            std::string::npos)
      << transcript.dump();
  EXPECT_FALSE(std::filesystem::exists(heard)) << testing::slurp(heard);
  stop_and_check_servers();
}

TEST_F(OpenCodeChatEndToEnd, AShellCallIsAQuestionAllowRunsItAndDenyRefusesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const std::string label : {"Allow", "Deny"}) {
    const std::string chat = "chat-" + label;
    const auto marker = home.dir.path() / ("ran-" + label);
    create_chat(chat);
    auto w = watch(chat);
    EXPECT_EQ(call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"run touch )" + marker.string() + R"("})")
                  .substr(0, 1),
              "{");
    // OpenCode may first ask to reach outside its project; that is allowed.
    // The shell call's own question gets the label under test.
    bool asked_for_the_shell = false;
    for (int round = 0; round < 3 && !asked_for_the_shell; ++round) {
      ASSERT_TRUE(until(w, [&](const Transcript&) { return open_input() != nullptr; })) << transcript.dump();
      EXPECT_FALSE(std::filesystem::exists(marker)) << "the command waits for the answer";
      const auto text = open_input()->find("questions")->as_array().at(0).find("question")->as_string();
      asked_for_the_shell = text.find("bash: touch") != std::string::npos;
      const std::string answered = open_input()->find("requestId")->as_string();
      answer(chat, asked_for_the_shell ? label : "Allow");
      // The next question may follow at once, in the same watch item.
      if (!asked_for_the_shell)
        ASSERT_TRUE(until(w, [&](const Transcript&) {
          return open_input() == nullptr || open_input()->find("requestId")->as_string() != answered;
        }));
    }
    EXPECT_TRUE(asked_for_the_shell) << transcript.dump();
    ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
    EXPECT_EQ(std::filesystem::exists(marker), label == "Allow") << label;
  }
  stop_and_check_servers();
}

TEST_F(OpenCodeChatEndToEnd, AnInterruptEndsTheReplyAborted) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-i");
  auto w = watch("chat-i");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-i","text":"answer slowly"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, [](const Transcript& t) {
    auto replies = t.with_role("assistant");
    return !replies.empty() && Transcript::text_of(*replies.back()).find("echo:") != std::string::npos;
  })) << transcript.dump();
  EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-i","command":{"kind":"interrupt"}})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "aborted") << transcript.dump();
  stop_and_check_servers();
}

// A Stop ends the turn and keeps the chat's session: the next message is
// answered by the same server, which a second Stop leaves in place as well;
// the engine's stop ends it.
TEST_F(OpenCodeChatEndToEnd, AStoppedTurnLeavesItsServerForTheNextMessage) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-s");
  auto w = watch("chat-s");
  std::set<std::string> server;
  auto send_now = [&](const std::string& text) { this->send_now("chat-s", text); };
  for (std::size_t turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    if (turn == 1) EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-s","text":"answer slowly"})").substr(0, 1), "{");
    else ASSERT_NO_FATAL_FAILURE(send_now("answer slowly"));
    ASSERT_TRUE(until(w, [turn](const Transcript& t) {
      auto replies = t.with_role("assistant");
      return replies.size() >= turn && Transcript::text_of(*replies.at(turn - 1)).find("echo:") != std::string::npos;
    })) << transcript.dump();
    if (turn == 1) server = servers_of_this_home();
    EXPECT_EQ(server.size(), 1u);
    EXPECT_EQ(servers_of_this_home(), server) << "the next message went to the same server";
    EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-s","command":{"kind":"interrupt"}})").substr(0, 1), "{");
    ASSERT_TRUE(until(w, replies_complete(turn))) << transcript.dump();
    EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").at(turn - 1)), "aborted") << transcript.dump();
    EXPECT_EQ(servers_of_this_home(), server) << "the stopped turn's session keeps its server";
  }
  ASSERT_NO_FATAL_FAILURE(send_now("hello again"));
  ASSERT_TRUE(until(w, replies_complete(3))) << transcript.dump();
  auto replies = transcript.with_role("assistant");
  EXPECT_NE(Transcript::text_of(*replies.at(2)).find("echo: hello again"), std::string::npos) << transcript.dump();
  EXPECT_EQ(servers_of_this_home(), server);
  stop_and_check_servers();
}

// The model answers the first message slowly and never finishes it: the
// steered message is answered only because it cut that turn short, on the
// same server.
TEST_F(OpenCodeChatEndToEnd, AMessageSteeredIntoARunningTurnCutsItShort) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-p");
  auto w = watch("chat-p");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-p","text":"answer slowly"})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, reply_says("echo:"))) << transcript.dump();
  const auto server = servers_of_this_home();
  ASSERT_NO_FATAL_FAILURE(send_now("chat-p", "and then this"));
  ASSERT_TRUE(until(w, reply_says("echo: and then this"))) << transcript.dump();
  ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
  EXPECT_EQ(api.slow_answers(), api.slow_answers_hung_up()) << "the slow answer was cut off";
  EXPECT_EQ(servers_of_this_home(), server);
  stop_and_check_servers();
}

// The turn hands its work to a subagent through the task tool, and the
// subagent's model answers slowly. A Stop ends the turn and the subagent's
// work with it: its model call is hung up, and the session stays.
TEST_F(OpenCodeChatEndToEnd, AStopReachesTheSubagentTheTurnStarted) {
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-t");
  auto w = watch("chat-t");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"chat-t","text":"delegate answer slowly"})").substr(0, 1), "{");
  ASSERT_TRUE(test::eventually([&] { return api.slow_answers() >= 1; })) << "the subagent's model call";
  ASSERT_TRUE(until(w, [](const Transcript& t) { return !t.with_role("assistant").empty(); })) << transcript.dump();
  const auto server = servers_of_this_home();
  EXPECT_EQ(call("QueueCommand", R"({"chatId":"chat-t","command":{"kind":"interrupt"}})").substr(0, 1), "{");
  ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
  EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "aborted") << transcript.dump();
  EXPECT_TRUE(test::eventually([&] { return api.slow_answers_hung_up() == api.slow_answers(); }))
      << "the subagent stopped working";
  EXPECT_EQ(servers_of_this_home(), server) << "the stopped turn's session keeps its server";
  stop_and_check_servers();
}

// An archived chat keeps no agent: its server ends with its session while
// the engine runs on, and the other chat's server stays.
TEST_F(OpenCodeChatEndToEnd, ArchivingTheChatEndsItsServer) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::set<std::string> servers;
  for (const std::string chat : {"chat-a", "chat-b"}) {
    create_chat(chat);
    auto w = watch(chat);
    EXPECT_EQ(call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"hello"})").substr(0, 1), "{");
    ASSERT_TRUE(until(w, replies_complete(1))) << transcript.dump();
  }
  const auto both = servers_of_this_home();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(call("Mutate", R"({"op":"setChatArchived","chatId":"chat-a","archived":true})"), R"({"ok":true})");
  EXPECT_TRUE(test::eventually([&] { return servers_of_this_home().size() == 1; })) << "the archived chat's server ended";
  const auto left = servers_of_this_home();
  EXPECT_TRUE(left.size() == 1 && both.contains(*left.begin()));
  // The other chat still answers on its server.
  auto w = watch("chat-b");
  ASSERT_NO_FATAL_FAILURE(send_now("chat-b", "hello again"));
  ASSERT_TRUE(until(w, reply_says("echo: hello again"))) << transcript.dump();
  EXPECT_EQ(servers_of_this_home(), left);
  stop_and_check_servers();
}

}  // namespace
}  // namespace tessarin::apps
