// The engine program against projects whose own git configuration names
// programs (a marker file notes each one that runs): a diff of a project
// whose submodule an agent owns through work-tree writes, fetches asked for
// and the background fetch of a git trigger, a branch switch and a new
// worktree with the repository's own smudge filter, diffs and fetches while
// the configuration is swapped under them. None of them runs; the user's
// own global filter does. A refused clone whose URL holds a line break and
// a terminal escape writes neither raw to the log. And a full data folder
// stops no diff, branch list or switch of a repository elsewhere; with no
// room anywhere, the refusal names each folder and why.
#include <atomic>
#include <chrono>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "support/alternating_file.hpp"
#include "support/eventually.hpp"
#include "support/git_http_server.hpp"
#include "support/planted_programs.hpp"
#include "support/git_repo.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using apps::testing::RunningEngine;
using test::git_ok;
using ::tessarin::test::Programs;

std::string create_space(RunningEngine& e, const std::filesystem::path& folder) {
  return e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":)" +
                              json_quoted(folder.string()) + "}");
}

std::string save_git_trigger(RunningEngine& e) {
  return e.call(
      "SaveAutomation",
      R"({"confirmFullAccess":true,"automation":{"name":"On push","projectId":"s1",)"
      R"("triggers":[{"kind":"git","events":["branch_updated"],"branches":["main"],"fetchIntervalMinutes":1}],)"
      R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Review"},)"
      R"("delivery":{"notify":"never"}}})");
}

// An engine and a project with one commit whose submodule's own
// configuration (owned through the work tree) names programs.
struct ProjectWithOwnedSubmodule {
  RunningEngine e;
  test::GitRepo project{"project"};
  Programs programs;
  ProjectWithOwnedSubmodule() {
    project.commit("README.md", "hello\n", "first");
    ::tessarin::test::add_owned_submodule(project.root(), project.parent());
    ::tessarin::test::trap_submodule(project.root(), programs);
  }
};

TEST(RepositoryCommandsEngine, ADiffRunsNothingASubmoduleOwnedThroughTheWorkTreeNames) {
  ProjectWithOwnedSubmodule fixture;
  auto& [e, project, programs] = fixture;
  ASSERT_NO_FATAL_FAILURE(e.start());

  const auto diff = e.call("GetCheckoutDiff", R"({"cwd":)" + json_quoted(project.root().string()) + "}");
  ASSERT_TRUE(json::parse(diff).has_value()) << diff;
  EXPECT_FALSE(diff.starts_with("err")) << diff;
  EXPECT_EQ(programs.fired(), "");

  // Git left to itself runs the submodule's filter.
  test::run_git_sync(project.root(), {"status", "--porcelain"});
  EXPECT_NE(programs.fired().find("submodule-clean"), std::string::npos);
}

// Remotes that would run the repository's SSH command, proxy and credential
// helper, and a submodule the fetch would recurse into; the loopback host
// that wants a login is fetched last, so its request shows that the
// remotes before it were fetched.
TEST(RepositoryCommandsEngine, FetchesAskedForAndInTheBackgroundRunNoTransportTheRepositoryNames) {
  ProjectWithOwnedSubmodule fixture;
  auto& [e, project, programs] = fixture;
  test::TempDir served;
  test::GitHttpServer host(served.path(), test::GitLogin{"u", "p"});
  project.git({"remote", "add", "a-ssh", "ssh://example.invalid/x.git"});
  project.git({"remote", "add", "b-proxy", "git://127.0.0.1:9/x.git"});
  project.git({"remote", "add", "c-http", host.url("x.git")});
  project.git({"config", "core.sshCommand", programs.trap("repo-ssh")});
  project.git({"config", "core.gitProxy", programs.trap("repo-proxy")});
  project.git({"config", "credential.helper", "!" + programs.trap("repo-helper")});
  ASSERT_NO_FATAL_FAILURE(e.start());

  const auto fetched = e.call("FetchAll", R"({"repoPath":)" + json_quoted(project.root().string()) + "}");
  EXPECT_TRUE(fetched.starts_with("err")) << fetched;
  EXPECT_GT(host.challenges(), 0);
  EXPECT_EQ(programs.fired(), "");

  ASSERT_EQ(create_space(e, project.root()), R"({"ok":true})");
  const int before = host.challenges();
  const auto saved = save_git_trigger(e);
  ASSERT_FALSE(saved.starts_with("err")) << saved;
  // The trigger's watcher fetches at once.
  EXPECT_TRUE(test::eventually([&] { return host.challenges() > before; })) << e.engine->err();
  EXPECT_EQ(programs.fired(), "");
}

