// A synced engine program, signed in to the product, switches its workspace
// with SelectOrg while it works (and refuses a sign-in into another
// organisation while signed in), over its real RPC channel, against the
// fakes of the sign-in and of sync serving two organisations:
//   - from the answer on, every write goes to the new organisation: a chat
//     made at once is listed there and reaches that organisation's
//     registry room only, and one made right before a kill -9 is there
//     after the restart (which comes up in the new organisation);
//   - the chat of the organisation left, open in the window, leaves its
//     room and never joins it again under the new organisation's session;
//   - a chat's transcript is kept in its own organisation's profile store:
//     a chat made and answered after the switch is whole after a restart,
//     a chat of the first organisation is whole after switching back, and
//     neither store holds anything of the other organisation's chats.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "engine/auth/profile.hpp"
#include "engine/auth/session_file.hpp"
#include "fake_relay.hpp"
#include "support/cloud_front.hpp"
#include "support/eventually.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/split_proxy.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
using apps::testing::RunningEngine;
using test::eventually;

namespace http = boost::beast::http;

// A browser's step on a loopback http address: the status, and where it is
// sent next (the page's text when it is sent nowhere).
std::pair<int, std::string> loopback_get(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {0, "not a URL: " + url};
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), parsed->port_number()}, ec);
  if (ec) return {0, ec.message()};
  http::request<http::empty_body> request{http::verb::get, std::string(parsed->encoded_target()), 11};
  request.set(http::field::host, std::string(parsed->encoded_host_and_port()));
  request.set(http::field::connection, "close");
  http::write(socket, request, ec);
  if (ec) return {0, ec.message()};
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return {0, ec.message()};
  const auto location = response.find(http::field::location);
  return {response.result_int(), location != response.end() ? std::string(location->value()) : response.body()};
}

struct OrgSwitch : ::testing::Test {
  test::FakeSignInService sign_in;
  test::FakeSync sync;
  rt::Runtime relay_runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  rpc::testing::FakeRelay relay{relay_runtime};
  // The product's cloud at one address, as the desktop application's
  // engine reaches it: the sign-in provider, the edge's organisations, the
  // device relay and, for every other path, the sync service.
  test::CloudFront cloud{{
      {.prefix = "/user_management/", .port = test::port_of(sign_in.api_base())},
      {.prefix = "/v1/organizations", .port = test::port_of(sign_in.api_base()), .put_before = "/edge"},
      {.prefix = "/device/", .port = test::port_of(relay.base_url())},
      {.prefix = "/", .port = test::port_of(sync.base())},
  }};
  RunningEngine e;

  void SetUp() override {
    sign_in.add_org({"ws_main", "org_main", "Main"});
    sign_in.add_org({"ws_two", "org_two", "Second"});
    e.env["TESSARIN_WORKOS_API_BASE"] = cloud.base();
    e.env["TESSARIN_WORKOS_CLIENT_ID"] = sign_in.client_id;
    e.env["TESSARIN_EDGE_URL"] = cloud.base();
    e.env["TESSARIN_CALLBACK_PORT"] = "0";
    // Signed in to the first organisation by an earlier run.
    std::filesystem::create_directories(e.home.data);
    const auth::StoredSession session{sign_in.issue_refresh_token("org_main"),
                                      auth::AuthUser{sign_in.user_id, sign_in.email, sign_in.name}, "org_main"};
    ASSERT_TRUE(auth::write_session_file(e.home.data, session));
  }

  void create_chat(const std::string& chat) {
    ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + e.device +
                                   R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }

