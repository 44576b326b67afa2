// A synced engine whose user signed in to the product (no development edge
// token anywhere) joins its rooms with the user's token: the registry room
// of the session's organisation, a chat's room and its device room, all
// behind one sync address. Switching organisations moves the registry room,
// redials the device room with the new token and leaves the chat rooms (a
// chat of the organisation left never joins again under the new session);
// signing out leaves every room, keeps each chat in its organisation's
// store, and no token reaches a log line.
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/profile.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/lifetime/device_id.hpp"
#include "engine/startup/shutdown.hpp"
#include "fake_relay.hpp"
#include "support/eventually.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/log_capture.hpp"
#include "support/split_proxy.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The unary answer of a call as JSON text, or "err: ..." .
rt::Awaitable<std::string> call_async(std::shared_ptr<dispatch::RpcService> rpc, std::string method, std::string params) {
  auto value = params.empty() ? json::Value() : *json::parse(params);
  auto reply = co_await rpc->handle_request(std::move(method), std::move(value));
  if (!reply) co_return "err: " + reply.error().text();
  if (const auto* v = std::get_if<json::Value>(&*reply)) co_return json::write(*v);
  co_return std::string("stream");
}

std::string call(rt::Runtime& runtime, std::shared_ptr<dispatch::RpcService> rpc, std::string method,
                 std::string params) {
  auto out = rt::block_on(runtime, call_async(std::move(rpc), std::move(method), std::move(params)));
  return out ? *out : "err: " + out.error().message();
}

// The captured log lines that hold `text`.
std::size_t logged(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : test::LogCapture::instance().lines()) n += line.find(text) != std::string::npos;
  return n;
}

// The host connections the relay saw, by their token.
std::vector<std::string> host_tokens(const rpc::testing::FakeRelay& relay) {
  std::vector<std::string> out;
  for (const auto& target : relay.targets()) {
    if (target.find("role=host") == std::string::npos) continue;
    auto at = target.find("token=");
    out.push_back(at == std::string::npos ? "" : target.substr(at + 6, target.find('&', at) - at - 6));
  }
  return out;
}

struct SignedInRooms : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  test::FakeSignInService sign_in;
  test::FakeSync fake;
  rt::Runtime relay_runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  rpc::testing::FakeRelay relay{relay_runtime};
  test::SplitProxy proxy{test::port_of(fake.base()), test::port_of(relay.base_url())};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  http::Client browser{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};

  void SetUp() override {
    test::LogCapture::instance();
    sign_in.add_org({"ws_main", "org_main", "Main"});
    sign_in.add_org({"ws_two", "org_two", "Second"});
  }
  void TearDown() override { browser.shutdown(); }

  std::optional<std::string> location(std::string url) {
    http::Request req;
    req.url = std::move(url);
    req.follow_redirects = false;
    req.timeout = 10s;
    auto res = rt::block_on(runtime, browser.request(std::move(req)));
    if (!res) return std::nullopt;
    return res->redirect_url ? res->redirect_url : std::optional<std::string>(res->body);
  }

  // A refresh token of the fake's account: one headless sign-in at the
  // fake's own edge pages, as an earlier run of the engine left it in
  // `session.json`.
  std::string stored_refresh_token() {
    auth::AuthConfig config{sign_in.edge_url(), dir.path() / "first", sign_in.api_base(), "tok-anon",
                            sign_in.client_id, std::uint16_t{0}};
    auto first = std::make_shared<auth::Auth>(config, std::nullopt, false, std::nullopt, rt::system_clock());
    first->bind(runtime.executor(), {.clock = rt::system_clock()});
    auto url = rt::block_on(runtime, first->start_sign_in(true));
    EXPECT_TRUE(url);
    if (!url) return {};
    auto code_page = location(*url);
    EXPECT_TRUE(code_page);
    if (!code_page) return {};
    auto pasted = location(*code_page);
    EXPECT_TRUE(pasted);
    if (!pasted) return {};
    auto state = rt::block_on(runtime, first->complete_pasted_code(*pasted));
    EXPECT_TRUE(state) << (state ? "" : state.error().message());
    return sign_in.current_refresh_token();
  }
};

