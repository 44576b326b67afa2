// CloneRepo through the repository arms with the credentials service's
// clone step bound in, as the engine binds it: the grant is fetched and
// written before git clones (a clone succeeds with no note), a failing
// clone carries the vault's reason, and a dropped grant is asked again on
// the next clone.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/credentials/credentials.hpp"
#include "engine/repos/repo_methods.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credentials {
namespace {

struct CloneThroughArms : ::testing::Test {
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  std::filesystem::path home = dir / "home";
  // What the vault answers (a grant's JSON, or an error text) and how often
  // it was asked; what git's store held when the clone ran.
  Result<std::string> answer = std::string(R"({"github":{"token":"ghs_clone_token"}})");
  int asked = 0;
  std::shared_ptr<Credentials> credentials;
  std::shared_ptr<const dispatch::MethodTable> table;

  void SetUp() override {
    std::filesystem::create_directories(home);
    auto vault = std::make_shared<dispatch::VaultAccess>(
        dispatch::VaultAccess{.fetch = [this]() -> rt::Awaitable<Result<dispatch::VaultGrant>> {
          ++asked;
          if (!answer) co_return std::unexpected(answer.error());
          co_return json::read<dispatch::VaultGrant>(std::string_view(*answer));
        }});
    credentials = std::make_shared<Credentials>(CredentialsOptions{
        .vault = vault,
        .http = nullptr,
        .clock = rt::system_clock(),
        .git = GitHome{.home = home, .env = env::Environment::from_process(), .clock = rt::system_clock()},
        .logins = {},
        .executor = runtime.executor()});
    std::weak_ptr<Credentials> weak = credentials;
    auto store = repos::WorktreeSettingsStore::open(dir / "data", home, std::nullopt);
    repos::RepoServices services;
    services.context = std::make_shared<repos::RepoContext>(dir / "data", "device-1", std::move(store),
                                                            env::Environment::from_process(), rt::system_clock());
    services.clone_credentials = std::make_shared<repos::CloneCredentials>(
        repos::CloneCredentials{.refresh = [weak]() -> rt::Awaitable<std::optional<std::string>> {
          auto held = weak.lock();
          if (!held) co_return std::nullopt;
          co_return co_await held->refresh_clone_credentials();
        }});
    dispatch::MethodTableBuilder builder;
    ASSERT_TRUE(repos::register_repo_methods(builder, std::move(services)));
    table = std::move(builder).freeze();
  }

  std::string clone(const std::string& url, const std::filesystem::path& parent) {
    const auto* arm = table->arm(api::Method::CloneRepo);
    if (!arm) return "no arm";
    json::Object params;
    params.set("url", json::Value(url));
    params.set("parent", json::Value(parent.string()));
    auto outer = rt::block_on(runtime, arm->run(api::params_envelope(json::Value(std::move(params)))));
    if (!outer) return "task: " + outer.error().message();
    if (!*outer) return "error: " + outer->error().text();
    return json::write(std::get<json::Value>(**outer));
  }
};

TEST_F(CloneThroughArms, TheGrantIsWrittenBeforeTheCloneAndAFailureCarriesTheVaultsReason) {
  test::GitRepo source;
  source.commit("app.txt", "v1\n", "first");
  const auto parent = dir / "clones";
  std::filesystem::create_directories(parent);

  auto cloned = clone(source.root().string(), parent);
  EXPECT_TRUE(cloned.starts_with(R"({"path":")")) << cloned;
  EXPECT_TRUE(std::filesystem::exists(parent / source.root().filename() / "app.txt")) << cloned;
  EXPECT_EQ(test::read_file(home / ".git-credentials"), "https://x-access-token:ghs_clone_token@github.com\n");
  EXPECT_EQ(asked, 1);

  // Not connected: the store goes, and the clone's failure says why.
  answer = std::string("{}");
  credentials->drop_github_grant();
  auto missing = clone((dir / "nowhere.git").string(), parent);
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  EXPECT_TRUE(missing.ends_with(" (no GitHub access: the vault grants no GitHub credential)")) << missing;
  EXPECT_FALSE(std::filesystem::exists(home / ".git-credentials"));
  EXPECT_EQ(asked, 2);

  // The vault unreachable: its text is the note, also on a bad parent.
  answer = fail("Couldn't reach Tessarin Cloud: timed out");
  auto unreachable = clone(source.root().string(), dir / "no-such-parent");
  EXPECT_EQ(unreachable, "error: No such folder: " + (dir / "no-such-parent").string() +
                             " (no GitHub access: Couldn't reach Tessarin Cloud: timed out)");
  EXPECT_EQ(asked, 3) << "a refusal is never kept";
}

}  // namespace
}  // namespace tessarin::engine::credentials
