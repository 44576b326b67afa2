// The repository arms through the method table: each answers with its
// reply's JSON, bad params never reach git, and the project arms resolve
// their space (missing, another device's, this device's).
#include "engine/repos/repo_methods.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

struct RepoMethods : RepoTest {
  TempDir dir;
  std::shared_ptr<RepoContext> context{testing::make_context(dir.path())};
  std::map<std::string, registry::Space, std::less<>> spaces;
  std::map<std::string, registry::Chat, std::less<>> chats;
  int fetched = 0;
  std::shared_ptr<const dispatch::MethodTable> table;

  void SetUp() override {
    RepoServices services;
    services.context = context;
    services.fetched = [this] { ++fetched; };
    services.find_space = [this](std::string_view id) -> std::optional<registry::Space> {
      auto it = spaces.find(id);
      if (it == spaces.end()) return std::nullopt;
      return it->second;
    };
    services.find_chat = [this](std::string_view id) -> std::optional<registry::Chat> {
      auto it = chats.find(id);
      if (it == chats.end()) return std::nullopt;
      return it->second;
    };
    services.project_actions = std::make_shared<ProjectActionsStore>(dir / "profile" / "project-actions.json",
                                                                      std::map<std::string, api::StoredProjectActions>{});
    dispatch::MethodTableBuilder builder;
    ASSERT_TRUE(register_repo_methods(builder, std::move(services)));
    table = std::move(builder).freeze();
  }

  // The reply's JSON text, or "error: " and the RPC error's text.
  std::string call(api::Method method, std::string_view params) {
    const auto* arm = table->arm(method);
    if (!arm) return "no arm";
    auto outer = run(arm->run(json::parse(params).value()));
    if (!outer) return "task: " + outer.error().message();
    const auto& result = *outer;
    if (!result) return "error: " + result.error().text();
    return json::write(std::get<json::Value>(*result));
  }

  void add_space(std::string id, std::string device, std::filesystem::path path) {
    registry::Space space;
    space.id = id;
    space.device_id = std::move(device);
    space.path = path.string();
    spaces.emplace(std::move(id), std::move(space));
  }
  void add_chat(std::string id, std::string device, std::optional<std::string> space_id,
                std::optional<std::string> cwd) {
    registry::Chat chat;
    chat.id = id;
    chat.device_id = std::move(device);
    chat.space_id = std::move(space_id);
    chat.cwd = std::move(cwd);
    chats.emplace(std::move(id), std::move(chat));
  }
};

TEST_F(RepoMethods, RepositoryArmsAnswerAndBadParamsStopEarly) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  auto path = json::write(repo.root().string());
  EXPECT_EQ(call(api::Method::ListRepos, "null"), "[]");
  EXPECT_EQ(call(api::Method::AddRepo, R"({"path":)" + path + "}"),
            R"({"path":)" + path + R"(,"name":"proj","defaultBranch":"main"})");
  EXPECT_EQ(call(api::Method::ListRepos, "{}"), "[" + call(api::Method::AddRepo, R"({"path":)" + path + "}") + "]");
  EXPECT_EQ(call(api::Method::ListBranches, R"({"repo":)" + path + "}"), R"(["main"])");
  EXPECT_EQ(call(api::Method::ListRefs, "[" + path + "]"), R"([{"name":"main","current":true}])");
  EXPECT_EQ(call(api::Method::SwitchRef, R"({"repoPath":)" + path + R"(,"refName":"main"})"), R"({"branch":"main"})");
  EXPECT_EQ(call(api::Method::SwitchRef, R"({"repo":)" + path + R"(,"refName":"main"})"),
            "error: bad params: missing field `repoPath`");
  auto history = call(api::Method::ListGitHistory, R"({"cwd":)" + path + R"(,"limit":1})");
  EXPECT_TRUE(history.starts_with(R"({"commits":[{"sha":")")) << history;
  EXPECT_EQ(call(api::Method::SearchGitHistory, R"({"query":"x"})"), "error: bad params: missing field `cwd`");
  EXPECT_EQ(call(api::Method::CreateRepo, R"({"name":"  "})"), "error: Invalid repository name");
  EXPECT_EQ(call(api::Method::CloneRepo, R"({"url":"ext::sh -c id"})"),
            "error: Unsupported repository URL: ext::sh -c id");
  auto view = call(api::Method::GetWorktreeSettings, "null");
  EXPECT_TRUE(view.starts_with(R"({"settings":{"useCustomDirectory":false,"customDirectory":null},)")) << view;
  EXPECT_EQ(call(api::Method::SetWorktreeSettings, R"({"useCustomDirectory":true})"),
            "error: Choose a worktree folder");
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(call(api::Method::FetchAll, R"({"repoPath":)" + path + "}"), R"({"ok":true})");
  EXPECT_EQ(fetched, 1);
  EXPECT_TRUE(call(api::Method::FetchAll, R"({"repoPath":)" + json::write(dir.path().string()) + "}").starts_with("error: git: "));
  EXPECT_EQ(fetched, 1);
}