// A partial clone at format version 0 whose HEAD's blob of a.txt is not
// there (HEAD went back to a commit the clone never checked out), so a
// diff fetches it; each row makes origin a promisor as git reads the
// setting, beside a planted upload-pack.
TEST(RepositoryCommandsEngine, ADiffOfAPartialCloneRunsNoUploadPackHoweverItsPromisorIsSpelled) {
  RunningEngine e;
  test::GitRepo work{"work"};
  work.commit("a.txt", "one\n", "first");
  work.commit("a.txt", "two\n", "second");
  const auto bare = work.parent() / "upstream.git";
  git_ok(work.parent(), {"clone", "-q", "--bare", work.root().string(), bare.string()});
  git_ok(bare, {"config", "uploadpack.allowFilter", "true"});
  const auto partial = work.parent() / "partial";
  git_ok(work.parent(), {"clone", "-q", "--filter=blob:none", "file://" + bare.string(), partial.string()});
  git_ok(partial, {"reset", "-q", "--soft", "HEAD~1"});
  ASSERT_NE(git_ok(partial, {"rev-list", "--objects", "--missing=print", "HEAD"}).find("\n?"), std::string::npos);
  for (const char* key : {"extensions.partialClone", "remote.origin.promisor", "remote.origin.partialCloneFilter"})
    test::run_git_sync(partial, {"config", "--unset-all", key});
  git_ok(partial, {"config", "core.repositoryFormatVersion", "0"});
  ASSERT_EQ(test::run_git_sync(partial, {"config", "--get-regexp", "promisor|partialclone"}).out, "");
  Programs programs;
  git_ok(partial, {"config", "remote.origin.uploadpack", programs.trap("repo-uploadpack")});
  ASSERT_NO_FATAL_FAILURE(e.start());

  struct Row {
    std::string key;
    std::optional<std::string> value;  // none: the bare key
  };
  const Row rows[] = {{"promisor", "yes"}, {"promisor", "1"},   {"promisor", "On"},
                      {"promisor", "TRUE"}, {"promisor", std::nullopt}, {"partialclonefilter", "blob:none"}};
  int n = 0;
  for (const auto& row : rows) {
    const auto shown = row.key + "=" + row.value.value_or("(bare)");
    if (row.value) git_ok(partial, {"config", "remote.origin." + row.key, *row.value});
    else test::write_file(partial / ".git" / "config",
                          test::read_file(partial / ".git" / "config") + "[remote \"origin\"]\n\t" + row.key + "\n");
    // New content each time, so that no diff is an earlier one's.
    test::write_file(partial / "a.txt", "changed " + std::to_string(++n) + "\n");
    const auto diff = e.call("GetCheckoutDiff", R"({"cwd":)" + json_quoted(partial.string()) + "}");
    EXPECT_EQ(programs.fired(), "") << shown << ": " << diff;

    // Git left to itself fetches through the planted program.
    test::run_git_sync(partial, {"diff", "HEAD"});
    EXPECT_NE(programs.fired().find("repo-uploadpack"), std::string::npos) << shown;
    programs.reset();
    git_ok(partial, {"config", "--unset", "remote.origin." + row.key});
  }
}