  // The chats a fresh WatchChats stream lists first.
  std::optional<std::set<std::string>> listed_chats() {
    const auto stream = e.next_id++;
    e.client->send(stream, "WatchChats", "null");
    auto item = e.client->next_item(stream);
    if (!item.is_array()) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& row : item.as_array())
      if (const auto* id = row.find("id"); id && id->is_string()) ids.insert(std::string(id->as_string()));
    return ids;
  }

  bool room_holds(const std::string& org, const std::string& chat) const {
    const auto rows = sync.registry_rows(org);
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.kind == "chats" && row.id == chat; });
  }

  // The upgrades the sync service saw for the chat's room.
  std::size_t dials_of(const std::string& chat) const {
    const auto targets = sync.dial_targets();
    return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(), [&](const std::string& target) {
      return target.starts_with("/chat2/" + chat + "/");
    }));
  }

  // The profile folder of the user's account in the organisation.
  std::filesystem::path profile_of(const std::string& org) const {
    return e.home.data / "profiles" / auth::account_profile_folder_name(org, sign_in.user_id);
  }

  // Rows about the chat in the organisation's docs.sqlite3, read as another
  // process would (snapshots, outbox, jobs and outbox marks); -1 when the
  // file cannot be read.
  int rows_about(const std::string& org, const std::string& chat) const {
    const auto file = profile_of(org) / "docs.sqlite3";
    if (!std::filesystem::exists(file)) return -1;
    sqlite3* db = nullptr;
    int total = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* st = nullptr;
      const char* sql =
          "SELECT (SELECT count(*) FROM snapshots WHERE doc_id=?1) + (SELECT count(*) FROM chat_outbox WHERE doc_id=?1)"
          " + (SELECT count(*) FROM chat_sync_jobs WHERE doc_id=?1)"
          " + (SELECT count(*) FROM chat_outbox_initialized WHERE doc_id=?1)";
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) total = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return total;
  }

  // The chat's transcript as a fresh watch shows it holds the person's
  // message and a settled reply.
  bool transcript_whole(const std::string& chat, const std::string& text) {
    test::Transcript transcript;
    const auto watch = apps::testing::watch_messages(e, transcript, chat);
    auto whole = [&](const test::Transcript& t) {
      const auto asked = t.with_role("user");
      return !asked.empty() && test::Transcript::text_of(*asked.front()) == text &&
             apps::testing::replies_settled(1)(t);
    };
    const bool seen = apps::testing::watch_until(e, transcript, watch, whole);
    if (!seen) ADD_FAILURE() << chat << ":\n" << transcript.dump();
    return seen;
  }

  // Started in the first organisation, in its registry room, with the chat
  // "chat-main" made there and `text` answered in it.
  void start_with_main_chat(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(e.start());
    ASSERT_TRUE(eventually([&] { return sync.open_sockets(test::FakeSync::registry_room("org_main")) == 1; }))
        << e.engine->err().substr(0, 20000);
    ASSERT_NO_FATAL_FAILURE(create_chat("chat-main"));
    ASSERT_NO_FATAL_FAILURE(answered("chat-main", text));
  }

  // A kill -9 and the next start, as after a crash.
  void kill_and_restart() {
    ASSERT_EQ(::kill(e.engine->pid(), SIGKILL), 0);
    (void)e.engine->wait();
    e.client.reset();
    ASSERT_NO_FATAL_FAILURE(e.start());
  }

  // A fresh WatchChats comes to list exactly `chats`.
  bool comes_to_list(const std::set<std::string>& chats) {
    if (eventually([&] { return listed_chats() == chats; }, 20s, 250ms)) return true;
    ADD_FAILURE() << (listed_chats() ? ::testing::PrintToString(*listed_chats()) : "nothing");
    return false;
  }

  void answered(const std::string& chat, const std::string& text) {
    test::Transcript transcript;
    const auto watch = apps::testing::watch_messages(e, transcript, chat);
    ASSERT_NE(e.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})").find(R"("id")"),
              std::string::npos);
    ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, apps::testing::replies_settled(1)))
        << transcript.dump();
  }
};