TEST_F(RepoMethods, ProjectArmsResolveTheirSpace) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  add_space("here", context->device_id, repo.root());
  add_space("there", "other-device", repo.root());
  EXPECT_EQ(call(api::Method::ListProjectActions, R"({"spaceId":"nope"})"), "error: Project space not found");
  EXPECT_EQ(call(api::Method::ListProjectActions, R"({"spaceId":"there"})"),
            "error: Project space belongs to another device");
  EXPECT_EQ(call(api::Method::ListProjectActions, R"({"spaceId":"here"})"),
            R"({"spaceId":"here","actions":[],"importableActions":[],"projectFileIssue":null})");
  EXPECT_EQ(call(api::Method::UpsertProjectAction,
                 R"({"spaceId":"here","action":{"name":"Dev","command":"npm run dev","icon":"play"}})"),
            R"({"spaceId":"here","actions":[{"id":"dev","name":"Dev","command":"npm run dev","icon":"play",)"
            R"("runOnWorktreeCreate":false}],"importableActions":[],"projectFileIssue":null})");
  EXPECT_EQ(call(api::Method::DeleteProjectAction, R"({"spaceId":"here","actionId":"dev"})"),
            R"({"spaceId":"here","actions":[],"importableActions":[],"projectFileIssue":null})");

  // CreateWorktree checks that the space is the repository's.
  GitRepo other("other");
  other.commit("b.txt", "b\n");
  auto other_path = json::write(other.root().string());
  EXPECT_EQ(call(api::Method::CreateWorktree, R"({"repoPath":)" + other_path + R"(,"branch":"main","spaceId":"here"})"),
            "error: Worktree repository does not match project space");
  auto made = call(api::Method::CreateWorktree,
                   R"({"repoPath":)" + json::write(repo.root().string()) + R"(,"branch":"main","spaceId":"here"})");
  EXPECT_TRUE(made.find(R"("branch":"tessarin/)") != std::string::npos) << made;
  EXPECT_EQ(made.find("setupAction"), std::string::npos);
  EXPECT_EQ(made.find("setupError"), std::string::npos);

  // DeleteWorktree removes it and the engine's branch; always ok.
  auto reply = json::parse(made).value();
  auto wt_path = reply.as_object().find("path")->as_string();
  auto branch = reply.as_object().find("branch")->as_string();
  ASSERT_TRUE(std::filesystem::exists(wt_path));
  EXPECT_EQ(call(api::Method::DeleteWorktree,
                 R"({"repo":)" + json::write(repo.root().string()) + R"(,"path":)" + json::write(wt_path) + "}"),
            R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(wt_path));
  EXPECT_EQ(repo.git({"branch", "--list", branch}), "");
  EXPECT_EQ(call(api::Method::DeleteWorktree,
                 R"({"repoPath":)" + json::write(repo.root().string()) + R"(,"worktreePath":"/nowhere"})"),
            R"({"ok":true})");
}

// Every check of the action and its folder is made; the terminal itself
// cannot be opened on this engine.
TEST_F(RepoMethods, RunProjectActionChecksTheChatsCheckoutAndTheAction) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  const auto worktree = repo.parent() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/x", worktree.string()});
  std::filesystem::create_directories(dir / "stray");
  const auto& here = context->device_id;
  add_space("here", here, repo.root());
  add_space("there", "other-device", repo.root());
  add_chat("c-ok", here, "here", worktree.string());
  add_chat("c-far", "other-device", "here", worktree.string());
  add_chat("c-elsewhere", here, "there", worktree.string());
  add_chat("c-no-checkout", here, "here", std::nullopt);
  add_chat("c-stray", here, "here", (dir / "stray").string());
  ASSERT_EQ(call(api::Method::UpsertProjectAction,
                 R"({"spaceId":"here","action":{"name":"Dev","command":"npm run dev","icon":"play"}})")
                .substr(0, 1),
            "{");

  auto run_action = [&](std::string_view space, std::string_view chat, std::string_view action) {
    return call(api::Method::RunProjectAction, R"({"spaceId":")" + std::string(space) + R"(","chatId":")" +
                                                   std::string(chat) + R"(","actionId":")" + std::string(action) +
                                                   R"(","cols":120,"rows":30})");
  };
  const struct {
    std::string_view space, chat, action, reply;
  } cases[] = {
      {"nope", "c-ok", "dev", "error: Project space not found"},
      {"there", "c-ok", "dev", "error: Project space belongs to another device"},
      {"here", "c-none", "dev", "error: Project chat not found"},
      {"here", "c-far", "dev", "error: Project chat belongs to another device"},
      {"here", "c-elsewhere", "dev", "error: Project chat belongs to another space"},
      {"here", "c-no-checkout", "dev", "error: Project chat has no checkout"},
      {"here", "c-stray", "dev", "error: Project chat checkout is unavailable"},
      {"here", "c-ok", "build", "error: Project action not found"},
      {"here", "c-ok", "dev", "error: Terminals are not available on this device"},
      // The space's canvas chat runs in the space's folder, with no chat row.
      {"here", "space-canvas:here", "dev", "error: Terminals are not available on this device"},
      {"here", "space-canvas:", "dev", "error: Project chat not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_action(c.space, c.chat, c.action), c.reply) << c.chat;
  EXPECT_EQ(call(api::Method::RunProjectAction, R"(["here","c-ok","dev"])"),
            "error: bad params: invalid length 3, expected struct RunProjectActionParams with 5 elements");
}

TEST_F(RepoMethods, CreateWorktreeReportsThatTheSetupActionCannotStart) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  add_space("here", context->device_id, repo.root());
  ASSERT_EQ(call(api::Method::UpsertProjectAction,
                 R"({"spaceId":"here","action":{"name":"Install","command":"npm ci","icon":"play",)"
                 R"("runOnWorktreeCreate":true}})")
                .substr(0, 1),
            "{");
  auto made = call(api::Method::CreateWorktree,
                   R"({"repoPath":)" + json::write(repo.root().string()) + R"(,"branch":"main","spaceId":"here"})");
  EXPECT_NE(made.find(R"("setupError":"Terminals are not available on this device")"), std::string::npos) << made;
  EXPECT_EQ(made.find("setupAction"), std::string::npos) << made;
}

}  // namespace
}  // namespace tessarin::engine::repos
