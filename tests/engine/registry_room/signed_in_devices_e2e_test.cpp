// Two engine programs of one user, each with its own data folder, signed in
// to the product through the fake sign-in provider (a real headless
// Chromium follows its redirect to each engine's loopback callback), then
// started again as synced engines against one address that serves the
// sign-in, the edge, the relay and the sync service, with no development
// edge token anywhere. Over their real RPC channels: a chat made on A is
// listed on B; a message B queues into A's chat runs A's agent once and B
// sees the reply; after a switch to another organisation on both, each
// lists that organisation's chats only; A's sign-out leaves its rooms and
// keeps its chats on disk; no token shows anywhere but in `session.json`.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/auth/profile.hpp"
#include "fake_relay.hpp"
#include "support/captured_run.hpp"
#include "support/cloud_front.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/required_program.hpp"
#include "support/split_proxy.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
using apps::testing::member;
using apps::testing::RunningEngine;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 40s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The chats an engine's WatchChats lists now (a fresh stream's first item);
// none when it did not answer.
std::optional<std::set<std::string>> listed_chats(RunningEngine& e) {
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  if (!c) return std::nullopt;
  c->send(1, "WatchChats", "null");
  auto item = c->next_item(1, 5s);
  if (!item.is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& row : item.as_array())
    if (const auto* id = row.find("id"); id && id->is_string()) ids.insert(id->as_string());
  return ids;
}

bool lists_exactly(RunningEngine& e, const std::set<std::string>& want) {
  std::optional<std::set<std::string>> seen;
  return eventually([&] {
           seen = listed_chats(e);
           return seen == want;
         }) ||
         (ADD_FAILURE() << "listed: " << (seen ? ::testing::PrintToString(*seen) : "nothing"), false);
}

std::size_t user_entries(const test::Transcript& t, std::string_view text) {
  std::size_t n = 0;
  for (const auto* entry : t.with_role("user"))
    if (test::Transcript::text_of(*entry).find(text) != std::string::npos) ++n;
  return n;
}

// Everything an engine wrote under its home (logs, stores, its output) but
// the session file, where the refresh token belongs.
std::string everything_written(const RunningEngine& e) {
  std::string all = e.engine ? e.engine->out() + e.engine->err() : "";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(e.home.dir.path(), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->path().filename() == "session.json") continue;
    all += apps::testing::slurp(it->path());
  }
  return all;
}

struct SignedInDevices : ::testing::Test {
  test::FakeSignInService sign_in;
  test::FakeSync sync;
  rt::Runtime relay_runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  rpc::testing::FakeRelay relay{relay_runtime};
  // The product's cloud at one address: the sign-in provider's API, the
  // edge's pages and organisations (below "/edge" on the sign-in fake), the
  // device relay and, for every other path, the sync service.
  test::CloudFront cloud{{
      {.prefix = "/user_management/", .port = test::port_of(sign_in.api_base())},
      {.prefix = "/signin/", .port = test::port_of(sign_in.api_base()), .put_before = "/edge"},
      {.prefix = "/v1/organizations", .port = test::port_of(sign_in.api_base()), .put_before = "/edge"},
      {.prefix = "/device/", .port = test::port_of(relay.base_url())},
      {.prefix = "/", .port = test::port_of(sync.base())},
  }};
  RunningEngine a;
  RunningEngine b;
  std::string replies;  // every answer the engines gave, for the token check
  std::optional<std::string> chromium = test::find_program("chromium");

  void SetUp() override {
    sign_in.add_org({"ws_main", "org_main", "Main"});
    sign_in.add_org({"ws_two", "org_two", "Second"});
    for (auto* e : {&a, &b}) {
      e->env["TESSARIN_WORKOS_API_BASE"] = cloud.base();
      e->env["TESSARIN_WORKOS_CLIENT_ID"] = sign_in.client_id;
      e->env["TESSARIN_EDGE_URL"] = cloud.base();
      e->env["TESSARIN_CALLBACK_PORT"] = "0";
    }
  }

  std::string call(RunningEngine& e, std::string_view method, const std::string& params) {
    auto reply = e.call(method, params);
    replies += reply + "\n";
    return reply;
  }

  // Signs the engine in through the browser, then starts it again: the
  // session it stored makes it a synced engine.
  void sign_in_and_restart(RunningEngine& e) {
    ASSERT_NO_FATAL_FAILURE(e.start());
    const auto status = e.next_id++;
    e.client->send(status, "AuthStatus", "null");
    (void)e.client->next_item(status);
    auto reply = json::parse(call(e, "SignIn", "null"));
    ASSERT_TRUE(reply && reply->find("url") && reply->find("url")->is_string());
    const auto url = reply->find("url")->as_string();
    ASSERT_TRUE(url.starts_with(cloud.base() + "/user_management/authorize?")) << url;
    test::TempDir profile;
    auto browser = test::run_captured({*chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                       "--disable-dev-shm-usage", "--log-level=3",
                                       "--user-data-dir=" + profile.path().string(), "--dump-dom", url},
                                      {{"HOME", profile.path().string()}, {"PATH", "/usr/bin:/bin"}}, std::nullopt, 60s);
    EXPECT_NE(browser.out.find("You are signed in to Tessarin"), std::string::npos) << browser.out;
    auto signed_in = e.client->item_where(status, [](const json::Value& item) {
      return item.find("state") && item.find("state")->as_string() == "signedIn";
    });
    EXPECT_EQ(member(signed_in, "orgId"), R"("org_main")");
    e.stop();
    ASSERT_EQ(e.engine->wait_for(1s), std::optional<int>(0));
    ASSERT_NO_FATAL_FAILURE(e.start());
    EXPECT_NE(call(e, "EngineInfo", "null").find(R"("workspaceScope":"synced")"), std::string::npos);
  }

