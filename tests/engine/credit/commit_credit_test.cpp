// The commit-credit setting: its file, the cloud rule, the hook files and
// the environment an agent's run receives.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "base/json/codec.hpp"
#include "engine/credit/commit_credit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credit {
namespace {

using Env = std::map<std::string, std::string>;

struct CommitCreditTest : ::testing::Test {
  test::TempDir data;
  test::LogCapture& log = test::LogCapture::instance();
  void SetUp() override { log.clear(); }

  std::shared_ptr<CommitCredit> load(Env engine_env = {}, bool cloud = false) {
    return CommitCredit::load(data.path(), cloud, env::Environment::from(std::move(engine_env)));
  }
  void settings(std::string_view text) { std::ofstream(data / "commit-credit.json") << text; }
  std::shared_ptr<CommitCredit> enabled(Env engine_env = {}) {
    settings(R"({"enabled":true})");
    return load(std::move(engine_env));
  }
};

TEST_F(CommitCreditTest, FlagFromTheSettingsFile) {
  const struct {
    std::optional<std::string_view> file;
    bool enabled;
  } cases[] = {
      {std::nullopt, false},
      {R"({"enabled":true})", true},
      {R"({"other":1,"enabled":true})", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":"yes"})", false},
      {R"({})", false},
      {R"([true])", false},
      {"{not json", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data / "commit-credit.json");
    if (c.file) settings(*c.file);
    EXPECT_EQ(load()->state(), (api::CommitCreditState{c.enabled, false})) << c.file.value_or("(missing)");
  }
}

TEST_F(CommitCreditTest, SetStoresTheFlag) {
  auto credit = load();
  auto on = credit->set_enabled(true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(*on, (api::CommitCreditState{true, false}));
  EXPECT_EQ(credit->state(), *on);
  EXPECT_EQ(load()->state(), *on);  // the next run reads it back
  EXPECT_EQ(*credit->set_enabled(false), (api::CommitCreditState{false, false}));
  EXPECT_EQ(load()->state(), (api::CommitCreditState{false, false}));
  EXPECT_EQ(test::read_file(data / "commit-credit.json"), "{\n  \"enabled\": false\n}");
}

TEST_F(CommitCreditTest, TheSettingsFolderIsMadeWhenMissingAndAPathWithoutOneIsRefused) {
  CommitCredit nested(data / "a" / "b" / "commit-credit.json", data / "git-hooks", false, false, env::Environment::from({}));
  ASSERT_TRUE(nested.set_enabled(true));
  EXPECT_EQ(test::read_file(data / "a" / "b" / "commit-credit.json"), "{\n  \"enabled\": true\n}");

  CommitCredit bare("commit-credit.json", data / "git-hooks", false, false, env::Environment::from({}));
  auto r = bare.set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "settings have no folder");
  EXPECT_EQ(bare.state(), (api::CommitCreditState{false, false}));
}

TEST_F(CommitCreditTest, FailedStoreKeepsTheFlag) {
  std::filesystem::create_directory(data / "commit-credit.json");  // cannot be replaced by a file
  auto credit = load();
  auto r = credit->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("commit credit: saving the setting failed")) << r.error().message();
  EXPECT_EQ(credit->state(), (api::CommitCreditState{false, false}));
}