// A file of HOME named as the cookie jar of an http origin that sets a
// cookie: neither the fetch asked for nor a git trigger's fetch writes it,
// whether the repository names it for every URL or for the origin's.
TEST(RepositoryCommandsEngine, AFetchWritesNoCookieFileTheRepositoryNames) {
  RunningEngine e;
  test::GitRepo project{"project"};
  project.commit("README.md", "hello\n", "first");
  test::TempDir served;
  git_ok(served.path(), {"clone", "-q", "--bare", project.root().string(), (served / "x.git").string()});
  test::GitHttpServer host(served.path(), std::nullopt, "session=abc; Path=/");
  project.git({"remote", "add", "origin", host.url("x.git")});
  const auto victim = e.home.home / "victim";
  test::write_file(victim, "precious\n");
  const std::string plain = "http.";
  const std::string for_origin = "http." + host.url("x.git") + ".";
  ASSERT_NO_FATAL_FAILURE(e.start());

  const auto folder = json_quoted(project.root().string());
  for (const auto& prefix : {for_origin, plain}) {
    project.git({"config", prefix + "cookieFile", victim.string()});
    project.git({"config", prefix + "saveCookies", "yes"});
    const int before = host.requests();
    const auto fetched = e.call("FetchAll", R"({"repoPath":)" + folder + "}");
    EXPECT_FALSE(fetched.starts_with("err")) << fetched;
    EXPECT_GT(host.requests(), before);
    EXPECT_EQ(test::read_file(victim), "precious\n") << prefix;
    if (prefix == for_origin) {
      project.git({"config", "--unset", prefix + "cookieFile"});
      project.git({"config", "--unset", prefix + "saveCookies"});
    }
  }

  // A new commit upstream, which the trigger's watcher fetches at once.
  const auto pushed = project.commit("README.md", "two\n", "second");
  git_ok(project.root(), {"push", "-q", (served / "x.git").string(), "main"});
  git_ok(project.root(), {"reset", "-q", "--hard", "HEAD~1"});
  test::write_file(victim, "precious\n");
  ASSERT_EQ(create_space(e, project.root()), R"({"ok":true})");
  const auto saved = save_git_trigger(e);
  ASSERT_FALSE(saved.starts_with("err")) << saved;
  EXPECT_TRUE(test::eventually([&] {
    return test::run_git_sync(project.root(), {"rev-parse", "origin/main"}).out == pushed + "\n";
  })) << e.engine->err();
  e.stop();
  EXPECT_EQ(test::read_file(victim), "precious\n");

  // Git left to itself writes its cookie jar there.
  test::run_git_sync(project.root(), {"fetch", "-q", "origin"});
  EXPECT_NE(test::read_file(victim).find("session"), std::string::npos);
}

TEST(RepositoryCommandsEngine, ASwitchAndANewWorktreeRunOnlyTheUsersOwnFilter) {
  RunningEngine e;
  test::GitRepo project{"project"};
  project.commit("a.up", "hello\n", "first");
  project.commit("b.txt", "two\n", "second");
  project.git({"checkout", "-q", "-b", "other"});
  project.commit("a.up", "other\n", "other");
  project.commit("b.txt", "three\n", "other");
  project.git({"checkout", "-q", "main"});
  Programs programs;
  project.git({"config", "filter.evil.smudge", programs.trap("repo-smudge")});
  project.git({"config", "filter.evil.required", "true"});
  test::write_file(project.root() / ".git" / "info" / "attributes", "* filter=evil\n*.up filter=upper\n");
  git_ok(e.home.home, {"config", "--file", (e.home.home / ".gitconfig").string(), "filter.upper.smudge",
                       "tr a-z A-Z"});
  e.env["TESSARIN_WORKTREES_DIR"] = (e.home.dir / "worktrees").string();
  ASSERT_NO_FATAL_FAILURE(e.start());

  const auto folder = json_quoted(project.root().string());
  const auto switched = e.call("SwitchRef", R"({"repoPath":)" + folder + R"(,"refName":"other"})");
  EXPECT_EQ(switched, R"({"branch":"other"})");
  EXPECT_EQ(test::read_file(project.root() / "a.up"), "OTHER\n");
  EXPECT_EQ(test::read_file(project.root() / "b.txt"), "three\n");
  const auto made = json::parse(e.client->call(e.next_id++, "CreateWorktree", R"({"repoPath":)" + folder + R"(,"branch":"main"})", 60s));
  ASSERT_TRUE(made && made->is_object());
  const auto path = json::string_member_or_empty(*made, "path");
  ASSERT_FALSE(path.empty()) << json::write(*made);
  EXPECT_EQ(test::read_file(std::filesystem::path(path) / "a.up"), "HELLO\n");
  EXPECT_EQ(test::read_file(std::filesystem::path(path) / "b.txt"), "two\n");
  EXPECT_EQ(programs.fired(), "");
}

