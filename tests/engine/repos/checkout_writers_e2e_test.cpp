// Saves against the engine's own gits that write a checkout, through the
// engine program: a branch switch of 600 files of about 1.1 MB keeps a save
// out while it runs; a switch or a discard cut by kill -9 goes on, and the
// restarted engine holds the checkout against saves, discards and switches
// until that git has ended; a git that hangs in the user's own smudge
// filter keeps its time limit when its call is dropped and when the engine
// is killed or stopped, so its index lock goes and the next switch and the
// user's own `git add` work, and keeps it when the engine starts again with
// its wall clock set ahead or back; a switch to a branch only the remote has
// sets that branch's upstream when its git ends after its call was dropped
// or its engine killed.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/fake_wall_clock.hpp"
#include "support/git_repo.hpp"
#include "support/index_lock.hpp"
#include "support/pid_file.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using apps::testing::reply_string;
using test::commit_all;
using test::git_ok;
using test::index_locked;
using test::kill_once_index_locked;

constexpr int large_files = 600;
const std::string notes = "src/zz-notes.txt";

std::string file_name(int n) { return fmt::format("d{:02}/f{:03}.bin", n / 100, n % 100); }

// About 1.1 MB naming its file and side on every line, binary to git (a
// NUL byte), so that a diff of them all stays small enough to confirm.
std::string large_content(int n, std::string_view side) {
  const auto line = fmt::format("{} {} {}\n", side, n, std::string(100, 'x'));
  std::string text(1, '\0');
  text.reserve(1'150'000);
  while (text.size() < 1'100'000) text += line;
  return text;
}

void write_large(const std::filesystem::path& repo, std::string_view side) {
  for (int n = 0; n < large_files; ++n) {
    std::filesystem::create_directories((repo / file_name(n)).parent_path());
    std::ofstream(repo / file_name(n), std::ios::binary) << large_content(n, side);
  }
}

std::string notes_text(std::string_view side) { return fmt::format("the notes of {}\n", side); }

// A repository on main whose branch "other" differs in every large file
// and in the notes.
std::filesystem::path large_repository(const std::filesystem::path& at) {
  std::filesystem::create_directories(at / "src");
  git_ok(at, {"init", "-q", "-b", "main"});
  write_large(at, "main");
  test::write_file(at / notes, notes_text("main"));
  commit_all(at, "main");
  git_ok(at, {"checkout", "-q", "-b", "other"});
  write_large(at, "other");
  test::write_file(at / notes, notes_text("other"));
  commit_all(at, "other");
  git_ok(at, {"checkout", "-q", "main"});
  return at;
}

void wait_unlocked(const std::filesystem::path& repo) { EXPECT_TRUE(test::unlocked_within(repo, 120s)); }

std::string switch_params(const std::filesystem::path& repo, std::string_view ref) {
  return R"({"repoPath":)" + json_quoted(repo.string()) + R"(,"refName":")" + std::string(ref) + "\"}";
}

// The window's view of one space on the repository: its checkout and the
// notes' hash as read now.
struct Window {
  test::RpcClient& client;
  std::uint64_t next_id = 100;

  std::string call(std::string_view method, const std::string& params, std::chrono::milliseconds limit = 60s) {
    return client.call(next_id++, method, params, limit);
  }
  void add_space(const std::string& device, const std::filesystem::path& root) {
    ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":)" +
                                 json_quoted(root.string()) + "}"),
              R"({"ok":true})");
  }
  std::string save(const std::string& text) {
    const auto checkout = reply_string(call("ListWorkspaceDirectory", R"({"spaceId":"s1"})"), "checkoutId");
    const auto hash =
        reply_string(call("ReadWorkspaceFile", R"({"spaceId":"s1","path":")" + notes + R"("})"), "contentHash");
    return call("WriteWorkspaceFile", R"({"spaceId":"s1","path":")" + notes + R"(","text":)" + json_quoted(text) +
                                          R"(,"encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" + checkout +
                                          R"(","expectedContentHash":")" + hash + R"("})");
  }
};