// A signed-in engine asked to sign in again, where the provider puts the
// user in the second organisation: the sign-in is refused, by the
// callback's page and by CompleteSignIn, with the advice to sign out first.
// The engine stays in the first organisation, its registry and chats'
// store with it: a message into the chat open in the window is answered,
// a chat made after it and its message are answered and whole after a
// kill -9, and nothing reaches the second organisation.
TEST_F(OrgSwitch, ASignInIntoAnotherOrganisationWhileSignedInIsRefusedAndNothingIsHeld) {
  ASSERT_NO_FATAL_FAILURE(start_with_main_chat("before the sign-in"));
  const auto status = e.next_id++;
  e.client->send(status, "AuthStatus", "null");
  ASSERT_NE(json::write(e.client->next_item(status)).find(R"("orgId":"org_main")"), std::string::npos);

  sign_in.sign_in_org = "org_two";
  const auto refusal = std::string(R"(err: "signed in to another workspace — sign out first, then sign in again")");
  {
    SCOPED_TRACE("the browser's round trip");
    auto started = json::parse(e.call("SignIn", "null"));
    ASSERT_TRUE(started && started->find("url")) << "SignIn";
    const auto [sent, back] = loopback_get(std::string(started->find("url")->as_string()));
    ASSERT_EQ(sent, 302) << back;
    const auto [answered_with, page] = loopback_get(back);
    EXPECT_EQ(answered_with, 400) << page;
    EXPECT_NE(page.find("Sign out in Tessarin first"), std::string::npos) << page;
  }
  {
    SCOPED_TRACE("a pasted code");
    auto started = json::parse(e.call("SignInHeadless", "null"));
    ASSERT_TRUE(started && started->find("url")) << "SignInHeadless";
    const std::string url(started->find("url")->as_string());
    ASSERT_EQ(loopback_get(url).first, 302);
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed);
    auto state = parsed->params().find("state");
    ASSERT_NE(state, parsed->params().end());
    const auto pasted = std::string((*state).value) + "." + sign_in.last_code();
    EXPECT_EQ(e.call("CompleteSignIn", "[" + json::write(json::Value(pasted)) + "]"), refusal);
  }
  const auto again = e.next_id++;
  e.client->send(again, "AuthStatus", "null");
  EXPECT_NE(json::write(e.client->next_item(again)).find(R"("orgId":"org_main")"), std::string::npos);
  EXPECT_EQ(listed_chats(), std::set<std::string>{"chat-main"});

  SCOPED_TRACE("after the refused sign-in");
  ASSERT_NO_FATAL_FAILURE(answered("chat-main", "after the refused sign-in"));
  ASSERT_NO_FATAL_FAILURE(create_chat("chat-after"));
  ASSERT_NO_FATAL_FAILURE(answered("chat-after", "made after it"));
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  SCOPED_TRACE("after the restart");
  comes_to_list({"chat-main", "chat-after"});
  EXPECT_TRUE(transcript_whole("chat-after", "made after it"));
  EXPECT_TRUE(eventually([&] { return room_holds("org_main", "chat-after"); }));
  for (const auto* chat : {"chat-main", "chat-after"}) {
    EXPECT_FALSE(room_holds("org_two", chat)) << chat << " reached the other organisation";
    EXPECT_LE(rows_about("org_two", chat), 0) << chat << " is in the other organisation's store";
  }
  e.stop();
}

TEST_F(OrgSwitch, WritesAfterTheAnswerGoToTheNewOrganisationAndNoChatCrossesOver) {
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_NE(e.call("EngineInfo", "null").find(R"("workspaceScope":"synced")"), std::string::npos);
  const auto main_room = test::FakeSync::registry_room("org_main");
  const auto two_room = test::FakeSync::registry_room("org_two");
  ASSERT_TRUE(eventually([&] { return sync.open_sockets(main_room) == 1; }))
      << e.engine->err().substr(0, 20000);

  // A chat of the first organisation, answered, open in the window and in its room.
  ASSERT_NO_FATAL_FAILURE(create_chat("chat-main"));
  ASSERT_NO_FATAL_FAILURE(answered("chat-main", "before the switch"));
  ASSERT_TRUE(eventually([&] { return sync.open_sockets("chat-main") == 1; }));
  ASSERT_TRUE(eventually([&] { return room_holds("org_main", "chat-main"); }));

  const auto switched = e.call("SelectOrg", R"({"organizationId":"org_two"})");
  ASSERT_NE(switched.find(R"("orgId":"org_two")"), std::string::npos) << switched;
  const auto main_dials = dials_of("chat-main");

  // Made the moment the switch answered: the second organisation's.
  SCOPED_TRACE("after the switch");
  ASSERT_NO_FATAL_FAILURE(create_chat("chat-two"));
  SCOPED_TRACE("chat-two made");
  EXPECT_TRUE(eventually([&] { return listed_chats() == std::set<std::string>{"chat-two"}; }, 20s, 250ms))
      << (listed_chats() ? ::testing::PrintToString(*listed_chats()) : "nothing");
  ASSERT_NO_FATAL_FAILURE(answered("chat-two", "after the switch"));
  EXPECT_TRUE(eventually([&] { return room_holds("org_two", "chat-two"); }));
  EXPECT_TRUE(eventually([&] { return sync.open_sockets("chat-two") == 1; }))
      << "the new organisation's chat joins its room";

  SCOPED_TRACE("its chat answered");
  // The first organisation's chat left its room and stays out of it, while
  // the admission has since joined the new one's.
  EXPECT_TRUE(eventually([&] { return sync.open_sockets("chat-main") == 0; }));
  EXPECT_EQ(dials_of("chat-main"), main_dials) << "a chat of the organisation left dialled its room again";

  // One more, and the engine is killed as soon as it is acknowledged.
  ASSERT_NO_FATAL_FAILURE(create_chat("chat-three"));
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  SCOPED_TRACE("after the restart");
  comes_to_list({"chat-two", "chat-three"});
  EXPECT_TRUE(eventually([&] { return sync.open_sockets(two_room) == 1 && room_holds("org_two", "chat-three"); }));
  for (const auto* chat : {"chat-two", "chat-three"})
    EXPECT_FALSE(room_holds("org_main", chat)) << chat << " reached the organisation left";
  EXPECT_FALSE(room_holds("org_two", "chat-main")) << "the organisation left's chat reached the new one";
  e.stop();
}