  void create_chat(RunningEngine& e, const std::string& chat) {
    ASSERT_EQ(call(e, "Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + e.device +
                                    R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }

  bool room_holds(const std::string& org, const std::string& chat) const {
    for (const auto& row : sync.registry_rows(org))
      if (row.kind == "chats" && row.id == chat) return true;
    return false;
  }
};

TEST_F(SignedInDevices, ShareChatsRunTurnsOnTheHostFollowTheOrganisationAndSignOut) {
  NEED_INSTALLED(test::missing_program("chromium"));
  ASSERT_NO_FATAL_FAILURE(sign_in_and_restart(a));
  ASSERT_NO_FATAL_FAILURE(sign_in_and_restart(b));
  ASSERT_NE(a.device, b.device);
  for (const auto* e : {&a, &b}) ASSERT_FALSE(e->env.contains("TESSARIN_EDGE_TOKEN"));
  const auto main_room = test::FakeSync::registry_room("org_main");
  ASSERT_TRUE(eventually([&] { return sync.open_sockets(main_room) == 2; }))
      << a.engine->err().substr(0, 20000) << b.engine->err().substr(0, 20000);

  // A chat made on A is listed on B.
  ASSERT_NO_FATAL_FAILURE(create_chat(a, "chat-main"));
  EXPECT_TRUE(lists_exactly(b, {"chat-main"}));

  // B queues a message into A's chat: A's agent runs it once, B sees the reply.
  test::Transcript on_a, on_b;
  (void)apps::testing::watch_messages(a, on_a, "chat-main");
  auto wb = apps::testing::watch_messages(b, on_b, "chat-main");
  ASSERT_TRUE(eventually([&] { return sync.open_sockets("chat-main") == 2; }));
  ASSERT_NE(call(b, "QueueMessage", R"({"chatId":"chat-main","text":"sent from b"})").find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(apps::testing::watch_until(b, on_b, wb, apps::testing::replies_settled(1))) << on_b.dump();
  std::this_thread::sleep_for(2s);
  for (auto* e : {&a, &b}) {
    test::Transcript later;
    (void)apps::testing::watch_messages(*e, later, "chat-main");
    EXPECT_EQ(user_entries(later, "sent from b"), 1u) << later.dump();
    EXPECT_EQ(later.with_role("assistant").size(), 1u) << later.dump();
  }

  // Both move to the second organisation: its chats only, on both.
  for (auto* e : {&a, &b})
    EXPECT_NE(call(*e, "SelectOrg", R"({"organizationId":"org_two"})").find(R"("orgId":"org_two")"),
              std::string::npos);
  const auto two_room = test::FakeSync::registry_room("org_two");
  ASSERT_TRUE(eventually([&] { return sync.open_sockets(two_room) == 2 && sync.open_sockets(main_room) == 0; }));
  EXPECT_TRUE(lists_exactly(a, {}));
  EXPECT_TRUE(lists_exactly(b, {}));
  ASSERT_NO_FATAL_FAILURE(create_chat(b, "chat-two"));
  EXPECT_TRUE(lists_exactly(a, {"chat-two"}));
  EXPECT_TRUE(lists_exactly(b, {"chat-two"}));
  EXPECT_TRUE(room_holds("org_main", "chat-main"));
  EXPECT_FALSE(room_holds("org_two", "chat-main")) << "the first organisation's rows reached the second's room";
  EXPECT_FALSE(room_holds("org_main", "chat-two"));

  // A signs out: its rooms are left (the synced engine then stops), its
  // chats stay on disk, in each organisation's own copy.
  ASSERT_GE(sync.open_sockets_of(a.device), 1u);
  EXPECT_EQ(call(a, "SignOut", "null"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return sync.open_sockets_of(a.device) == 0; }));
  EXPECT_EQ(a.engine->wait_for(60s), std::optional<int>(0)) << "a synced engine stops when the user signs out";
  EXPECT_EQ(sync.open_sockets(two_room), 1u) << "B stays";
  EXPECT_NE(everything_written(a).find("registry credentials removed; leaving room"), std::string::npos)
      << "the room was left, not cut off by the engine's stop";
  const auto folder_of = [&](std::string_view org) {
    return a.home.data / "profiles" / auth::account_profile_folder_name(org, sign_in.user_id);
  };
  for (const auto& [org, chat] : {std::pair{"org_main", "chat-main"}, std::pair{"org_two", "chat-two"}}) {
    SCOPED_TRACE(org);
    auto docs = sync::DocsStore::open(folder_of(org), {.clock = rt::system_clock()});
    ASSERT_TRUE(docs) << docs.error().text();
    auto registry = (*docs)->load_snapshot("registry1");
    ASSERT_TRUE(registry && *registry);
    const std::string text((*registry)->begin(), (*registry)->end());
    EXPECT_NE(text.find(chat), std::string::npos);
  }
  {
    auto docs = sync::DocsStore::open(folder_of("org_main"), {.clock = rt::system_clock()});
    ASSERT_TRUE(docs);
    auto kept = (*docs)->has_snapshot("chat-main");
    EXPECT_TRUE(kept && *kept) << "the chat's document";
  }

  const auto written = everything_written(a) + everything_written(b) + replies;
  const auto secrets = sign_in.issued_secrets();
  ASSERT_FALSE(secrets.empty());
  for (const auto& secret : secrets)
    EXPECT_EQ(written.find(secret), std::string::npos) << "a token or code reached a log, reply or file";
  b.stop();
}

}  // namespace
}  // namespace tessarin::engine::registry_room