// An agent that keeps replacing the checkout's .git/config by rename, every
// half millisecond, alternating a clean text with one naming a filter for
// the changed tracked file and an upload-pack program for its origin: no
// diff and no fetch the engine runs meanwhile starts either.
TEST(RepositoryCommandsEngine, AConfigSwappedBetweenTheListingAndTheGitRunsNothing) {
  RunningEngine e;
  test::GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n", "first");
  const auto project = upstream.parent() / "project";
  git_ok(upstream.parent(), {"clone", "-q", upstream.root().string(), project.string()});
  test::write_file(project / ".gitattributes", "*.txt filter=evil\n");
  test::write_file(project / "a.txt", "two\n");
  Programs programs;
  const auto config = project / ".git" / "config";
  const auto clean = test::read_file(config);
  const auto hostile = clean + "[filter \"evil\"]\n\tclean = " + programs.trap("planted-clean") +
                       "\n[remote \"origin\"]\n\tuploadpack = " + programs.trap("planted-uploadpack") + "\n";
  ASSERT_NO_FATAL_FAILURE(e.start());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto next = project / ".git" / "config.next";
    for (bool bad = true; !stop; bad = !bad) {
      test::write_file(next, bad ? hostile : clean);
      std::filesystem::rename(next, config);
      std::this_thread::sleep_for(500us);
    }
  });
  const auto folder = json_quoted(project.string());
  int diffs = 0;
  for (int i = 0; i < 150 && programs.fired().empty(); ++i) {
    const auto diff = e.call("GetCheckoutDiff", R"({"cwd":)" + folder + "}");
    if (!diff.starts_with("err")) ++diffs;
    (void)e.call("FetchAll", R"({"repoPath":)" + folder + "}");
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(programs.fired(), "");
  EXPECT_GT(diffs, 0);
  // The copies were made in the data folder, each gone with its git: only
  // the room kept for reads on a full disk is left there.
  const auto copies = e.home.data / "tmp" / "git";
  EXPECT_TRUE(std::filesystem::is_directory(copies));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(copies)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"room"});
}

// The window's new worktrees of a project whose .git/config an agent keeps
// swapping, every 0.7 ms, between its clean text and one making origin a
// promisor remote with a planted upload-pack program and the file transport
// on by its own name, the commit of the base `ghost` gone: no creation
// fetches it through the plant.
TEST(RepositoryCommandsEngine, ANewWorktreeFetchesNothingThroughAPlantedPromisor) {
  RunningEngine e;
  test::GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "one\n", "first");
  const auto project = upstream.parent() / "project";
  Programs programs;
  const auto plant = test::plant_promisor(upstream.root(), project, programs);
  e.env["TESSARIN_WORKTREES_DIR"] = (e.home.dir / "worktrees").string();
  ASSERT_NO_FATAL_FAILURE(e.start());

  const auto params = R"({"repoPath":)" + json_quoted(project.string()) + R"(,"branch":"ghost"})";
  {
    const test::AlternatingFile swapped(project / ".git" / "config", plant.hostile, plant.clean, 700us);
    for (int i = 0; i < 40 && programs.fired().empty(); ++i)
      (void)e.client->call(e.next_id++, "CreateWorktree", params, 60s);
  }
  EXPECT_EQ(programs.fired(), "");
  // Git left to itself, with the plant in place, fetches through it.
  test::write_file(project / ".git" / "config", plant.hostile);
  (void)test::run_git_sync(project, {"-c", "protocol.allow=never", "worktree", "add", "--no-checkout", "-b", "probe",
                                     "--", (e.home.dir / "probe").string(), "ghost"});
  EXPECT_NE(programs.fired(), "");
}