TEST_F(OrgSwitch, EachChatKeepsItsTranscriptInItsOwnOrganisationsStore) {
  ASSERT_NO_FATAL_FAILURE(start_with_main_chat("asked in the first workspace"));

  const auto switched = e.call("SelectOrg", R"({"organizationId":"org_two"})");
  ASSERT_NE(switched.find(R"("orgId":"org_two")"), std::string::npos) << switched << e.engine->err().substr(0, 60000);
  ASSERT_NO_FATAL_FAILURE(create_chat("chat-two"));
  ASSERT_NO_FATAL_FAILURE(answered("chat-two", "asked in the second workspace"));
  e.stop();

  // Each organisation's store holds its own chat only.
  EXPECT_GT(rows_about("org_main", "chat-main"), 0);
  EXPECT_EQ(rows_about("org_main", "chat-two"), 0) << "the second organisation's chat is in the first one's store";
  EXPECT_GT(rows_about("org_two", "chat-two"), 0);
  EXPECT_EQ(rows_about("org_two", "chat-main"), 0) << "the first organisation's chat is in the second one's store";

  // The rooms forget the chats: what the restart shows is what this
  // device kept.
  sync.lose_state("chat-main", 0);
  sync.lose_state("chat-two", 0);
  SCOPED_TRACE("after the restart, in the second organisation");
  ASSERT_NO_FATAL_FAILURE(e.start());
  EXPECT_TRUE(eventually([&] { return listed_chats() == std::set<std::string>{"chat-two"}; }, 20s, 250ms));
  EXPECT_TRUE(transcript_whole("chat-two", "asked in the second workspace"));

  SCOPED_TRACE("back in the first organisation");
  const auto back = e.call("SelectOrg", R"({"organizationId":"org_main"})");
  ASSERT_NE(back.find(R"("orgId":"org_main")"), std::string::npos) << back;
  EXPECT_TRUE(eventually([&] { return listed_chats() == std::set<std::string>{"chat-main"}; }, 20s, 250ms));
  EXPECT_TRUE(transcript_whole("chat-main", "asked in the first workspace"));
  e.stop();
  EXPECT_EQ(rows_about("org_main", "chat-two"), 0);
  EXPECT_EQ(rows_about("org_two", "chat-main"), 0);
  EXPECT_GT(rows_about("org_main", "chat-main"), 0);
}

TEST_F(OrgSwitch, ATurnRunningAtTheSwitchStopsAndWhatItWroteStaysWithItsChat) {
  // A slow agent: the turn is still running when the switch comes.
  e.env["TESSARIN_MOCK_DELAY_MS"] = "2000";
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_TRUE(eventually([&] { return sync.open_sockets(test::FakeSync::registry_room("org_main")) == 1; }))
      << e.engine->err().substr(0, 20000);
  ASSERT_NO_FATAL_FAILURE(create_chat("chat-main"));
  {
    test::Transcript transcript;
    const auto watch = apps::testing::watch_messages(e, transcript, "chat-main");
    ASSERT_NE(e.call("QueueMessage", R"({"chatId":"chat-main","text":"running at the switch"})").find(R"("id")"),
              std::string::npos);
    ASSERT_TRUE(apps::testing::watch_until(e, transcript, watch, [](const test::Transcript& t) {
      const auto replies = t.with_role("assistant");
      return !replies.empty() && test::Transcript::status(*replies.front()) == "streaming";
    })) << transcript.dump();
  }
  const auto switched = e.call("SelectOrg", R"({"organizationId":"org_two"})");
  ASSERT_NE(switched.find(R"("orgId":"org_two")"), std::string::npos) << switched;
  EXPECT_EQ(rows_about("org_two", "chat-main"), 0) << "the running turn wrote into the new organisation's store";

  // Back in its organisation, the chat's turn has ended and its reply is
  // settled, not left streaming by writes that went nowhere.
  const auto back = e.call("SelectOrg", R"({"organizationId":"org_main"})");
  ASSERT_NE(back.find(R"("orgId":"org_main")"), std::string::npos) << back;
  EXPECT_TRUE(eventually([&] { return listed_chats() == std::set<std::string>{"chat-main"}; }, 20s, 250ms));
  EXPECT_TRUE(transcript_whole("chat-main", "running at the switch"));
  e.stop();
  EXPECT_EQ(rows_about("org_two", "chat-main"), 0);
}

}  // namespace
}  // namespace tessarin::engine::registry_room
