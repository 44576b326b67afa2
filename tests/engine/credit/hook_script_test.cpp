// The hook script with real git: the trailer lands once, the repository's
// own hooks keep running and deciding, and the engine's folder never calls
// itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sys/wait.h>

#include "engine/credit/commit_credit.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credit {
namespace {

// Runs real git in a throwaway repository with the environment that CommitCredit gives an agent,
// and reads the outcome from exit codes, output and the last commit message. The fixture turns
// credit on, builds one `env -i` command prefix from the variables of add_git_env, and sends its
// git commands through that prefix. Tests then place hooks where a user could have them and check
// two things together: the user's hook still runs and can refuse, and the trailer appears exactly
// once.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command and collects its output and exit code. The status stays -1 when the pipe
// can't be opened, and is also -1 when the shell ended by a signal, so neither passes for success.
Ran sh(const std::string& command) {
  Ran ran;
  // The redirect binds to the last simple command: for `cd X && Y` it is Y's error output that
  // joins the captured text.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) ran.output.append(buf, n);
  // pclose waits for the shell to end, so files the command wrote are there when sh returns.
  int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// Quotes text for the shell; the text must not contain a single quote itself. Commit messages pass
// through here too, as a path made from the string, and newlines inside them survive the quoting.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Writes a script and makes it runnable, replacing an earlier one of the same name. The temporary
// stream closes at the end of its statement, so the text is on disk before git can start the
// script.
void executable(const std::filesystem::path& path, std::string_view script) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << script;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The members depend on their order: root must exist before home and repo are derived from it.
struct HookScript : ::testing::Test {
  test::TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path repo = root / "repo";
  std::shared_ptr<CommitCredit> credit;
  std::string agent_env;  // what an agent's git runs with

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(repo);
    std::filesystem::create_directories(root / "data");
    // Must be written before load, which reads the stored setting; with credit off the trailer
    // checks below would have nothing to find.
    std::ofstream(root / "data" / "commit-credit.json") << R"({"enabled":true})";
    credit = CommitCredit::load(root / "data", false, env::Environment::from({}));
    std::map<std::string, std::string> env;
    credit->add_git_env(env);
    // The three are GIT_CONFIG_COUNT and the key and value numbered 0.
    ASSERT_EQ(env.size(), 3u);
    // `env -i` starts from nothing, and the empty HOME with GIT_CONFIG_NOSYSTEM keeps the
    // machine's own git settings out of the tests. PATH is expanded by the outer shell, before env
    // clears it.
    agent_env = "env -i PATH=\"$PATH\" HOME=" + q(home) + " GIT_CONFIG_NOSYSTEM=1";
    for (const auto& [k, v] : env) agent_env += " " + k + "=" + q(v);
    ASSERT_EQ(git("init -q -b main").status, 0);
    // Git refuses to commit without an identity, and the cleared environment supplies none.
    ASSERT_EQ(git("config user.name Ada").status, 0);
    ASSERT_EQ(git("config user.email ada@example.com").status, 0);
  }

  Ran git(const std::string& args) { return sh(agent_env + " git -C " + q(repo) + " " + args); }
  // --allow-empty lets a test commit without preparing a file, so the outcome rests on the hooks
  // alone.
  Ran commit(const std::string& message) { return git("commit -q --allow-empty -m " + q(message)); }
  std::string last_message() { return git("log -1 --format=%B").output; }
  // Counts occurrences in the last message; 1 is the wanted answer, as 0 means the trailer was not
  // added and 2 that it was added twice.
  std::size_t trailers() {
    auto text = last_message();
    std::size_t n = 0;
    for (auto pos = text.find(credit_trailer); pos != std::string::npos; pos = text.find(credit_trailer, pos + 1)) ++n;
    return n;
  }
};

TEST_F(HookScript, CommitGetsTheTrailerOnce) {
  auto r = commit("first");
  ASSERT_EQ(r.status, 0) << r.output;
  // A blank line separates subject and trailer. The two newlines at the end are the message's own
  // and the one git log prints after it.
  EXPECT_EQ(last_message(), "first\n\n" + std::string(credit_trailer) + "\n\n");
  // The message already carries the trailer, as when the agent wrote it itself, and the hook must
  // not add a second.
  r = commit("second\n\n" + std::string(credit_trailer));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(trailers(), 1u);
}

TEST_F(HookScript, RepositoryHooksStillRun) {
  // The marker goes into the git folder, so a file there proves that the repository's hook ran
  // although the engine's hooks path is in force.
  executable(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho ran > \"$(git rev-parse --git-dir)/pre-commit-ran\"\n");
  auto r = commit("with hook");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(repo / ".git" / "pre-commit-ran"));
  EXPECT_EQ(trailers(), 1u);