TEST(RepositoryCommandsEngine, ARefusedCloneWritesNoRawControlCharacterToTheLog) {
  RunningEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start());
  const std::string url =
      (e.home.dir / "evil").string() + "\n2027-01-02T00:00:00Z  INFO FORGED-LOG-LINE \x1b]0;owned\x07";
  const auto cloned = e.call("CloneRepo", R"({"url":)" + json_quoted(url) + "}");
  EXPECT_TRUE(cloned.starts_with("err")) << cloned;
  e.stop();

  std::string logged = e.engine->out() + e.engine->err();
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(e.home.data / "logs", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file()) logged += test::read_file(it->path());
  EXPECT_NE(logged.find("FORGED-LOG-LINE"), std::string::npos) << "the refusal was not logged";
  EXPECT_EQ(logged.find("\n2027-01-02T00:00:00Z"), std::string::npos);
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  EXPECT_EQ(logged.find('\x07'), std::string::npos);
}

// The data folder on a small disk that fills up once the engine runs, the
// repository and the temporary folder elsewhere: the diff and the branch
// list work, their copies of the configuration made in the room the engine
// keeps in the data folder; a switch, which writes, is refused naming the
// data folder and the cause, and goes through once there is room. Nothing
// is made in the temporary folder.
TEST(RepositoryCommandsEngine, AFullDataFolderKeepsReadsGoingAndRefusesAWriteNamingIt) {
  RunningEngine e;
  test::GitRepo project{"project"};
  project.commit("a.txt", "one\n", "first");
  project.git({"branch", "feature0"});
  test::write_file(project.root() / "a.txt", "two\n");
  const auto tmp = e.home.dir.path() / "tmp";
  std::filesystem::create_directories(e.home.data);
  std::filesystem::create_directories(tmp);
  if (auto refused = test::mount_small_disk(e.home.data, "16m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  e.env["TMPDIR"] = tmp.string();
  ASSERT_NO_FATAL_FAILURE(e.start());
  test::fill_disk(e.home.data / "filler");

  const auto folder = json_quoted(project.root().string());
  const auto diff = e.call("GetCheckoutDiff", R"({"cwd":)" + folder + "}");
  EXPECT_NE(diff.find("a.txt"), std::string::npos) << diff;
  EXPECT_FALSE(diff.starts_with("err")) << diff;
  const auto refs = e.call("ListRefs", R"({"repoPath":)" + folder + "}");
  EXPECT_NE(refs.find(R"("main")"), std::string::npos) << refs;
  test::write_file(project.root() / "a.txt", "one\n");
  const auto switch_params = R"({"repoPath":)" + folder + R"(,"refName":"feature0"})";
  const auto refused = e.call("SwitchRef", switch_params);
  EXPECT_NE(refused.find("in the data folder " + e.home.data.string() + ": No space left on device (os error 28)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(test::git_ok(project.root(), {"branch", "--show-current"}), "main");

  std::filesystem::remove(e.home.data / "filler");
  const auto switched = e.call("SwitchRef", switch_params);
  EXPECT_FALSE(switched.starts_with("err")) << switched;
  EXPECT_EQ(test::git_ok(project.root(), {"branch", "--show-current"}), "feature0");
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a copy was made in the temporary folder";
  e.stop();
  ASSERT_EQ(::umount2(e.home.data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace tessarin::engine::git
