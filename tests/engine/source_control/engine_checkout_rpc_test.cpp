// GetChangeRequestRepository and WatchCheckoutChangeRequest through the
// real engine program over a WebSocket client, with the real gh and git,
// the fake GitHub and a fake ssh on the engine's PATH: the repository of a
// checkout behind an SSH host alias and under an old name that GitHub
// reports renamed; a watch that emits once, then on a branch switch, then
// when a pull request is opened for the branch on the fake; the repository
// list refused as a Cloud call.
#include <string>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_github.hpp"
#include "support/fake_ssh.hpp"
#include "support/git_repo.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::source_control {
namespace {

std::string fixture(const std::string& pull_requests) {
  return R"({"viewer":"octo","fail":null,"repositories":[{"nameWithOwner":"o/r","aliases":["old/r"],)"
         R"("defaultBranch":"main","pullRequests":[)" + pull_requests + "]}]}";
}

struct EngineCheckout : ::testing::Test {
  test::FakeGithub github{fixture("")};
  test::FakeSsh ssh{{{"gh-alias", "github.com"}}};
  apps::testing::RunningEngine running;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file("/usr/bin/gh", "gh"));
    running.env["GH_CONFIG_DIR"] = github.config_dir().string();
    running.env["GH_NO_UPDATE_NOTIFIER"] = "1";
    running.env["PATH"] = ssh.bin().string() + ":/usr/bin:/bin";
  }
  std::string add_chat(const std::string& id, const std::filesystem::path& cwd) {
    return running.call("Mutate", R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" + running.device +
                                      R"(","cwd":")" + cwd.string() +
                                      R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
  }
  static std::filesystem::path checkout(test::GitRepo& repo, const std::string& remote_url) {
    repo.commit("a.txt", "a");
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.git({"remote", "add", "origin", remote_url});
    return std::filesystem::canonical(repo.root());
  }
};

TEST_F(EngineCheckout, RepositoryThroughAnAliasAndARename) {
  test::GitRepo repo;
  auto folder = checkout(repo, "git@gh-alias:old/r.git");
  running.start();
  ASSERT_EQ(add_chat("chat-alias", folder), R"({"ok":true})");
  const auto cwd = json::write(json::Value(folder.string()));

  EXPECT_EQ(running.call("GetChangeRequestRepository", R"({"cwd":)" + cwd + "}"), R"("old/r")");
  EXPECT_NE(ssh.calls().find("-G gh-alias"), std::string::npos);
  EXPECT_EQ(running.call("GetChangeRequestRepository", R"({"cwd":)" + cwd + R"(,"repository":"O/R"})"), R"("o/r")");
  EXPECT_EQ(running.call("GetChangeRequestRepository", R"({"cwd":)" + cwd + R"(,"repository":"x/y"})"), "null");
  EXPECT_EQ(running.call("GetChangeRequestRepository", R"({"cwd":"/nowhere/known"})"),
            R"(err: "cwd is not a known checkout on this device")");
  running.stop();
}

TEST_F(EngineCheckout, WatchEmitsOnceThenOnABranchSwitchAndAnOpenedPullRequest) {
  test::GitRepo repo;
  auto folder = checkout(repo, "https://github.com/o/r.git");
  running.start();
  ASSERT_EQ(add_chat("chat-watch", folder), R"({"ok":true})");
  auto& client = *running.client;
  const std::uint64_t id = 900;
  client.send(id, "WatchCheckoutChangeRequest", R"({"cwd":)" + json::write(json::Value(folder.string())) + "}");
  auto opened = client.read();
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::write(*opened), R"({"id":900,"ok":{"stream":true}})");

  auto first = client.next_item(id, std::chrono::seconds(30));
  ASSERT_TRUE(first.is_object()) << test::read_file(github.log()) << test::read_file(running.home.data / "logs" / "engine.log");
  EXPECT_EQ(first.find("branch")->as_string(), "feature");
  EXPECT_EQ(first.find("cwd")->as_string(), folder.string());
  EXPECT_EQ(first.find("deviceId")->as_string(), running.device);
  EXPECT_TRUE(first.find("changeRequest")->is_null());
  EXPECT_FALSE(client.item_within(std::chrono::seconds(3))) << "nothing while nothing changes";

  repo.git({"checkout", "-q", "-b", "other"});
  auto switched = client.next_item(id, std::chrono::seconds(30));
  ASSERT_TRUE(switched.is_object());
  EXPECT_EQ(switched.find("branch")->as_string(), "other");
  EXPECT_TRUE(switched.find("changeRequest")->is_null());

  github.set_fixture(fixture(R"({"number":12,"title":"Other work","state":"OPEN","headRefName":"other"})"));
  auto found = client.next_item(id, std::chrono::seconds(75));
  ASSERT_TRUE(found.is_object()) << test::read_file(github.log()) << test::read_file(running.home.data / "logs" / "engine.log");
  const auto* pr = found.find("changeRequest");
  ASSERT_TRUE(pr && pr->is_object());
  EXPECT_EQ(pr->find("number")->as_uint(), 12u);
  EXPECT_EQ(pr->find("url")->as_string(), "https://github.com/o/r/pull/12");
  EXPECT_EQ(pr->find("headRef")->as_string(), "other");
  running.client->cancel(id);
  running.stop();
}

// Without a credentials service the repository list is the Cloud's, and
// this engine has no Cloud client.
TEST_F(EngineCheckout, GithubRepositoriesAreTheCloudsToList) {
  running.start();
  EXPECT_EQ(running.call("ListGithubRepos", R"({"query":"web"})"),
            "err: \"Cloud needs a signed-in Tessarin account with sync on. Sign in from Settings \u2192 Account.\"");
  running.stop();
}

}  // namespace
}  // namespace tessarin::engine::source_control