  executable(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 3\n");
  r = commit("refused");
  EXPECT_NE(r.status, 0);
  // The exit code alone could hide a commit made anyway, so the last message is checked to be the
  // earlier one.
  EXPECT_EQ(last_message().find("refused"), std::string::npos);
}

TEST_F(HookScript, RepositoryHooksPathDecidesCommitMsg) {
  auto own = root / "own-hooks";
  // Git ranks settings from the environment above those in the repository's config, so git itself
  // goes to the engine's folder. The repository's own path takes effect because the engine's
  // script hands on to it.
  ASSERT_EQ(git("config core.hooksPath " + q(own)).status, 0);
  // This hook edits the message file, so its line and the engine's trailer must both survive in
  // the same commit.
  executable(own / "commit-msg", "#!/bin/sh\necho 'Reviewed-by: Bo <bo@example.com>' >> \"$1\"\n");
  auto r = commit("mine");
  ASSERT_EQ(r.status, 0) << r.output;
  auto message = last_message();
  EXPECT_NE(message.find("Reviewed-by: Bo"), std::string::npos) << message;
  EXPECT_EQ(trailers(), 1u);

  executable(own / "commit-msg", "#!/bin/sh\nexit 1\n");
  r = commit("no");
  EXPECT_NE(r.status, 0);
  // The newline in the search text matches the refused subject as a whole line, not a stray "no"
  // inside another word.
  EXPECT_EQ(last_message().find("no\n"), std::string::npos);
}

// The hooks path is the one the user's own git finds: through an include,
// a conditional include, the XDG file, the worktree's own settings and the
// user's own environment pair. Each names a pre-commit that refuses, and the
// agent's commit is refused.
TEST_F(HookScript, TheHooksPathTheUsersGitFindsDecidesTheAgentsCommit) {
  const auto hooks = root / "user-hooks";
  executable(hooks / "pre-commit", "#!/bin/sh\necho refused by the user >&2\nexit 7\n");
  const std::string named = "[core]\n\thooksPath = " + hooks.string() + "\n";
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  // The conditional include is matched against the repository's location, so its pattern is built
  // from the resolved path in case the temporary folder is reached through a link. The trailing
  // slash added below makes it match everything under that folder, the .git folder included.
  const auto canonical_repo = std::filesystem::canonical(repo);
  const struct {
    std::string name;
    std::function<void()> set, unset;
  } cases[] = {
      {"an include of ~/.gitconfig",
       [&] {
         write(root / "included.conf", named);
         write(home / ".gitconfig", "[include]\n\tpath = " + (root / "included.conf").string() + "\n");
       },
       [&] { std::filesystem::remove(home / ".gitconfig"); }},
      {"a conditional include for the repository's folder",
       [&] {
         write(root / "conditional.conf", named);
         write(home / ".gitconfig", "[includeIf \"gitdir:" + canonical_repo.string() + "/\"]\n\tpath = " +
                                        (root / "conditional.conf").string() + "\n");
       },
       [&] { std::filesystem::remove(home / ".gitconfig"); }},
      {"the XDG file", [&] { write(home / ".config" / "git" / "config", named); },
       [&] { std::filesystem::remove(home / ".config" / "git" / "config"); }},
      {"the worktree's own settings",
       [&] {
         // The extension has to be on first: without it `--worktree` writes to the repository's
         // ordinary config. Unsetting it afterwards makes git ignore the worktree file, so the
         // hooks path goes away with it.
         ASSERT_EQ(git("config extensions.worktreeConfig true").status, 0);
         ASSERT_EQ(git("config --worktree core.hooksPath " + q(hooks)).status, 0);
       },
       [&] { ASSERT_EQ(git("config --unset extensions.worktreeConfig").status, 0); }},
  };
  // Each case is set, tried, undone and tried again. The second commit must succeed, which shows
  // that the refusal came from this case's setting and that nothing leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    auto r = commit("not for this case");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("refused by the user"), std::string::npos) << r.output;
    // In the first case the branch has no commit yet; git log then prints an error, which doesn't
    // contain the text either.
    EXPECT_EQ(last_message().find("not for"), std::string::npos);
    c.unset();
    r = commit("for this case");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(trailers(), 1u);
  }