TEST_F(CommitCreditTest, CloudMachinesAlwaysCredit) {
  settings(R"({"enabled":false})");
  auto credit = load({}, true);
  EXPECT_EQ(credit->state(), (api::CommitCreditState{true, true}));
  auto r = credit->set_enabled(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloud machines always credit Tessarin in their commits.");
  EXPECT_EQ(test::read_file(data / "commit-credit.json"), R"({"enabled":false})");
  Env env;
  credit->add_git_env(env);
  EXPECT_EQ(env.at("GIT_CONFIG_COUNT"), "1");
}

TEST_F(CommitCreditTest, OffLeavesTheRunAlone) {
  Env env{{"GIT_CONFIG_COUNT", "1"}};
  load({{"GIT_CONFIG_KEY_0", "user.name"}})->add_git_env(env);
  EXPECT_EQ(env, (Env{{"GIT_CONFIG_COUNT", "1"}}));
  EXPECT_FALSE(std::filesystem::exists(data / "git-hooks"));
}

TEST_F(CommitCreditTest, OnWritesEveryHookExecutable) {
  auto credit = enabled();
  Env env;
  credit->add_git_env(env);
  const auto hooks = data / "git-hooks";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(hooks)) {
    ++files;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    EXPECT_EQ(test::read_file(entry.path()), hook_script()) << entry.path();
  }
  EXPECT_EQ(files, std::size(hook_names));
  EXPECT_EQ(env, (Env{{"GIT_CONFIG_COUNT", "1"},
                      {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                      {"GIT_CONFIG_VALUE_0", hooks.string()}}));
}

TEST_F(CommitCreditTest, PairsAlreadyPassedKeepTheirPlaces) {
  const Env engine_env{{"GIT_CONFIG_COUNT", "2"},
                       {"GIT_CONFIG_KEY_0", "user.name"},    {"GIT_CONFIG_VALUE_0", "Ada"},
                       {"GIT_CONFIG_KEY_1", "user.email"},   {"GIT_CONFIG_VALUE_1", "ada@example.com"},
                       {"GIT_CONFIG_KEY_2", "stale.key"},    {"GIT_CONFIG_VALUE_01", "not a pair"}};
  const auto hooks = (data / "git-hooks").string();
  const struct {
    std::string_view name;
    Env start;
    Env expected;
  } cases[] = {
      {"count from the engine, its pairs copied",
       {},
       {{"GIT_CONFIG_COUNT", "3"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "Ada"},
        {"GIT_CONFIG_KEY_1", "user.email"}, {"GIT_CONFIG_VALUE_1", "ada@example.com"},
        {"GIT_CONFIG_KEY_2", "core.hooksPath"}, {"GIT_CONFIG_VALUE_2", hooks}}},
      {"the run's own count and pair win",
       {{"GIT_CONFIG_COUNT", " +1 "}, {"GIT_CONFIG_KEY_0", "core.editor"}, {"GIT_CONFIG_VALUE_0", "true"}},
       {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "core.editor"}, {"GIT_CONFIG_VALUE_0", "true"},
        {"GIT_CONFIG_KEY_1", "core.hooksPath"}, {"GIT_CONFIG_VALUE_1", hooks}}},
      {"an unreadable count is 0",
       {{"GIT_CONFIG_COUNT", "two"}},
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", hooks}}},
      {"a count that cannot grow is 0",
       {{"GIT_CONFIG_COUNT", "18446744073709551615"}},
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", hooks}}},
  };
  auto credit = enabled(engine_env);
  for (const auto& c : cases) {
    Env env = c.start;
    credit->add_git_env(env);
    EXPECT_EQ(env, c.expected) << c.name;
  }
}

TEST_F(CommitCreditTest, HooksRewrittenOnlyWhereTheyDiffer) {
  auto credit = enabled();
  ASSERT_TRUE(credit->write_hooks());
  const auto hooks = data / "git-hooks";
  auto changed = hooks / "commit-msg";
  auto same = hooks / "pre-commit";
  std::string script(hook_script());
  script.back() = ' ';
  std::ofstream(changed, std::ios::binary | std::ios::trunc) << script;
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(same, old_time);
  std::filesystem::last_write_time(changed, old_time);

  ASSERT_TRUE(credit->write_hooks());
  EXPECT_EQ(test::read_file(changed), hook_script());
  EXPECT_NE(std::filesystem::last_write_time(changed), old_time);
  EXPECT_EQ(std::filesystem::last_write_time(same), old_time);
  for (const auto& entry : std::filesystem::directory_iterator(hooks))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST_F(CommitCreditTest, HooksThatCannotBeWrittenLeaveTheRunWithoutCredit) {
  auto credit = enabled();
  std::ofstream(data / "git-hooks") << "a file, not a folder";
  Env env{{"A", "b"}};
  credit->add_git_env(env);
  EXPECT_EQ(env, (Env{{"A", "b"}}));
  EXPECT_EQ(log.lines_with("commit credit: writing git hooks failed").size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::credit