bool written(const std::string& reply) { return reply.find(R"("status":"written")") != std::string::npos; }
bool refused_for_the_git(const std::string& reply) {
  return reply.starts_with("err: ") && reply.find("is still writing this checkout") != std::string::npos;
}

TEST(CheckoutWriters, ASaveDuringASwitchIsKeptOutAndNeverOverwritten) {
  apps::testing::EngineHome home;
  const auto repo = std::filesystem::canonical(large_repository(home.dir / "big"));
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto switcher = apps::testing::connect_when_ready(engine, home);
  auto editor = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(switcher && editor) << engine.out() << engine.err();
  Window window{*editor};
  window.add_space(apps::testing::slurp(home.data / "device-id"), repo);

  for (const auto* to : {"other", "main"}) {
    std::string switched;
    std::thread switching([&] { switched = switcher->call(10, "SwitchRef", switch_params(repo, to), 300s); });
    std::this_thread::sleep_for(300ms);
    const auto text = fmt::format("the agent's notes before the switch to {}\n", to);
    const auto saved = window.save(text);
    switching.join();
    std::printf("switch to %s: %s; the save 0.3 s into it: %s\n", to, switched.c_str(), saved.substr(0, 120).c_str());
    // Waited for and then found changed, refused, or made before git began
    // (the switch then refuses to overwrite it): never written and lost.
    if (written(saved)) {
      EXPECT_EQ(test::read_file(repo / notes), text) << saved << "\n" << switched;
      git_ok(repo, {"checkout", "-q", "--", notes});
    }
    EXPECT_FALSE(index_locked(repo));
    if (switched == fmt::format(R"({{"branch":"{}"}})", to)) {
      EXPECT_NE(test::read_file(repo / notes), text);
    }
  }
  editor->send(1, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

// After the restart that follows a cut switch (or discard), the window
// saves the notes at once: refused while the git the cut left runs, and
// what was answered is what the file holds once it has ended.
void expect_save_after_restart_holds(apps::testing::EngineHome& home, const std::filesystem::path& repo,
                                     bool second_discard) {
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  Window window{*client};
  const auto text = std::string("the agent's notes, saved after the restart\n");
  const auto saved = window.save(text);
  const bool git_ran = index_locked(repo);
  if (git_ran) { EXPECT_TRUE(refused_for_the_git(saved)) << saved; }
  if (git_ran && second_discard) {
    const auto reply = window.call("GetCheckoutDiff", R"({"cwd":)" + json_quoted(repo.string()) + "}", 300s);
    auto diff = json::parse(reply);
    ASSERT_TRUE(diff && diff->find("checksum")) << reply.substr(0, 300);
    const auto discard = window.call("DiscardWorkingTree", R"({"chatId":"chat-1","checkoutId":)" +
                                                               apps::testing::member(*diff, "checkoutId") +
                                                               R"(,"expectedChecksum":)" +
                                                               apps::testing::member(*diff, "checksum") + "}");
    if (index_locked(repo)) { EXPECT_TRUE(discard.starts_with("err: ")) << discard; }
  }
  wait_unlocked(repo);
  std::printf("the git the cut left was %s running when the restarted engine was asked to save\n",
              git_ran ? "still" : "no longer");
  if (written(saved)) EXPECT_EQ(test::read_file(repo / notes), text);
  else EXPECT_NE(test::read_file(repo / notes), text) << saved;
  // Once it has ended, a save goes through and stays. Git lets go of its
  // lock a moment before it ends, and the engine holds the checkout until
  // it sees the end.
  std::string later;
  EXPECT_TRUE(test::eventually(
      [&] {
        later = window.save("the notes once the git has ended\n");
        return !refused_for_the_git(later);
      },
      120s, 50ms));
  EXPECT_TRUE(written(later)) << later;
  EXPECT_EQ(test::read_file(repo / notes), "the notes once the git has ended\n");
  client->send(1, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

TEST(CheckoutWriters, ARestartAfterACutSwitchHoldsTheCheckoutUntilItsGitEnds) {
  apps::testing::EngineHome home;
  const auto repo = std::filesystem::canonical(large_repository(home.dir / "big"));
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    Window window{*client};
    window.add_space(apps::testing::slurp(home.data / "device-id"), repo);
    client->send(10, "SwitchRef", switch_params(repo, "other"));
    ASSERT_TRUE(kill_once_index_locked(engine, repo)) << "git never took the index lock\n" << engine.err();
  }
  expect_save_after_restart_holds(home, repo, false);
  EXPECT_EQ(git_ok(repo, {"branch", "--show-current"}), "other");
}

TEST(CheckoutWriters, ARestartAfterACutDiscardHoldsTheCheckoutUntilItsGitEnds) {
  apps::testing::EngineHome home;
  const auto repo = std::filesystem::canonical(large_repository(home.dir / "big"));
  write_large(repo, "changed");
  test::write_file(repo / notes, "the agent's notes\n");
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    Window window{*client};
    const auto device = apps::testing::slurp(home.data / "device-id");
    window.add_space(device, repo);
    ASSERT_EQ(window.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device + R"(","cwd":)" +
                                        json_quoted(repo.string()) +
                                        R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    auto diff = json::parse(window.call("GetCheckoutDiff", R"({"cwd":)" + json_quoted(repo.string()) + "}", 300s));
    ASSERT_TRUE(diff && diff->find("checksum"));
    client->send(10, "DiscardWorkingTree", R"({"chatId":"chat-1","checkoutId":)" +
                                               apps::testing::member(*diff, "checkoutId") + R"(,"expectedChecksum":)" +
                                               apps::testing::member(*diff, "checksum") + "}");
    ASSERT_TRUE(kill_once_index_locked(engine, repo)) << "git never took the index lock\n" << engine.err();
  }
  expect_save_after_restart_holds(home, repo, true);
}

// A repository on main with a branch "hang" whose one file goes through
// the smudge filter "hang", and a branch "plain" beside it. The user's own
// configuration (the engine's HOME) defines that filter as one that hangs,
// as a stalled download would; each run writes git's pid (the filter's
// parent) to `pids`.
struct HangingFilter {
  apps::testing::EngineHome home;
  std::filesystem::path repo = home.dir / "repo";
  std::filesystem::path pids = home.dir / "filter-parents";
  std::map<std::string, std::string> env = home.env();
  std::chrono::seconds limit{8};

  HangingFilter() {
    std::ofstream(home.home / ".gitconfig")
        << "[filter \"hang\"]\n\tsmudge = \"echo $PPID >> '" << pids.string() << "'; sleep 100000; cat\"\n";
    std::filesystem::create_directories(repo);
    git_ok(repo, {"init", "-q", "-b", "main"});
    test::write_file(repo / "README", "readme\n");
    commit_all(repo, "readme");
    git_ok(repo, {"checkout", "-q", "-b", "plain"});
    test::write_file(repo / "README", "plain readme\n");
    commit_all(repo, "plain");
    git_ok(repo, {"checkout", "-q", "-b", "hang", "main"});
    test::write_file(repo / ".gitattributes", "*.bin filter=hang\n");
    test::write_file(repo / "big.bin", "large content\n");
    commit_all(repo, "filtered");
    git_ok(repo, {"checkout", "-q", "main"});
    repo = std::filesystem::canonical(repo);
    env["TESSARIN_TEST_GIT_WRITE_LIMIT_MS"] = std::to_string(limit.count() * 1000);
  }

  // The engine started and asked to switch onto "hang"; once git hangs in
  // its filter and `after` has passed since the ask, `end` is given the
  // engine (to kill or stop it).
  struct Hung {
    std::chrono::steady_clock::time_point started;
    pid_t git = 0;
  };
  void hang_switch(Hung& hung, std::chrono::seconds after,
                   const std::function<void(apps::testing::EngineProcess&)>& end) {
    apps::testing::EngineProcess engine({}, env, home.dir.path());
    auto window = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(window) << engine.out() << engine.err();
    hung.started = std::chrono::steady_clock::now();
    window->send(10, "SwitchRef", switch_params(repo, "hang"));
    hung.git = hanging_git();
    std::this_thread::sleep_until(hung.started + after);
    end(engine);
  }

  // Git's pid once its filter runs.
  pid_t hanging_git() {
    pid_t pid = 0;
    EXPECT_TRUE(test::eventually([&] {
      std::ifstream(pids) >> pid;
      return pid > 0 && index_locked(repo);
    }));
    return pid;
  }

  // Within its limit (and a margin for SIGTERM's path) the git has ended
  // and taken its lock with it.
  void expect_ended_in_time(pid_t git, std::chrono::steady_clock::time_point started) {
    const auto until = started + limit + 10s;
    while ((!test::process_gone(git) || index_locked(repo)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(test::process_gone(git)) << "git " << git << " still runs";
    EXPECT_FALSE(index_locked(repo));
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit - 1s) << "git was ended before its limit";
  }

  // The git is gone a moment before the engine sees it end and lets go of
  // the checkout: a switch refused for it meanwhile is asked again.
  void expect_next_switch_and_add_work(test::RpcClient& client) {
    std::string switched;
    EXPECT_TRUE(test::eventually(
        [&] {
          switched = client.call(50, "SwitchRef", switch_params(repo, "plain"), 60s);
          return !refused_for_the_git(switched);
        },
        120s, 50ms));
    EXPECT_EQ(switched, R"({"branch":"plain"})");
    test::write_file(repo / "mine.txt", "mine\n");
    git_ok(repo, {"add", "mine.txt"});
    EXPECT_NE(git_ok(repo, {"status", "--porcelain"}).find("A  mine.txt"), std::string::npos);
  }
};

bool names_git(const std::string& log, pid_t git, const std::filesystem::path& repo) {
  const auto at = log.find(fmt::format("pid={}", git));
  return at != std::string::npos && log.find(repo.string(), at) != std::string::npos;
}

TEST(HangingFilterEngine, ADroppedSwitchKeepsItsLimit) {
  HangingFilter f;
  apps::testing::EngineProcess engine({}, f.env, f.home.dir.path());
  auto window = apps::testing::connect_when_ready(engine, f.home);
  ASSERT_TRUE(window) << engine.out() << engine.err();
  const auto started = std::chrono::steady_clock::now();
  window->send(10, "SwitchRef", switch_params(f.repo, "hang"));
  const auto git = f.hanging_git();
  std::this_thread::sleep_for(2s);
  window.reset();  // the window goes away
  f.expect_ended_in_time(git, started);
  EXPECT_TRUE(names_git(engine.out(), git, f.repo)) << engine.out();
  auto next = apps::testing::connect_when_ready(engine, f.home);
  ASSERT_TRUE(next);
  f.expect_next_switch_and_add_work(*next);
  next->send(60, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

// The engine killed, or stopped with StopEngine, while the git hangs: the
// next start holds the checkout and ends the git when its limit is over.
TEST(HangingFilterEngine, AKilledOrStoppedEnginesSwitchKeepsItsLimitAfterTheRestart) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    HangingFilter f;
    HangingFilter::Hung hung;
    ASSERT_NO_FATAL_FAILURE(f.hang_switch(hung, 2s, [&](apps::testing::EngineProcess& engine) {
      if (killed) {
        ::kill(engine.pid(), SIGKILL);
        engine.wait();
      } else {
        auto stopper = apps::testing::connect_when_ready(engine, f.home);
        ASSERT_TRUE(stopper);
        stopper->send(11, "StopEngine", "null");
        ASSERT_TRUE(engine.wait_for(60s));
        EXPECT_FALSE(test::process_gone(hung.git)) << "the stop ended the git";
      }
    }));
    const auto [started, git] = hung;
    apps::testing::EngineProcess engine({}, f.env, f.home.dir.path());
    auto window = apps::testing::connect_when_ready(engine, f.home);
    ASSERT_TRUE(window) << engine.out() << engine.err();
    // While it runs, the checkout is held against the next switch too.
    if (!test::process_gone(git)) {
      const auto refused = window->call(20, "SwitchRef", switch_params(f.repo, "plain"), 60s);
      if (!test::process_gone(git)) { EXPECT_TRUE(refused_for_the_git(refused)) << refused; }
    }
    f.expect_ended_in_time(git, started);
    EXPECT_TRUE(names_git(engine.out(), git, f.repo)) << engine.out();
    f.expect_next_switch_and_add_work(*window);
    window->send(60, "StopEngine", "null");
    EXPECT_TRUE(engine.wait_for(60s));
  }
}

// The engine killed while the git hangs, and started again with its wall
// clock stepped (a suspended laptop that time sync sets right, a clock set
// by hand): the git's limit still ends at its start plus the limit. Set
// ahead, the git is not ended early; set back, it is not given its whole
// limit again from the restart; started again only once the limit has
// passed, it is ended at once.
TEST(HangingFilterEngine, AWallClockSetAheadOrBackAtTheRestartMovesNoLimit) {
  NEED_INSTALLED(test::FakeWallClock::missing());
  struct Case {
    const char* name;
    std::chrono::seconds before;  // the wall clock's offset in the killed run
    std::chrono::seconds after;   // and in the next
    // Since the switch was asked for: the kill, and the next start.
    std::chrono::seconds killed_at;
    std::chrono::seconds restarted_at;
  };
  // Ahead by less than what is left: counted from the wall clock, the git
  // would be ended some 12 s early. Killed 15 s in: counted from the
  // restart, a whole limit would end it 15 s late.
  const Case cases[] = {{"ahead", 0s, 12s, 2s, 2s}, {"back", 1h, 0s, 15s, 15s}, {"after its limit", 0s, 0s, 2s, 22s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingFilter f;
    f.limit = 20s;
    f.env["TESSARIN_TEST_GIT_WRITE_LIMIT_MS"] = std::to_string(f.limit.count() * 1000);
    test::FakeWallClock clock(f.home.dir.path() / "faketime.rc", c.before);
    clock.add_to(f.env);
    HangingFilter::Hung hung;
    ASSERT_NO_FATAL_FAILURE(f.hang_switch(hung, c.killed_at, [](apps::testing::EngineProcess& engine) {
      ::kill(engine.pid(), SIGKILL);
      engine.wait();
    }));
    const auto [started, git] = hung;
    clock.set_offset(c.after);
    std::this_thread::sleep_until(started + c.restarted_at);
    apps::testing::EngineProcess engine({}, f.env, f.home.dir.path());
    auto window = apps::testing::connect_when_ready(engine, f.home);
    ASSERT_TRUE(window) << engine.out() << engine.err();
    f.expect_ended_in_time(git, started);
    EXPECT_TRUE(names_git(engine.out(), git, f.repo)) << engine.out();
    f.expect_next_switch_and_add_work(*window);
    window->send(60, "StopEngine", "null");
    EXPECT_TRUE(engine.wait_for(60s));
  }
}

// A clone on main whose branch "feature0" only its origin has, one file of
// it through the user's smudge filter "gate", which waits for the test to
// open its gate: the switch to it runs `checkout --track` and writes the
// branch's upstream once the gate is open, after its call or its engine is
// gone.
struct GatedTrackingSwitch {
  apps::testing::EngineHome home;
  std::filesystem::path upstream = home.dir / "upstream";
  std::filesystem::path repo = home.dir / "clone";
  std::filesystem::path pids = home.dir / "filter-parents";
  std::filesystem::path gate = home.dir / "gate";

  GatedTrackingSwitch() {
    std::ofstream(home.home / ".gitconfig") << "[filter \"gate\"]\n\tsmudge = \"echo $PPID >> '" << pids.string()
                                            << "'; while [ ! -e '" << gate.string()
                                            << "' ]; do sleep 0.05; done; cat\"\n";
    std::filesystem::create_directories(upstream / "src");
    git_ok(upstream, {"init", "-q", "-b", "main"});
    test::write_file(upstream / notes, notes_text("main"));
    commit_all(upstream, "main");
    git_ok(upstream, {"checkout", "-q", "-b", "feature0"});
    test::write_file(upstream / ".gitattributes", "*.bin filter=gate\n");
    test::write_file(upstream / "big.bin", "gated content\n");
    commit_all(upstream, "feature0");
    git_ok(upstream, {"checkout", "-q", "main"});
    git_ok(home.dir.path(), {"clone", "-q", upstream.string(), repo.string()});
    repo = std::filesystem::canonical(repo);
  }

  // Git's pid once its filter waits at the gate.
  pid_t gated_git() {
    pid_t pid = 0;
    EXPECT_TRUE(test::eventually([&] {
      std::ifstream(pids) >> pid;
      return pid > 0 && index_locked(repo);
    }));
    return pid;
  }
  void open_gate() { test::write_file(gate, ""); }

  std::string upstream_remote() {
    auto got = test::run_git_sync(repo, {"config", "--get-all", "branch.feature0.remote"});
    return got.status == 0 ? got.out : "";
  }
  // Once git has ended, its branch is checked out and follows origin's.
  void expect_tracking(pid_t git) {
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(git) && !index_locked(repo); }));
    EXPECT_TRUE(test::eventually([&] { return upstream_remote() == "origin\n"; }))
        << "branch.feature0.remote: " << upstream_remote();
    EXPECT_EQ(git_ok(repo, {"branch", "--show-current"}), "feature0");
    EXPECT_EQ(git_ok(repo, {"config", "--get", "branch.feature0.merge"}), "refs/heads/feature0");
    EXPECT_EQ(git_ok(repo, {"rev-parse", "--abbrev-ref", "feature0@{upstream}"}), "origin/feature0");
  }
};

TEST(GatedTrackingSwitch, ADroppedSwitchStillSetsItsBranchsUpstream) {
  GatedTrackingSwitch f;
  apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
  auto switcher = apps::testing::connect_when_ready(engine, f.home);
  auto editor = apps::testing::connect_when_ready(engine, f.home);
  ASSERT_TRUE(switcher && editor) << engine.out() << engine.err();
  Window window{*editor};
  window.add_space(apps::testing::slurp(f.home.data / "device-id"), f.repo);
  switcher->send(10, "SwitchRef", switch_params(f.repo, "feature0"));
  const auto git = f.gated_git();
  switcher.reset();  // the window that asked goes away
  // The call has let go of the checkout once a save meets the git alone,
  // not the switch's hold.
  bool dropped = false;
  for (int attempt = 0; attempt < 8 && !dropped; ++attempt)
    dropped = refused_for_the_git(window.save("the agent's notes\n"));
  ASSERT_TRUE(dropped) << "the switch's call was never dropped";
  f.open_gate();
  f.expect_tracking(git);
  editor->send(60, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

// The engine killed while git waits at the gate, which opens before the
// next start or after it: that start carries the settings git wrote.
TEST(GatedTrackingSwitch, AKilledEnginesSwitchSetsItsBranchsUpstreamAfterTheRestart) {
  for (const bool ended_before_restart : {true, false}) {
    SCOPED_TRACE(ended_before_restart ? "git ended before the restart" : "git ended after the restart");
    GatedTrackingSwitch f;
    pid_t git = 0;
    {
      apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
      auto window = apps::testing::connect_when_ready(engine, f.home);
      ASSERT_TRUE(window) << engine.out() << engine.err();
      window->send(10, "SwitchRef", switch_params(f.repo, "feature0"));
      git = f.gated_git();
      ::kill(engine.pid(), SIGKILL);
      engine.wait();
    }
    if (ended_before_restart) {
      f.open_gate();
      EXPECT_TRUE(test::eventually([&] { return test::process_gone(git); }));
      EXPECT_EQ(f.upstream_remote(), "") << "git alone carried its settings";
    }
    apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
    auto window = apps::testing::connect_when_ready(engine, f.home);
    ASSERT_TRUE(window) << engine.out() << engine.err();
    if (!ended_before_restart) f.open_gate();
    f.expect_tracking(git);
    window->send(60, "StopEngine", "null");
    EXPECT_TRUE(engine.wait_for(60s));
    // What the next start finds holds the branch's upstream too.
    apps::testing::EngineProcess again({}, f.home.env(), f.home.dir.path());
    auto later = apps::testing::connect_when_ready(again, f.home);
    ASSERT_TRUE(later) << again.out() << again.err();
    EXPECT_EQ(f.upstream_remote(), "origin\n");
    later->send(61, "StopEngine", "null");
    EXPECT_TRUE(again.wait_for(60s));
  }
}

}  // namespace
}  // namespace tessarin::engine::git