  // The user's own pair, which the agent's start environment inherits
  // below the engine's.
  auto inherited = CommitCredit::load(
      root / "data", false,
      env::Environment::from({{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                              {"GIT_CONFIG_VALUE_0", hooks.string()}}));
  // The count says that index 0 is already taken, so the engine must add its pair after it and
  // raise the count to 2; starting again at 0 would push the user's pair out.
  std::map<std::string, std::string> env{{"GIT_CONFIG_COUNT", "1"}};
  inherited->add_git_env(env);
  ASSERT_EQ(env["GIT_CONFIG_COUNT"], "2");
  // The prefix is built anew, since agent_env holds the variables of the fixture's credit and not
  // those of the inherited one.
  std::string with_pair = "env -i PATH=\"$PATH\" HOME=" + q(home) + " GIT_CONFIG_NOSYSTEM=1";
  for (const auto& [k, v] : env) with_pair += " " + k + "=" + q(v);
  auto r = sh(with_pair + " git -C " + q(repo) + " commit -q --allow-empty -m " + q("not for the pair"));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("refused by the user"), std::string::npos) << r.output;
  EXPECT_EQ(last_message().find("not for"), std::string::npos);
}

// The hooks git runs beyond a commit's own: a reference transaction and an
// index change run the repository's hooks for the agent's commit; and a
// push to a repository on this machine still runs that repository's own
// receiving hooks, which decide.
TEST_F(HookScript, EveryHookGitRunsReachesTheRepositorysOwn) {
  const auto marks = root / "marks";
  std::filesystem::create_directories(marks);
  // The hooks drain their input with cat before leaving the mark, so git isn't left writing to a
  // closed pipe when it sends ref updates.
  for (const std::string name : {"reference-transaction", "post-index-change"})
    executable(repo / ".git" / "hooks" / name, "#!/bin/sh\ncat >/dev/null\ntouch " + q(marks / name) + "\n");
  std::ofstream(repo / "a.txt") << "a\n";
  // Staging a real file makes git write the index; an empty commit would not be a sure trigger for
  // post-index-change.
  ASSERT_EQ(git("add a.txt").status, 0);
  auto r = commit("with a file");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(marks / "reference-transaction"));
  EXPECT_TRUE(std::filesystem::exists(marks / "post-index-change"));
  EXPECT_EQ(trailers(), 1u);

  const auto bare = root / "bare.git";
  // The receiving repository is created with plain sh, outside the agent's environment.
  ASSERT_EQ(sh("git init -q --bare " + q(bare)).status, 0);
  executable(bare / "hooks" / "pre-receive", "#!/bin/sh\ncat >/dev/null\necho not here >&2\nexit 1\n");
  r = git("push -q " + q(bare) + " main");
  EXPECT_NE(r.status, 0) << r.output;
  // The text comes from the receiving side's pre-receive hook, so the push failed for that reason
  // and not another.
  EXPECT_NE(r.output.find("not here"), std::string::npos) << r.output;
  // The branch must be absent on the receiving side: the refusal really kept the ref out.
  EXPECT_NE(sh("git -C " + q(bare) + " rev-parse --verify -q main").status, 0);
}

TEST_F(HookScript, EnginesOwnFolderAsTheRepositoryHooksPath) {
  // Handing on to the repository's hooks path would here lead straight back to the engine's
  // script. The commit must still finish, with one trailer.
  ASSERT_EQ(git("config core.hooksPath " + q(credit->hooks_dir())).status, 0);
  auto r = commit("loop?");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(trailers(), 1u);
}

TEST_F(HookScript, EmptyMessageFileArgumentAddsNothing) {
  // Runs the script directly, without git, with an empty string as the message file. It must
  // succeed silently.
  auto r = sh("cd " + q(repo) + " && " + agent_env + " " + q(credit->hooks_dir() / "commit-msg") + " ''");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace tessarin::engine::credit
