// A Cloud runner's engine opened against the fake edge: the session runtime
// asks the credentials service before an agent starts, so a login the vault
// rotated since start-up is installed before the run, in the engine's
// managed Codex home, and Codex is started with that home.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/auth/auth.hpp"
#include "engine/credentials/credentials.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/lifetime/device_id.hpp"
#include "engine/sessions/session_mock.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/startup/shutdown.hpp"
#include "support/agent_credentials.hpp"
#include "support/eventually.hpp"
#include "support/fake_edge.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credentials {
namespace {

using namespace std::chrono_literals;

std::array<std::byte, 32> runner_key(test::FakeEdge& edge, const std::string& device) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &raw);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  std::array<std::byte, 32> seed{};
  std::string public_key(32, '\0');
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &len);
  edge.set_runner(device, public_key, R"({"id":"s-1"})");
  return seed;
}

TEST(RunnerSessions, ACodexStartInstallsTheVaultsCurrentLoginInTheManagedHomeAndRunsWithIt) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  const auto managed = data / "codex-home";
  const auto first = test::unsigned_jwt(R"({"email":"runner@example.com","exp":4102444800})");
  const auto rotated = test::unsigned_jwt(R"({"email":"runner@example.com","exp":4102444900})");
  test::FakeEdge edge;
  edge.set_grant(test::FakeEdge::grant_with_logins(first));
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  // The engine's clock: the grant cache lapses when the test says.
  rt::SimClock clock;
  RunnerIdentity identity{
      .config = {.org_id = "org-1", .user_id = "u1", .device_id = "cloud-runner1", .edge_url = edge.base()},
      .key = {.seed = runner_key(edge, "cloud-runner1"), .public_key = {}}};
  auto auth = auth::for_runner(identity, data, rt::system_clock());
  auth->bind(runtime.executor(), {.clock = rt::system_clock()});

  std::filesystem::create_directories(data);
  auto lock = EngineLock::acquire(data, {0, 0ms});
  ASSERT_TRUE(lock);
  auto device = load_or_create_device_id(data);
  ASSERT_TRUE(device);
  const auto folder = data / "profiles" / "local";
  auto env = Environment::from({{"HOME", (dir.path() / "home").string()},
                                {"TESSARIN_DEVICE_PLATFORM", "cloud"},
                                {"TESSARIN_GITHUB_API_URL", "http://127.0.0.1:9"}});
  auto opened = open_engine(EngineOpen{.profile = {data, folder, folder / "uploads", "org-1", "u1", WorkspaceScope::Local},
                                       .device_id = *device,
                                       .lock = std::move(*lock),
                                       .env = env,
                                       .auth = auth,
                                       .info = {},
                                       .ipc_port = std::nullopt,
                                       .executor = runtime.executor(),
                                       .clock = clock});
  ASSERT_TRUE(opened) << opened.error().message();
  auto core = std::move(*opened);
  auto codex_token = [&] {
    auto auth_json = json::parse(test::read_file(managed / "auth.json"));
    const auto* tokens = auth_json ? auth_json->find("tokens") : nullptr;
    return tokens ? tokens->find("access_token")->as_string() : std::string();
  };
  // The start-up's task installs the grant's login.
  ASSERT_TRUE(test::eventually([&] { return codex_token() == first; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".codex" / "auth.json"));

  // The vault rotates the login; once the cached grant lapses, the next
  // start installs the new one before the agent runs.
  edge.set_grant(test::FakeEdge::grant_with_logins(rotated));
  clock.advance(grant_cache_lifetime + 1s);
  auto agent = std::make_shared<sessions::testing::SessionMock>(rt::system_clock(), doc::HarnessKind::Codex);
  core->get<harness::HarnessRegistry>()->insert_ready(doc::HarnessKind::Codex, agent);
  auto sessions = core->get<sessions::Sessions>();
  ASSERT_TRUE(sessions);
  harness::SessionStart request;
  request.prompt = "hello";
  request.cwd = dir.path().string();
  request.harness = doc::HarnessKind::Codex;
  auto started = rt::block_on(
      runtime, sessions->start_turn(sessions::TurnStart{.chat_id = "chat-1", .kind = doc::HarnessKind::Codex, .request = request}));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(test::eventually([&] { return !agent->requests.empty(); }, 30s));
  EXPECT_EQ(codex_token(), rotated);
  EXPECT_EQ(agent->requests[0].env.at("CODEX_HOME"), managed.string());

  rt::block_on(runtime, sessions->shut_down_all());
  (void)rt::block_on(runtime, shutdown_engine(core, rt::system_clock()));
}

}  // namespace
}  // namespace tessarin::engine::credentials