TEST_F(SignedInRooms, TheRoomsFollowTheSignInAcrossASwitchAndASignOut) {
  const auto refresh = stored_refresh_token();
  ASSERT_FALSE(refresh.empty());
  auth::AuthConfig config{proxy.base(), data, sign_in.api_base(), "tok-anon", sign_in.client_id, std::uint16_t{0}};
  auth::StoredSession session{refresh, auth::AuthUser{sign_in.user_id, sign_in.email, sign_in.name}, "org_main"};
  auto auth = std::make_shared<auth::Auth>(config, session, true, std::nullopt, rt::system_clock());
  auth->bind(runtime.executor(), {.clock = rt::system_clock()});

  std::filesystem::create_directories(data);
  auto lock = EngineLock::acquire(data, {0, 0ms});
  ASSERT_TRUE(lock);
  auto device = load_or_create_device_id(data);
  ASSERT_TRUE(device);
  const auto folder = data / "profiles" / "account";
  EngineProfile profile{data, folder, folder / "uploads", "org_main", sign_in.user_id, WorkspaceScope::Synced};
  profile.from_organization = true;
  // No TESSARIN_EDGE_TOKEN: the rooms open on the sign-in alone.
  auto env = Environment::from({{"HOME", (dir.path() / "home").string()}, {"TESSARIN_EDGE_URL", proxy.base()}});
  auto opened = open_engine(EngineOpen{.profile = profile,
                                       .device_id = *device,
                                       .lock = std::move(*lock),
                                       .env = env,
                                       .auth = auth,
                                       .info = {},
                                       .executor = runtime.executor(),
                                       .clock = rt::system_clock()});
  ASSERT_TRUE(opened) << opened.error().message();
  auto core = std::move(*opened);

  // The registry room of the session's organisation and the device room.
  ASSERT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room("org_main")) == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return relay.hosts() == 1; }, 20s));
  const auto first_host = host_tokens(relay);
  ASSERT_EQ(first_host.size(), 1u);
  EXPECT_TRUE(first_host[0].starts_with("at-")) << first_host[0];

  // A chat of this device reaches its room (seeded, then joined).
  ASSERT_EQ(call(runtime, core->rpc, "Mutate",
                                       R"({"op":"createChat","chatId":"chat-1","deviceId":")" + *device +
                                           R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto host = core->get<dochost::DocHost>();
  ASSERT_TRUE(host);
  auto chat = host->open_chat("chat-1");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(eventually([&] { return fake.open_sockets("chat-1") == 1; }, 30s));

  // Another organisation: the registry room moves, the device room is
  // joined again with the new organisation's token.
  EXPECT_EQ(call(runtime, core->rpc, "SelectOrg", R"({"organizationId":"org_two"})").find("err"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room("org_two")) == 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room("org_main")) == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return host_tokens(relay).size() >= 2 && relay.hosts() == 1; }, 20s));
  const auto hosts = host_tokens(relay);
  EXPECT_NE(hosts.back(), first_host[0]);

  // The chat left its room with the old credentials; it belongs to the
  // organisation left, so it stays out of every room under the new
  // session, while a chat of the new organisation joins its own.
  EXPECT_TRUE(eventually([&] { return logged("chat2 organisation changed; leaving room chat=chat-1") == 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return fake.open_sockets("chat-1") == 0; }, 20s));
  ASSERT_EQ(call(runtime, core->rpc, "Mutate",
                 R"({"op":"createChat","chatId":"chat-2","deviceId":")" + *device +
                     R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto second = host->open_chat("chat-2");
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return fake.open_sockets("chat-2") == 1; }, 30s));
  EXPECT_EQ(fake.open_sockets("chat-1"), 0u);

  // Sign-out: every room's socket closes; the chats stay in the store.
  EXPECT_EQ(call(runtime, core->rpc, "SignOut", ""), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room("org_two")) == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return relay.hosts() == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return fake.open_sockets("chat-2") == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return logged("chat2 credentials removed; leaving room chat=chat-2") == 1; }, 20s));
  // Nothing dials back in while signed out.
  const auto dials = fake.dial_targets().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fake.dial_targets().size(), dials);
  EXPECT_EQ(fake.open_sockets("chat-1"), 0u);
  EXPECT_EQ(fake.open_sockets("chat-2"), 0u);
  // Each in the store of its own organisation: the engine's store moved
  // to the second one's folder with the switch.
  auto store = core->get<sync::DocsStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path().parent_path(), data / "profiles" / auth::account_profile_folder_name("org_two", sign_in.user_id));
  auto left = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  ASSERT_TRUE(left) << left.error().text();
  for (const auto& [id, kept_in] : {std::pair{"chat-1", *left}, std::pair{"chat-2", store}}) {
    auto kept = kept_in->has_snapshot(id);
    EXPECT_TRUE(kept && *kept) << id;
  }

  for (const auto& line : test::LogCapture::instance().lines())
    for (const auto& secret : sign_in.issued_secrets()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  chat->reset();
  second->reset();
  (void)rt::block_on(runtime, shutdown_engine(core, rt::system_clock()));
}

}  // namespace
}  // namespace tessarin::engine::registry_room
