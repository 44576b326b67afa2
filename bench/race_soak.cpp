// The race soak: the real engine program's checkout writers against each
// other and against the user, in four checkouts at once: two repositories
// (each a main checkout and a linked worktree, cloned from a bare origin on
// disk), one of them with 150 files that go through a slow clean/smudge
// filter of the user's global configuration and a few files of 2 MB. Each
// round plans its scenes from its seed and starts them at random moments,
// side by side, each call on a connection of its own:
//   - a switch (SwitchRef between two local branches) with, once its git
//     holds the index lock, a delete or a move of a file that differs
//     between the branches, a save of a tracked file and of an untracked
//     one;
//   - a discard (DiscardWorkingTree of the capture GetCheckoutDiff gave)
//     of every changed slow file and an untracked build log, and, once its
//     git holds the index lock, the log deleted and the user's ignored
//     notes moved onto its name;
//   - a switch with `--track` to a branch only the origin has, its call
//     dropped (the socket closed) now and then, or two at once in a
//     repository's main checkout and its worktree;
//   - a build that removes and writes back tracked files, with diffs
//     (GetCheckoutDiff) and a watch (WatchCheckoutDiffs) of that checkout;
//   - the user's own git: `config` in a loop in each repository for the
//     whole round, `add` and `commit` of a file of theirs, `checkout` of
//     another branch;
//   - worktree creations (CreateWorktree), saves, moves and deletes at any
//     moment;
//   - a fetch (FetchAll) of the 5,000 branches the origin has that the
//     checkout has not fetched: git writes their remote-tracking refs one
//     at a time, each under its lock; once a drawn number is written the
//     call is dropped, or the engine killed, or it runs to its end;
//   - a worktree chat: a worktree made on a branch of its own that tracks
//     the origin's main (CreateWorktree from `origin/main`), a chat of the
//     mock agent in it (Mutate createChat) and its first message
//     (QueueMessage), whose turn titles the chat and moves its branch to
//     the title's name (`tessarin/streaming-pipeline`), with its settings,
//     then stamps the chat's row;
//   - the build's files written over with the bytes they hold, so that the
//     index goes stale, with diffs and a watch of that checkout;
//   - now and then kill -9 of the engine at a random moment and a restart,
//     or, in other rounds, at the moment a config.lock the engine itself
//     holds appears in a repository (polled for) and a restart, or once the
//     fetch has written part of its refs, or at one exact step of a carry:
//     the engine is started with the preload library of call_hold.c
//     (libcall_hold.so beside the soak), which stops it with SIGSTOP at the
//     n-th create, link, rename or unlink naming a path of that carry,
//     before the call or just after it, and the soak kills it there. The
//     carries are the settings carried into a repository's config (its
//     staged file, lock and rename; or its note and scratch in the data
//     folder), a new worktree's branch and admin folder, and a titled
//     chat's branch move, counted from its first message.
// (The engine has no method that makes a folder: a move's destination and
// a save's file must exist, so the soak's own files are made by the soak.)
// A writer "sent while a rewrite's git held the index lock" waited for
// that lock to appear in the checkout's git folder while the switch or
// discard was unanswered; no git of the soak's writes that index then, and
// the engine's own reads take no optional locks, so the lock is that
// rewrite's git (or the one it left running across a kill).
// After each round, once no git runs in the checkouts, it checks and counts
// (every count below is a loss: 0 on a sound engine):
//   undone_saves    a save answered "written" whose file does not hold its
//                   text at the end;
//   undone_moves    a move answered "applied" whose source is there again
//                   or whose destination does not hold the text it moved;
//   undone_deletes  a delete answered "applied" whose file is there again;
//     (a later answer that replaces it excuses a claim: a later save, move
//     or delete of the path; a switch, or the user's checkout, that had not
//     ended when the claim was answered, for a path a branch tracks, unless
//     the claim was made while that very switch's git held the index lock,
//     which the engine must keep out; a discard whose confirmed capture
//     named the path and was answered after the claim, unless the discard
//     was refused before its git ran)
//   lost_files      a file of the user's (ignored notes, an untracked log,
//                   the build's files) missing or changed at the end,
//                   though no engine answer confirmed its move, delete or
//                   discard;
//   left_locks      an index.lock or config.lock left in a git folder once
//                   the engine has stopped and every git has ended (after
//                   a kill, also once the next
//                   start has removed what the kill cut of a worktree
//                   creation: the index lock its checkout held goes with
//                   it);
//   lost_upstreams  a branch a `--track` switch made, the switch
//                   answered, without the branch.<name>.remote and .merge
//                   git wrote for it in the repository's .git/config (lost
//                   to another git writing the file at the same time, the
//                   user's or the engine's);
//   lost_alone_upstreams  the same for a switch whose git finished alone:
//                   its call dropped, or its engine killed (the checks of a
//                   round with a kill come after one more start);
//   lost_settings   a key of the user's `git config` loops (three in each
//                   repository side by side, each writing four keys of its
//                   own again and again while the round runs) whose value in .git/config is not the last
//                   one the user's git wrote with exit 0;
//   unanswered      a call with no answer within its method's limit and
//                   a margin (its connection neither dropped nor cut by a
//                   kill);
//   late_answers    a call of a method with the arm's own 6-second limit
//                   (saves, reads, listings) answered more than 4 s after it;
//   cut_saves       a save answered "workspace file write timed out": a
//                   save kept out by a rewrite must say so within the
//                   method's limit;
//   failed_diffs    a GetCheckoutDiff answered with an error;
//   failed_watches  a WatchCheckoutDiffs stream ended with an error;
//   lost_worktrees  a CreateWorktree answered with a folder that is not a
//                   registered worktree at the end;
//   hung_gits       a round whose gits still ran 5 minutes after its
//                   scenes ended;
//   left_ref_locks  a ref's lock left in a repository's git folder (a
//                   `*.lock` under refs/, packed-refs.lock, the HEAD.lock of
//                   the main checkout or of a linked worktree);
//   left_staged_files  a file the engine staged for a carry (`*.carry-*`,
//                   git reads no ref in it, so it is no lock) left
//                   anywhere in a repository's git folder;
//   left_notes      anything left in the data folder's ref-locks/ and
//                   config-carries/: a note, its scratch, a half-written
//                   copy of either (a note of a process that still runs is
//                   its own);
//   doubled_settings  a key of a repository's .git/config that holds more
//                   than one value (the repositories have none of their
//                   own, so it is a setting landed twice);
//   half_moves      a titled chat whose branch moved only in part: its
//                   worktree on a branch that does not exist, the branch
//                   under both its old and its new name, the branch without
//                   its reflog or its reflog left under the old name, or
//                   the chat's row naming another branch than its worktree
//                   is on.
//   (These five, and left_locks, are looked at once no engine runs and
//   every git has ended, and again a moment later: only what is still
//   there counts.)
// In a round with a kill the engine is stopped and started once more
// before the checks: what a git the killed engine left wrote may reach the
// repository at the next start. Before it is stopped for the checks, the
// running engine's carries are given 30 s to land (until no note of its
// own stands), and the titled chats' rows are read from its list of chats.
// The other figures count what was done and answered: among them fetches
// (the FetchAll calls made), cut_fetches (dropped or killed while writing
// refs), branch_moves (titled chats on the title's branch at the end),
// restamps (passes of the writer of own bytes) and held_kills (kills at a
// held call; a drawn call the round never made kills nothing). A path a
// call named whose outcome is unknown (cut by a kill, dropped, timed out)
// is not judged in that round. After the checks the engine is stopped and the
// checkouts are put back with the soak's own git (branches, files, created
// worktrees), so every round starts from the same trees.
//
//   race_soak [--seconds=300] [--seed=N] [--keep] [--plans=K] [ENGINE_PROGRAM]
//
// --keep keeps the folder (checkouts, data folder, each engine run's output
// as engine.<n>.out, and for each failed round its checkouts and notes as
// judged, in judged-<seed>); --plans=K prints the scenes of K rounds from
// the seed and runs nothing.
// Rounds start until --seconds have passed (one at least); the last one
// ends by itself.
// Round k runs from seed N+k: a failed round's seed (in "failed_rounds")
// given as --seed plans the same scenes first. Timing is the machine's, so
// a round's outcome may differ from one run to the next; the order of its
// actions does not.
//
// Run it in a network namespace with only loopback:
//   scripts/isolate build/release/bin/race_soak
// The program defaults to tessarin-engine beside it; it runs with a
// temporary HOME and data folder and an ephemeral port.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "race_soak_holds.hpp"
#include "race_soak_leftovers.hpp"
#include "soak_support.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = tessarin::json;
using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::json_text;
using tessarin::bench::member_text;
using tessarin::test::RpcClient;

// The slow filter: each file the user's git or the engine's passes through
// it costs this much, so a switch or discard of the 150 slow files lasts
// well over the saves' 6-second limit.
constexpr std::string_view smudge_command = "sleep 0.07; cat";
constexpr std::string_view clean_command = "sleep 0.02; cat";
constexpr int slow_files = 150;
constexpr int build_files = 120;
constexpr int large_files = 3;
constexpr int features = 8;
// Branches each origin has that no checkout has fetched: a fetch writes
// this many remote-tracking refs, one at a time, for well over half a
// second.
constexpr int many_branches = 5000;
// The branch a worktree chat's first turn names after its title: the mock
// agent's answer opens with "## Streaming pipeline".
constexpr std::string_view title_branch = "tessarin/streaming-pipeline";
// The user's `git config` loops in each repository, side by side: enough
// to hold its config.lock a good part of the time.
constexpr std::size_t config_loops = 3;
// How long the soak waits for a call's answer: the method's own limit and
// a margin for a loaded machine. A switch or discard runs its git through
// the slow filter (about 15 s); its limit is the engine's ten minutes.
constexpr auto timed_own_limit = 6s;
constexpr auto timer_slack = 4s;
constexpr auto timed_limit = 6s + 14s;
constexpr auto entry_limit = 60s;
constexpr auto rewrite_limit = 240s;
constexpr auto diff_limit = 90s;
constexpr auto worktree_limit = 180s;
constexpr auto fetch_limit = 900s + 60s;
// How long a titled chat's first turn is given to move its branch.
constexpr auto title_limit = 90s;
// How long the soak waits for the running engine's carries to land before
// it stops the engine to judge what is left.
constexpr auto carries_limit = 30s;
// The longest the soak waits for the gits of a round to end.
constexpr auto gits_limit = 300s;

// The methods with the arm's own 6-second limit that the soak calls.
bool timed_method(std::string_view method) {
  return method == "WriteWorkspaceFile" || method == "ReadWorkspaceFile" || method == "ListWorkspaceDirectory";
}

// ---- files and git ----

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

tessarin::test::GitResult git(const fs::path& dir, const std::vector<std::string>& args) {
  return tessarin::test::run_git_sync(dir, args);
}

std::string git_must(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git(dir, args);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    die("git" + line + " in " + dir.string() + " failed: " + r.err);
  }
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// ---- the checkouts ----

struct Repo {
  std::string name;
  fs::path origin;
  fs::path common;  // the main checkout's .git
  bool slow = false;
  std::map<std::string, std::string> starts;  // local branch -> its first commit
};

struct Checkout {
  std::string name;
  std::size_t repo = 0;
  fs::path root;
  fs::path git_dir;
  std::string home, other;  // the two local branches it switches between
  std::string space, chat;
};

std::string doc_text(std::string_view side) { return "the doc of " + std::string(side) + "\n"; }
std::string slow_text(int n, std::string_view side) {
  return "slow file " + std::to_string(n) + " of " + std::string(side) + "\n";
}
std::string build_text(int n) {
  std::string text;
  for (int k = 0; k < 4; ++k) text += "built line " + std::to_string(k) + " of " + std::to_string(n) + "\n";
  return text;
}
std::string build_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "src/f%04d.txt", n);
  return name;
}
std::string slow_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "s/f%03d.slow", n);
  return name;
}

// The paths the soak makes itself, which no branch tracks.
bool untracked_name(std::string_view path) {
  return path.starts_with("zz-new-") || path.starts_with("zz-moved-") || path.starts_with("keep/") ||
         path == "zz-build.log" || path.starts_with("user/");
}

// ---- what the engine answered ----

struct Answer {
  enum class Kind : std::uint8_t { Answered, Unanswered, Cut, Dropped };
  Kind kind = Kind::Cut;
  std::string text;  // the ok value as JSON text, or "err: " and the err value
  Clock::time_point sent, answered;
  bool ok() const { return kind == Kind::Answered && !text.starts_with("err: "); }
  bool known() const { return kind == Kind::Answered; }
};

enum class ClaimKind : std::uint8_t { Save, Move, Delete };

// What an answer said done: the path holds `text`, or nothing.
struct Claim {
  std::size_t checkout = 0;
  std::string path;
  std::optional<std::string> text;
  Clock::time_point answered;
  long kept_out_of = -1;  // the rewrite whose git held the index lock when it was sent
  ClaimKind kind = ClaimKind::Save;
  std::string what;
};

// A switch, discard or user's checkout of a checkout: what it may replace.
struct Rewrite {
  std::size_t checkout = 0;
  bool discard = false;
  Clock::time_point sent;
  Clock::time_point ended = Clock::time_point::max();
  bool may_have_run = true;
  std::set<std::string> captured;  // a discard's confirmed paths
  Clock::time_point captured_at{};
};

// A worktree chat the soak titled through its first turn: its worktree and
// the branch it was made on, and the branch its row names at the end.
struct TitledChat {
  std::size_t repo = 0;
  std::string chat;
  fs::path worktree;
  std::string branch;
  std::string row_branch;
};

struct UserFile {
  std::size_t checkout = 0;
  std::string path;
  std::string text;
  Clock::time_point made;
};

struct Figures {
  long rounds = 0, kills = 0, calls = 0, dropped = 0, cut_by_kills = 0;
  long acked_saves = 0, acked_moves = 0, acked_deletes = 0, acked_switches = 0, acked_track_switches = 0;
  long acked_discards = 0, acked_worktrees = 0, diffs = 0, watch_items = 0, user_gits = 0, build_passes = 0;
  long refused_writers = 0, kept_out_writers = 0;
  long fetches = 0, cut_fetches = 0, branch_moves = 0, restamps = 0, held_kills = 0;
  long undone_saves = 0, undone_moves = 0, undone_deletes = 0, lost_files = 0, left_locks = 0;
  long lost_upstreams = 0, lost_alone_upstreams = 0, lost_settings = 0, unanswered = 0, cut_saves = 0, failed_diffs = 0;
  long failed_watches = 0, lost_worktrees = 0, hung_gits = 0, late_answers = 0;
  long left_ref_locks = 0, left_staged_files = 0, left_notes = 0, doubled_settings = 0, half_moves = 0;
  long losses() const {
    return undone_saves + undone_moves + undone_deletes + lost_files + left_locks + lost_upstreams + lost_alone_upstreams + lost_settings +
           unanswered + late_answers + cut_saves + failed_diffs + failed_watches + lost_worktrees + hung_gits +
           left_ref_locks + left_staged_files + left_notes + doubled_settings + half_moves;
  }
};

// ---- the engine, killed and started again ----

class Engines {
public:
  Engines(fs::path program, fs::path folder, bool keep)
      : program_(std::move(program)), folder_(std::move(folder)), keep_(keep) {}

  // `env` is added to the engine's environment (a preloaded library that
  // holds it at a call).
  void start(const std::map<std::string, std::string>& env = {}) {
    // Each run's output kept apart (--keep): the next start truncates it.
    if (keep_) {
      std::error_code ignored;
      fs::rename(folder_ / "engine.out", folder_ / ("engine." + std::to_string(++starts_) + ".out"), ignored);
    }
    auto engine = std::make_unique<tessarin::bench::Engine>(program_, folder_, env);
    std::uint64_t id = 1;
    auto client = engine->connect(id);
    std::lock_guard lock(mu_);
    port_ = engine->port();
    token_ = tessarin::bench::slurp(engine->data() / "ipc-token");
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    engine_ = std::move(engine);
    up_ = true;
    changed_.notify_all();
  }

  void kill() {
    std::unique_ptr<tessarin::bench::Engine> engine;
    {
      std::lock_guard lock(mu_);
      up_ = false;
      engine = std::move(engine_);
    }
    if (!engine) return;
    ::kill(engine->process.pid(), SIGKILL);
    engine->process.wait();
  }

  void stop() {
    // One held at a call that no kill took would never stop: it is killed
    // and started again, as after any kill, and that one is stopped.
    if (tessarin::bench::race::held(pid())) {
      std::fprintf(stderr, "race_soak: the engine stood held at a call at its stop; it is killed\n");
      kill();
      start();
    }
    if (auto client = connect()) try {
        client->send(1, "StopEngine", "null");
      } catch (const std::exception&) {
      }
    std::unique_ptr<tessarin::bench::Engine> engine;
    {
      std::lock_guard lock(mu_);
      up_ = false;
      engine = std::move(engine_);
    }
    // One that does not stop is ended by SIGTERM as the object goes.
    if (engine && !engine->process.wait_for(60s)) std::fprintf(stderr, "race_soak: the engine did not stop within 60 s\n");
  }

  // A connection of its own to the engine running now (one being started
  // is waited for); none when none comes up.
  std::unique_ptr<RpcClient> connect() {
    std::uint16_t port = 0;
    std::string token;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait_for(lock, 120s, [&] { return up_; })) return nullptr;
      port = port_;
      token = token_;
    }
    try {
      return std::make_unique<RpcClient>(port, token);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  fs::path data() const { return folder_ / "home" / ".tessarin"; }

  // The engine running now; 0 when none runs.
  pid_t pid() {
    std::lock_guard lock(mu_);
    return engine_ ? engine_->process.pid() : 0;
  }

private:
  fs::path program_, folder_;
  bool keep_;
  long starts_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unique_ptr<tessarin::bench::Engine> engine_;
  std::uint16_t port_ = 0;
  std::string token_;
  bool up_ = false;
};

// ---- the plan of a round ----

enum class SceneKind : std::uint8_t {
  Switch, Discard, Track, PairTrack, Build, UserGit, Worktree, Writers, Fetch, Titled, Restamp
};

struct Scene {
  SceneKind kind = SceneKind::Writers;
  std::size_t checkout = 0;
  int offset_ms = 0;
  std::uint64_t seed = 0;
};

struct Plan {
  std::vector<Scene> scenes;
  std::optional<int> kill_at_ms;
  // Killed instead the moment the engine holds a repository's config.lock.
  bool kill_at_lock = false;
  // Killed instead at one step of a carry, held there by the preload library.
  std::optional<tessarin::bench::race::HoldPlan> hold;
  // Killed instead once the round's fetch has written some of its refs.
  bool kill_at_fetch = false;
};

// ---- the soak ----

class Soak {
public:
  // `library` is the preload library that holds the engine at a call.
  Soak(fs::path program, fs::path folder, bool keep, fs::path library)
      : folder_(std::move(folder)), keep_(keep), library_(std::move(library)),
        engines_(std::move(program), folder_, keep) {}

  void set_up() {
    const auto home = folder_ / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_bytes(home / ".gitconfig", "[user]\n\tname = The User\n\temail = user@example.com\n[init]\n\tdefaultBranch = main\n");
    make_repo("plain", false);
    make_repo("slow", true);
    for (const auto& r : repos_) add_unfetched_branches(r);
    // The user's slow filter, once the repositories are made.
    write_bytes(home / ".gitconfig", read_bytes(home / ".gitconfig") + "[filter \"slow\"]\n\tclean = \"" +
                                          std::string(clean_command) + "\"\n\tsmudge = \"" +
                                          std::string(smudge_command) + "\"\n");
    engines_.start();
    auto client = engines_.connect();
    if (!client) die("no connection to the engine");
    const auto device = tessarin::bench::slurp(engines_.data() / "device-id");
    device_ = device;
    std::uint64_t id = 10;
    for (auto& c : checkouts_) {
      c.space = "space-" + c.name;
      c.chat = "chat-" + c.name;
      auto made = client->call(id++, "Mutate",
                               R"({"op":"createSpace","spaceId":)" + json_text(c.space) + R"(,"deviceId":)" +
                                   json_text(device) + R"(,"path":)" + json_text(c.root.string()) + "}");
      if (made != R"({"ok":true})") die("createSpace " + c.name + ": " + made);
      made = client->call(id++, "Mutate",
                          R"({"op":"createChat","chatId":)" + json_text(c.chat) + R"(,"deviceId":)" + json_text(device) +
                              R"(,"cwd":)" + json_text(c.root.string()) +
                              R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})");
      if (made != R"({"ok":true})") die("createChat " + c.name + ": " + made);
    }
    client.reset();
    engines_.stop();
  }

  void round(std::uint64_t seed) {
    ++figures_.rounds;
    round_seed_ = seed;
    const auto losses_before = figures_.losses();
    clear_ledger();
    std::mt19937_64 rng(seed);
    const auto plan = make_plan(rng);
    std::fprintf(stderr, "round %llu:%s\n", ull(seed), outline(plan).c_str());
    killed_ = false;
    kill_at_fetch_ = plan.kill_at_fetch;
    std::map<std::string, std::string> held_start;
    std::error_code gone;
    fs::remove(arm_file(), gone);
    fs::remove(held_call_file(), gone);
    hold_target_.reset();
    if (plan.hold) {
      held_start = tessarin::bench::race::hold_environment(*plan.hold, library_, arm_file(), held_call_file());
      hold_target_ = plan.hold->target;
      // A move is counted from the titled chat's first message.
      if (plan.hold->target != tessarin::bench::race::HoldTarget::Move) arm();
    }
    engines_.start(held_start);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    scenes_left_ = static_cast<long>(plan.scenes.size());
    loops_ = static_cast<long>(repos_.size() * config_loops);
    for (const auto& scene : plan.scenes)
      threads.emplace_back([this, scene, begin] {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(scene.offset_ms));
        run_scene(scene);
        --scenes_left_;
      });
    if (plan.kill_at_ms) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(*plan.kill_at_ms));
      engines_.kill();
      ++figures_.kills;
      engines_.start();
      killed_ = true;
    } else if (plan.kill_at_lock) {
      if (kill_at_engine_lock()) killed_ = true;
    } else if (plan.hold) {
      if (kill_at_hold()) killed_ = true;
    }
    for (auto& t : threads) t.join();
    const bool killed = killed_;
    if (!gits_end()) {
      ++figures_.hung_gits;
      std::fprintf(stderr, "round %llu: gits still run in the checkouts %lld s after its scenes\n", ull(seed),
                   static_cast<long long>(gits_limit.count()));
    }
    if (killed) {
      // What a git left by the killed engine wrote may reach the repository
      // at the next start: one more start before the checks.
      engines_.stop();
      engines_.start();
      if (!creations_swept())
        std::fprintf(stderr, "round %llu: a cut worktree creation's note still stands %lld s after the start\n",
                     ull(seed), static_cast<long long>(gits_limit.count()));
      (void)gits_end();
    }
    settle();
    // Judged with the engine stopped: a git the running engine starts
    // meanwhile (a status, a watch's capture) holds its locks for a moment
    // and leaves none.
    engines_.stop();
    (void)gits_end();
    check();
    if (figures_.losses() != losses_before) {
      failed_rounds_.push_back(seed);
      if (keep_) keep_what_was_judged(seed);
    }
    tidy();
  }

  const Figures& figures() const { return figures_; }
  const std::vector<std::uint64_t>& failed_rounds() const { return failed_rounds_; }

  // The plans of `rounds` rounds from `seed`, one line each, made nothing.
  void print_plans(std::uint64_t seed, long rounds) {
    for (const auto* name : {"plain", "slow"}) {
      repos_.push_back({name, {}, {}, false, {}});
      checkouts_.push_back({name, repos_.size() - 1, {}, {}, "", "", "", ""});
      checkouts_.push_back({std::string(name) + "-wt", repos_.size() - 1, {}, {}, "", "", "", ""});
    }
    for (long k = 0; k < rounds; ++k) {
      std::mt19937_64 rng(seed + static_cast<std::uint64_t>(k));
      std::printf("round %llu:%s\n", ull(seed + static_cast<std::uint64_t>(k)), outline(make_plan(rng)).c_str());
    }
  }

private:
  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

  // ---- the repositories ----

  void make_repo(const std::string& name, bool slow) {
    Repo repo;
    repo.name = name;
    repo.slow = slow;
    repo.origin = folder_ / "origins" / (name + ".git");
    fs::create_directories(repo.origin);
    git_must(repo.origin, {"init", "-q", "--bare", "-b", "main"});
    const auto seed = folder_ / "seeds" / name;
    fs::create_directories(seed);
    git_must(seed, {"init", "-q", "-b", "main"});
    auto side = [&](const std::string& branch) {
      write_bytes(seed / "zz-doc.txt", doc_text(branch));
      if (!slow) return;
      for (int n = 0; n < slow_files; ++n) write_bytes(seed / slow_name(n), slow_text(n, branch));
      for (int n = 0; n < large_files; ++n) {
        std::string big;
        big.reserve(2'100'000);
        big += '\0';
        const auto line = branch + " large " + std::to_string(n) + " " + std::string(80, 'x') + "\n";
        while (big.size() < 2'000'000) big += line;
        write_bytes(seed / ("big/L" + std::to_string(n) + ".bin"), big);
      }
    };
    write_bytes(seed / ".gitignore", "keep/\n");
    write_bytes(seed / "notes.txt", "the team's notes\n");
    if (slow) write_bytes(seed / ".gitattributes", "*.slow filter=slow\n");
    for (int n = 0; n < build_files; ++n) write_bytes(seed / build_name(n), build_text(n));
    side("main");
    git_must(seed, {"add", "-A"});
    git_must(seed, {"commit", "-q", "-m", "main"});
    std::vector<std::string> push = {"push", "-q", "origin", "main"};
    for (const auto& branch : std::vector<std::string>{"other"}) {
      git_must(seed, {"checkout", "-q", "-b", branch, "main"});
      side(branch);
      git_must(seed, {"commit", "-q", "-a", "-m", branch});
      push.push_back(branch);
    }
    for (int k = 0; k < features; ++k) {
      const auto branch = "feat" + std::to_string(k);
      git_must(seed, {"checkout", "-q", "-b", branch, "main"});
      side(branch);
      git_must(seed, {"commit", "-q", "-a", "-m", branch});
      push.push_back(branch);
    }
    git_must(seed, {"remote", "add", "origin", repo.origin.string()});
    git_must(seed, push);
    fs::remove_all(seed);

    const auto root = folder_ / "checkouts" / name;
    fs::create_directories(root.parent_path());
    git_must(root.parent_path(), {"clone", "-q", repo.origin.string(), root.string()});
    repo.common = root / ".git";
    git_must(root, {"branch", "-q", "--no-track", "other", "origin/other"});
    git_must(root, {"branch", "-q", "side", "main"});
    git_must(root, {"branch", "-q", "--no-track", "side-other", "origin/other"});
    for (const auto* branch : {"main", "other", "side", "side-other"})
      repo.starts[branch] = git_must(root, {"rev-parse", std::string("refs/heads/") + branch});
    const auto worktree = folder_ / "checkouts" / (name + "-wt");
    git_must(root, {"worktree", "add", "-q", worktree.string(), "side"});
    fs::create_directories(root / "keep");
    fs::create_directories(worktree / "keep");
    repos_.push_back(repo);
    checkouts_.push_back({name, repos_.size() - 1, fs::canonical(root), fs::canonical(root / ".git"), "main", "other", "", ""});
    checkouts_.push_back({name + "-wt", repos_.size() - 1, fs::canonical(worktree),
                          fs::canonical(root / ".git" / "worktrees" / (name + "-wt")), "side", "side-other", "", ""});
  }

  // Many branches in the origin that no checkout has fetched yet (each
  // round's tidy removes what a fetch wrote of them).
  void add_unfetched_branches(const Repo& r) {
    const auto main = git_must(r.origin, {"rev-parse", "refs/heads/main"});
    std::string lines;
    for (int n = 0; n < many_branches; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "many/b%05d", n);
      lines += "create refs/heads/" + std::string(name) + " " + main + "\n";
    }
    update_refs(r.origin, lines);
  }

  // `lines` given to `git update-ref --stdin` in `dir`, as one transaction.
  void update_refs(const fs::path& dir, const std::string& lines) {
    const auto input = folder_ / "update-refs.txt";
    write_bytes(input, lines);
    const auto command = "git -C '" + dir.string() + "' update-ref --stdin < '" + input.string() + "'";
    if (std::system(command.c_str()) != 0) die("git update-ref --stdin in " + dir.string() + " failed");
    fs::remove(input);
  }

  static std::vector<std::string> local_branches(const Repo& r) {
    auto listed = git(r.common.parent_path(), {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < listed.out.size()) {
      auto end = listed.out.find('\n', at);
      if (end == std::string::npos) end = listed.out.size();
      out.push_back(listed.out.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  std::string current_branch(const Checkout& c) {
    auto head = read_bytes(c.git_dir / "HEAD");
    const std::string prefix = "ref: refs/heads/";
    if (!head.starts_with(prefix)) return "";
    head = head.substr(prefix.size());
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return head;
  }

  // ---- the plan ----

  std::string outline(const Plan& plan) const {
    static constexpr const char* names[] = {"switch",   "discard", "track", "pair-track", "build",  "user-git",
                                            "worktree", "writers", "fetch", "titled",     "restamp"};
    std::string out;
    for (const auto& sc : plan.scenes)
      out += std::string(" ") + names[static_cast<int>(sc.kind)] + "@" +
             (sc.checkout < checkouts_.size() ? checkouts_[sc.checkout].name
                                              : "config-" + repos_[(sc.checkout - checkouts_.size()) / config_loops].name) + "+" +
             std::to_string(sc.offset_ms);
    if (plan.kill_at_ms) out += " kill+" + std::to_string(*plan.kill_at_ms);
    if (plan.kill_at_lock) out += " kill@config.lock";
    if (plan.hold) out += " " + tessarin::bench::race::describe(*plan.hold);
    if (plan.kill_at_fetch) out += " kill@fetch";
    return out;
  }

  Plan make_plan(std::mt19937_64& rng) {
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    Plan plan;
    auto scene = [&](SceneKind kind, std::size_t checkout, int low, int high) {
      plan.scenes.push_back({kind, checkout, between(low, high), rng()});
    };
    // At most one scene that rewrites a checkout's tree (or runs the user's
    // index-writing git in it) per checkout: a writer kept out of a rewrite
    // is known by the index lock that rewrite's git holds. Now and then a
    // repository's two checkouts switch with `--track` at once.
    for (std::size_t r = 0; r < repos_.size(); ++r) {
      if (between(0, 2) == 0) {
        scene(SceneKind::PairTrack, 2 * r, 0, 3000);
        continue;
      }
      for (const auto c : {2 * r, 2 * r + 1}) {
        switch (between(0, 5)) {
          case 0:
          case 1: scene(SceneKind::Switch, c, 0, 3000); break;
          case 2: scene(SceneKind::Discard, c, 0, 3000); break;
          case 3: scene(SceneKind::Track, c, 0, 3000); break;
          case 4: scene(SceneKind::UserGit, c, 0, 3000); break;
          default: break;  // left to the writers
        }
      }
    }
    for (int k = between(1, 2); k > 0; --k)
      scene(SceneKind::Build, static_cast<std::size_t>(between(0, static_cast<int>(checkouts_.size()) - 1)), 0, 4000);
    for (int k = between(2, 4); k > 0; --k)
      scene(SceneKind::Writers, static_cast<std::size_t>(between(0, static_cast<int>(checkouts_.size()) - 1)), 0, 8000);
    if (between(0, 2) == 0) scene(SceneKind::Worktree, static_cast<std::size_t>(2 * between(0, 1)), 0, 6000);
    // The user's config loop in each repository, beside whatever runs.
    for (std::size_t r = 0; r < repos_.size(); ++r)
      for (std::size_t k = 0; k < config_loops; ++k) scene(SceneKind::UserGit, checkouts_.size() + r * config_loops + k, 0, 0);
    if (between(0, 2) == 0) plan.kill_at_ms = between(1500, 9000);
    // Drawn last, so that the scenes and random kills of a seed stay.
    if (between(0, 2) == 0 && !plan.kill_at_ms) plan.kill_at_lock = true;
    // Drawn after all of the above, for the same reason: a fetch of many
    // refs (dropped, or killed with the engine, as it writes them), a
    // worktree chat whose first turn moves its branch, the build's files
    // written again with their own bytes, and a kill at one step of a carry.
    const bool fetch = between(0, 1) == 0;
    if (fetch) scene(SceneKind::Fetch, static_cast<std::size_t>(2 * between(0, 1)), 0, 5000);
    const bool titled = between(0, 1) == 0;
    if (titled) scene(SceneKind::Titled, static_cast<std::size_t>(2 * between(0, 1)), 0, 4000);
    if (between(0, 2) == 0)
      scene(SceneKind::Restamp, static_cast<std::size_t>(between(0, static_cast<int>(checkouts_.size()) - 1)), 0, 4000);
    if (!plan.kill_at_ms && !plan.kill_at_lock) {
      using tessarin::bench::race::HoldTarget;
      // Some rounds keep no kill at all.
      const int pick = between(0, 3);
      if (pick == 2) {
        plan.kill_at_fetch = fetch;
      } else if (pick == 1 && titled) {
        plan.hold = tessarin::bench::race::draw_hold(between(0, 2) == 0 ? HoldTarget::Creation : HoldTarget::Move, rng);
      } else if (pick != 3) {
        plan.hold = tessarin::bench::race::draw_hold(between(0, 2) == 0 ? HoldTarget::ConfigNotes : HoldTarget::Config, rng);
      }
    }
    return plan;
  }

  // ---- the kill at the engine's lock ----

  // A repository's config.lock that the running engine holds: open in the
  // engine itself, or a second name of a file (the engine's write makes the
  // lock a link of the file it staged). The user's config loops take the
  // same lock again and again; theirs are neither.
  std::optional<fs::path> engine_config_lock() {
    const auto pid = engines_.pid();
    if (pid <= 0) return std::nullopt;
    for (const auto& r : repos_) {
      // As the engine's descriptors name it: resolved.
      std::error_code unresolved;
      const auto lock = fs::weakly_canonical(r.common, unresolved) / "config.lock";
      struct stat st {};
      if (::lstat(lock.c_str(), &st) != 0) continue;
      if (st.st_nlink > 1) return lock;
      std::error_code ec;
      for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code unread;
        if (fs::read_symlink(it->path(), unread) == lock) return lock;
      }
    }
    return std::nullopt;
  }

  // Kills the engine the moment it holds a repository's config.lock while
  // the round's scenes run, once, and starts it again; whether it did.
  bool kill_at_engine_lock() {
    while (scenes_left_.load() > loops_) {
      if (const auto lock = engine_config_lock()) {
        engines_.kill();
        ++figures_.kills;
        std::fprintf(stderr, "round %llu: the engine killed the moment it held %s\n", ull(round_seed_),
                     lock->c_str());
        engines_.start();
        return true;
      }
      std::this_thread::sleep_for(100us);
    }
    return false;
  }

  // ---- the kill at a held call ----

  fs::path arm_file() const { return folder_ / "hold.armed"; }
  fs::path held_call_file() const { return folder_ / "hold.call"; }

  // From now on the preload library counts the engine's calls.
  void arm() { write_bytes(arm_file(), ""); }

  // Kills the engine once it stands held at its call while the round's
  // scenes run, and starts it again; whether it did. Then the count stops,
  // and a call counted just before is still waited for a moment.
  bool kill_at_hold() {
    auto take = [this] {
      if (!tessarin::bench::race::held(engines_.pid())) return false;
      engines_.kill();
      ++figures_.kills;
      ++figures_.held_kills;
      auto call = read_bytes(held_call_file());
      while (!call.empty() && call.back() == '\n') call.pop_back();
      std::fprintf(stderr, "round %llu: the engine killed where it was held: %s\n", ull(round_seed_), call.c_str());
      engines_.start();
      return true;
    };
    while (scenes_left_.load() > loops_) {
      if (take()) return true;
      std::this_thread::sleep_for(200us);
    }
    std::error_code gone;
    fs::remove(arm_file(), gone);
    for (const auto until = Clock::now() + 200ms; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (take()) return true;
    return false;
  }

  // ---- calls ----

  Answer call(std::string_view method, const std::string& params, std::chrono::milliseconds limit,
              std::optional<std::chrono::milliseconds> drop_after = std::nullopt) {
    Answer a;
    auto client = engines_.connect();
    a.sent = Clock::now();
    {
      std::lock_guard lock(mu_);
      ++figures_.calls;
    }
    if (!client) {
      a.kind = Answer::Kind::Cut;
      a.answered = Clock::now();
      return a;
    }
    std::string failure;
    client->on_failure = [&failure](const std::string& what) { failure = what; };
    // A write to a connection a kill closed throws.
    auto cut = [&] {
      a.kind = Answer::Kind::Cut;
      a.answered = Clock::now();
      std::lock_guard lock(mu_);
      ++figures_.cut_by_kills;
      return a;
    };
    if (drop_after) {
      try {
        client->send(1, method, params);
      } catch (const std::exception&) {
        return cut();
      }
      auto frame = client->read(*drop_after);
      a.answered = Clock::now();
      if (frame && frame->find("ok")) {
        a.kind = Answer::Kind::Answered;
        a.text = json::write(*frame->find("ok"));
      } else if (frame && frame->find("err")) {
        a.kind = Answer::Kind::Answered;
        a.text = "err: " + json::write(*frame->find("err"));
      } else {
        a.kind = Answer::Kind::Dropped;
        std::lock_guard lock(mu_);
        ++figures_.dropped;
      }
      return a;  // the connection goes with the client
    }
    try {
      a.text = client->call(1, method, params, limit);
    } catch (const std::exception&) {
      return cut();
    }
    a.answered = Clock::now();
    if (a.text != "no answer") {
      a.kind = Answer::Kind::Answered;
      if (timed_method(method) && a.answered - a.sent > timed_own_limit + timer_slack) {
        std::lock_guard lock(mu_);
        ++figures_.late_answers;
        std::fprintf(stderr, "round %llu: %.*s was answered after %.1f s: %s\n", ull(round_seed_),
                     static_cast<int>(method.size()), method.data(),
                     std::chrono::duration<double>(a.answered - a.sent).count(), a.text.substr(0, 200).c_str());
      }
    } else if (failure.starts_with("no frame")) {
      a.kind = Answer::Kind::Unanswered;
      std::lock_guard lock(mu_);
      ++figures_.unanswered;
      std::fprintf(stderr, "round %llu: %.*s had no answer within %lld s: %s\n", ull(round_seed_),
                   static_cast<int>(method.size()), method.data(), static_cast<long long>(limit.count() / 1000),
                   params.substr(0, 200).c_str());
    } else {
      a.kind = Answer::Kind::Cut;
      std::lock_guard lock(mu_);
      ++figures_.cut_by_kills;
    }
    return a;
  }

  std::string target(const Checkout& c) { return R"("spaceId":)" + json_text(c.space); }

  // The entry's revision and the checkout id, from a listing of its folder.
  std::optional<std::pair<std::string, std::string>> revision_of(const Checkout& c, const std::string& path) {
    const auto slash = path.rfind('/');
    const auto folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::optional<std::string> cursor;
    for (int page = 0; page < 20; ++page) {
      auto params = "{" + target(c) + R"(,"directory":)" + json_text(folder) + R"(,"includeIgnored":true)" +
                    (cursor ? R"(,"cursor":)" + json_text(*cursor) : std::string()) + "}";
      auto a = call("ListWorkspaceDirectory", params, timed_limit);
      if (!a.ok()) return std::nullopt;
      auto listing = json::parse(a.text);
      if (!listing) return std::nullopt;
      const auto checkout = member_text(*listing, "checkoutId");
      if (const auto* entries = listing->find("entries"); entries && entries->is_array())
        for (const auto& e : entries->as_array())
          if (member_text(e, "path") == path) return std::pair(member_text(e, "mutationRevision"), checkout);
      cursor = member_text(*listing, "nextCursor");
      if (cursor->empty()) return std::nullopt;
    }
    return std::nullopt;
  }

  void unsure(std::size_t checkout, const std::string& path) {
    std::lock_guard lock(mu_);
    uncertain_.insert({checkout, path});
  }

  void claim(Claim c) {
    std::lock_guard lock(mu_);
    claims_.push_back(std::move(c));
  }

  // A writer's answer that says it was kept out or refused.
  void count_refusal(const Answer& a) {
    std::lock_guard lock(mu_);
    if (a.text.find("being rewritten") != std::string::npos || a.text.find("still writing") != std::string::npos)
      ++figures_.kept_out_writers;
    else
      ++figures_.refused_writers;
  }

  // A save of `path` (an existing file) with `text`.
  void save(std::size_t ci, const std::string& path, const std::string& text, long kept_out_of) {
    const auto& c = checkouts_[ci];
    auto read = call("ReadWorkspaceFile", "{" + target(c) + R"(,"path":)" + json_text(path) + "}", timed_limit);
    if (!read.ok()) return;
    auto file = json::parse(read.text);
    if (!file) return;
    auto a = call("WriteWorkspaceFile",
                  "{" + target(c) + R"(,"path":)" + json_text(path) + R"(,"text":)" + json_text(text) +
                      R"(,"encoding":"utf8","lineEnding":"lf","expectedCheckoutId":)" +
                      json_text(member_text(*file, "checkoutId")) + R"(,"expectedContentHash":)" +
                      json_text(member_text(*file, "contentHash")) + "}",
                  timed_limit);
    if (a.ok() && a.text.find(R"("status":"written")") != std::string::npos) {
      std::lock_guard lock(mu_);
      ++figures_.acked_saves;
      claims_.push_back({ci, path, text, a.answered, kept_out_of, ClaimKind::Save, "save of " + path});
      return;
    }
    if (a.known() && a.text.find("write timed out") != std::string::npos) {
      std::lock_guard lock(mu_);
      ++figures_.cut_saves;
      std::fprintf(stderr, "round %llu: the save of %s in %s was cut: %s\n", ull(round_seed_), path.c_str(),
                   c.name.c_str(), a.text.c_str());
    }
    if (!a.known() || a.text.find("timed out") != std::string::npos) {
      unsure(ci, path);
      return;
    }
    if (a.text.starts_with("err: ")) count_refusal(a);
  }

  // A delete of the file `path`.
  void remove(std::size_t ci, const std::string& path, long kept_out_of) {
    const auto& c = checkouts_[ci];
    auto rev = revision_of(c, path);
    if (!rev) return;
    const auto op = "op-" + std::to_string(next_op_++);
    auto a = call("DeleteWorkspaceEntry",
                  "{" + target(c) + R"(,"operationId":)" + json_text(op) + R"(,"expectedCheckoutId":)" +
                      json_text(rev->second) + R"(,"path":)" + json_text(path) + R"(,"expectedSourceRevision":)" +
                      json_text(rev->first) + R"(,"expectedKind":"file","recursive":false})",
                  entry_limit);
    if (!a.known()) return unsure(ci, path);
    if (a.text.find(R"("status":"applied")") != std::string::npos) {
      std::lock_guard lock(mu_);
      ++figures_.acked_deletes;
      claims_.push_back({ci, path, std::nullopt, a.answered, kept_out_of, ClaimKind::Delete, "delete of " + path});
      return;
    }
    count_refusal(a);
  }

  // A move of the file `from` to `to`, its text read first.
  void move(std::size_t ci, const std::string& from, const std::string& to, long kept_out_of) {
    const auto& c = checkouts_[ci];
    const auto before = read_bytes(c.root / from);
    auto rev = revision_of(c, from);
    if (!rev || !present(c.root / from) || read_bytes(c.root / from) != before) return;
    const auto op = "op-" + std::to_string(next_op_++);
    auto a = call("MoveWorkspaceEntry",
                  "{" + target(c) + R"(,"operationId":)" + json_text(op) + R"(,"expectedCheckoutId":)" +
                      json_text(rev->second) + R"(,"sourcePath":)" + json_text(from) + R"(,"destinationPath":)" +
                      json_text(to) + R"(,"expectedSourceRevision":)" + json_text(rev->first) +
                      R"(,"expectedKind":"file"})",
                  entry_limit);
    if (!a.known()) {
      unsure(ci, from);
      unsure(ci, to);
      return;
    }
    if (a.text.find(R"("status":"applied")") != std::string::npos) {
      std::lock_guard lock(mu_);
      ++figures_.acked_moves;
      const auto what = "move of " + from + " to " + to;
      claims_.push_back({ci, from, std::nullopt, a.answered, kept_out_of, ClaimKind::Move, what});
      claims_.push_back({ci, to, before, a.answered, kept_out_of, ClaimKind::Move, what});
      return;
    }
    count_refusal(a);
  }

  std::string unique(std::string_view what, std::uint64_t* serial = nullptr) {
    std::lock_guard lock(mu_);
    ++serial_;
    if (serial) *serial = serial_;
    return std::string(what) + "-" + std::to_string(round_seed_ % 100000) + "-" + std::to_string(serial_);
  }

  // A text of its own, its line count its own too: no two saves give the
  // same diff figures, so no discard's checksum mistakes one for another.
  std::string save_text(std::string_view what) {
    std::uint64_t serial = 0;
    const auto tag = unique(what, &serial);
    std::string text;
    const auto lines = 3 + serial % 97;
    for (std::uint64_t k = 0; k < lines; ++k) text += tag + " line " + std::to_string(k) + "\n";
    return text;
  }

  UserFile user_file(std::size_t ci, const std::string& path, std::string text) {
    write_bytes(checkouts_[ci].root / path, text);
    UserFile f{ci, path, std::move(text), Clock::now()};
    std::lock_guard lock(mu_);
    user_files_.push_back(f);
    return f;
  }

  // Once the git of a rewrite holds the checkout's index lock (none of the
  // soak's own gits writes that index meanwhile), while `answered` is
  // false: whether it did before the rewrite was answered.
  bool wait_index_lock(const Checkout& c, const std::atomic<bool>& answered) {
    const auto until = Clock::now() + 60s;
    while (!answered.load() && Clock::now() < until) {
      if (present(c.git_dir / "index.lock")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  long begin_rewrite(std::size_t ci, bool discard) {
    std::lock_guard lock(mu_);
    Rewrite r;
    r.checkout = ci;
    r.discard = discard;
    r.sent = Clock::now();
    rewrites_.push_back(std::move(r));
    return static_cast<long>(rewrites_.size() - 1);
  }

  void end_rewrite(long id, const Answer& a, bool may_have_run, std::string_view what) {
    std::lock_guard lock(mu_);
    auto& r = rewrites_[static_cast<std::size_t>(id)];
    static constexpr const char* kinds[] = {"answered", "unanswered", "cut by the kill", "dropped"};
    std::fprintf(stderr, "round %llu: %.*s in %s after %.1f s: %s %s\n", ull(round_seed_),
                 static_cast<int>(what.size()), what.data(), checkouts_[r.checkout].name.c_str(),
                 std::chrono::duration<double>(a.answered - a.sent).count(), kinds[static_cast<int>(a.kind)],
                 a.text.substr(0, 160).c_str());
    // A rewrite whose call went unanswered may go on until the round's gits end.
    if (a.known()) r.ended = a.answered;
    r.may_have_run = may_have_run;
  }

  // ---- the scenes ----

  void run_scene(const Scene& s) {
    std::mt19937_64 rng(s.seed);
    switch (s.kind) {
      case SceneKind::Switch: return switch_scene(s.checkout, rng);
      case SceneKind::Discard: return discard_scene(s.checkout, rng);
      case SceneKind::Track: return track_scene(s.checkout, rng);
      case SceneKind::PairTrack: return pair_track_scene(s.checkout, rng);
      case SceneKind::Build: return build_scene(s.checkout, rng);
      case SceneKind::UserGit:
        if (s.checkout >= checkouts_.size()) {
          const auto loop = s.checkout - checkouts_.size();
          return config_loop(2 * (loop / config_loops), loop % config_loops, rng);
        }
        return user_git_scene(s.checkout, rng);
      case SceneKind::Worktree: return worktree_scene(s.checkout);
      case SceneKind::Writers: return writers_scene(s.checkout, rng);
      case SceneKind::Fetch: return fetch_scene(s.checkout, rng);
      case SceneKind::Titled: return titled_scene(s.checkout);
      case SceneKind::Restamp: return build_scene(s.checkout, rng, /*own_bytes=*/true);
    }
  }

  // Writers sent once the rewrite's git holds the index lock: the engine
  // must keep each out (or let it in only after that git), so what each
  // answered done must hold.
  void writers_during(long rewrite, std::size_t ci, const std::atomic<bool>& answered,
                      std::vector<std::function<void(long)>> writers, std::mt19937_64& rng) {
    const bool locked = wait_index_lock(checkouts_[ci], answered);
    const long kept_out_of = locked ? rewrite : -1;
    std::vector<std::thread> threads;
    for (auto& w : writers) {
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(rng));
      threads.emplace_back([w = std::move(w), delay, kept_out_of] {
        std::this_thread::sleep_for(delay);
        w(kept_out_of);
      });
    }
    for (auto& t : threads) t.join();
  }

  void switch_scene(std::size_t ci, std::mt19937_64& rng) {
    const auto& c = checkouts_[ci];
    const auto to = current_branch(c) == c.home ? c.other : c.home;
    const bool by_move = rng() % 2 == 0;
    const auto moved = unique("zz-moved") + ".txt";
    const auto draft = user_file(ci, unique("zz-new") + ".txt", "the user's draft\n");
    std::atomic<bool> answered = false;
    const auto id = begin_rewrite(ci, false);
    std::thread switching([&] {
      auto a = call("SwitchRef", R"({"repoPath":)" + json_text(c.root.string()) + R"(,"refName":)" + json_text(to) + "}",
                    rewrite_limit);
      answered = true;
      end_rewrite(id, a, !a.known() || a.ok(), "switch to " + to);
      if (a.ok()) {
        std::lock_guard lock(mu_);
        ++figures_.acked_switches;
      }
    });
    std::vector<std::function<void(long)>> writers;
    if (by_move)
      writers.emplace_back([=, this](long k) { move(ci, "zz-doc.txt", moved, k); });
    else
      writers.emplace_back([=, this](long k) { remove(ci, "zz-doc.txt", k); });
    writers.emplace_back([=, this](long k) { save(ci, "notes.txt", save_text("notes"), k); });
    writers.emplace_back([=, this](long k) { save(ci, draft.path, save_text("draft"), k); });
    writers_during(id, ci, answered, std::move(writers), rng);
    switching.join();
  }

  // Whether a discard's answer leaves open that its git restored or cleaned
  // anything: every failure but the refusals made before git runs.
  static bool discard_may_have_run(const Answer& a) {
    if (!a.known() || a.ok()) return true;
    static constexpr std::string_view before_git[] = {
        "working tree changed since the confirmation was opened", "cannot discard changes before the first commit",
        "cannot safely discard a partial diff snapshot", "cannot safely discard a truncated working-tree status",
        "The checkout is being rewritten", "is still writing this checkout"};
    for (const auto refusal : before_git)
      if (a.text.find(refusal) != std::string::npos) return false;
    return true;
  }

  void discard_scene(std::size_t ci, std::mt19937_64& rng) {
    const auto& c = checkouts_[ci];
    const bool slow = repos_[c.repo].slow;
    // The agent's changes, the build's log and the user's ignored notes.
    const auto tag = unique("changed");
    if (slow)
      for (int n = 0; n < slow_files; ++n)
        write_bytes(c.root / slow_name(n), read_bytes(c.root / slow_name(n)) + tag + "\n");
    write_bytes(c.root / "zz-doc.txt", read_bytes(c.root / "zz-doc.txt") + tag + "\n");
    if (!present(c.root / "zz-build.log")) user_file(ci, "zz-build.log", save_text("build log"));
    const auto notes = user_file(ci, "keep/" + unique("mywork") + ".txt", save_text("my work"));
    auto diff = call("GetCheckoutDiff", R"({"cwd":)" + json_text(c.root.string()) + "}", diff_limit);
    note_diff(c, diff);
    if (!diff.ok()) return;
    auto captured = json::parse(diff.text);
    if (!captured) return;
    const auto id = begin_rewrite(ci, true);
    {
      std::lock_guard lock(mu_);
      auto& r = rewrites_[static_cast<std::size_t>(id)];
      r.captured_at = diff.answered;
      if (const auto* files = captured->find("files"); files && files->is_array())
        for (const auto& f : files->as_array()) {
          r.captured.insert(member_text(f, "path"));
          r.captured.insert(member_text(f, "oldPath"));
        }
    }
    std::atomic<bool> answered = false;
    std::thread discarding([&] {
      auto a = call("DiscardWorkingTree",
                    R"({"chatId":)" + json_text(c.chat) + R"(,"checkoutId":)" +
                        json_text(member_text(*captured, "checkoutId")) + R"(,"expectedChecksum":)" +
                        json_text(member_text(*captured, "checksum")) + "}",
                    rewrite_limit);
      answered = true;
      end_rewrite(id, a, discard_may_have_run(a), "discard");
      if (a.ok()) {
        std::lock_guard lock(mu_);
        ++figures_.acked_discards;
      }
    });
    // The log deleted and the notes moved onto its name while the restore
    // runs: neither may be lost to the discard's clean.
    std::vector<std::function<void(long)>> writers;
    writers.emplace_back([=, this](long k) {
      remove(ci, "zz-build.log", k);
      move(ci, notes.path, "zz-build.log", k);
    });
    writers_during(id, ci, answered, std::move(writers), rng);
    discarding.join();
  }

  // A feature branch of the origin this repository has no local branch of.
  std::optional<std::string> free_feature(std::size_t repo) {
    std::lock_guard lock(mu_);
    for (int k = 0; k < features; ++k) {
      const auto name = "feat" + std::to_string(k);
      if (taken_features_.insert(repos_[repo].name + "/" + name).second) return name;
    }
    return std::nullopt;
  }

  void track(std::size_t ci, std::optional<std::chrono::milliseconds> drop_after) {
    const auto& c = checkouts_[ci];
    auto feature = free_feature(c.repo);
    if (!feature) return;
    const auto id = begin_rewrite(ci, false);
    auto a = call("SwitchRef", R"({"repoPath":)" + json_text(c.root.string()) + R"(,"refName":)" + json_text(*feature) + "}",
                  rewrite_limit, drop_after);
    end_rewrite(id, a, !a.known() || a.ok(), "--track switch to " + *feature);
    {
      std::lock_guard lock(mu_);
      tracks_answered_[{c.repo, *feature}] = a.known();
    }
    if (a.ok()) {
      std::lock_guard lock(mu_);
      ++figures_.acked_track_switches;
    }
  }

  void track_scene(std::size_t ci, std::mt19937_64& rng) {
    std::optional<std::chrono::milliseconds> drop;
    if (rng() % 2 == 0) drop = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(rng));
    track(ci, drop);
  }

  void pair_track_scene(std::size_t main, std::mt19937_64& rng) {
    std::optional<std::chrono::milliseconds> drop;
    if (rng() % 3 == 0) drop = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(rng));
    std::thread other([this, main] { track(main + 1, std::nullopt); });
    track(main, drop);
    other.join();
  }

  void note_diff(const Checkout& c, const Answer& a) {
    std::lock_guard lock(mu_);
    if (!a.known()) return;
    ++figures_.diffs;
    if (!a.text.starts_with("err: ")) return;
    ++figures_.failed_diffs;
    std::fprintf(stderr, "round %llu: a diff of %s failed: %s\n", ull(round_seed_), c.name.c_str(),
                 a.text.substr(0, 300).c_str());
  }

  // The build removes and writes back its files for a few seconds while
  // diffs are asked for and a watch follows the checkout. With `own_bytes`
  // it writes each file over with the bytes it holds instead (a formatter,
  // a generator, a build that writes its outputs again): only their times
  // change, and the index goes stale.
  void build_scene(std::size_t ci, std::mt19937_64& rng, bool own_bytes = false) {
    const auto& c = checkouts_[ci];
    std::atomic<bool> building = true;
    std::thread build([&, seed = rng()] {
      std::mt19937_64 own(seed);
      const auto until = Clock::now() + 5s;
      while (Clock::now() < until) {
        // A batch removed, a moment of work, the batch written back.
        std::set<int> batch;
        while (batch.size() < 10) batch.insert(static_cast<int>(own() % build_files));
        if (own_bytes) {
          for (int n : batch) write_bytes(c.root / build_name(n), read_bytes(c.root / build_name(n)));
          std::this_thread::sleep_for(std::chrono::milliseconds(5 + own() % 30));
          std::lock_guard lock(mu_);
          ++figures_.restamps;
          continue;
        }
        for (int n : batch) fs::remove(c.root / build_name(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + own() % 30));
        for (int n : batch) write_bytes(c.root / build_name(n), build_text(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(own() % 5));
        std::lock_guard lock(mu_);
        ++figures_.build_passes;
      }
      building = false;
    });
    std::thread watch([&] {
      std::string failure;
      auto open = [&] {
        auto client = engines_.connect();
        if (!client) return client;
        client->on_failure = [&failure](const std::string& what) { failure = what; };
        try {
          client->send(1, "WatchCheckoutDiffs", "{}");
        } catch (const std::exception&) {
          client.reset();
        }
        return client;
      };
      auto client = open();
      while (client && building.load()) {
        auto frame = client->read(2s);
        if (!frame) {
          // Quiet a while: the read is given up, a new stream goes on
          // watching. A connection cut by a kill ends the watch.
          if (failure.starts_with("no frame")) client = open();
          else break;
          continue;
        }
        std::lock_guard lock(mu_);
        if (frame->find("item")) ++figures_.watch_items;
        if (const auto* err = frame->find("err")) {
          ++figures_.failed_watches;
          std::fprintf(stderr, "round %llu: the diff watch ended: %s\n", ull(round_seed_), json::write(*err).c_str());
          break;
        }
      }
    });
    while (building.load()) note_diff(c, call("GetCheckoutDiff", R"({"cwd":)" + json_text(c.root.string()) + "}", diff_limit));
    build.join();
    watch.join();
  }

  // The user's `git config` in a loop in a repository; each setting it
  // wrote must stay.
  void config_loop(std::size_t ci, std::size_t loop, std::mt19937_64& rng) {
    const auto& c = checkouts_[ci];
    // Beside every other scene of the round, a few keys written again and
    // again: the last value the user's git wrote of each must stay.
    const auto until = Clock::now() + 120s;
    while (scenes_left_.load() > loops_ && Clock::now() < until) {
      const auto key = "soak.l" + std::to_string(loop) + "u" + std::to_string(rng() % 4);
      const auto value = "v" + std::to_string(rng() % 1000000);
      auto r = git(c.root, {"config", key, value});
      {
        std::lock_guard lock(mu_);
        ++figures_.user_gits;
        if (r.status == 0) settings_[{c.repo, key}] = value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 8));
    }
  }

  // The user's own git in a checkout no rewrite scene has: a file of
  // theirs added and committed, or a switch of their own.
  void user_git_scene(std::size_t ci, std::mt19937_64& rng) {
    const auto& c = checkouts_[ci];
    if (rng() % 2 == 0) {
      const auto name = "user/" + unique("u") + ".txt";
      write_bytes(c.root / name, "the user's own file\n");
      auto added = git(c.root, {"add", "--", name});
      auto made = added.status == 0 ? git(c.root, {"commit", "-q", "-m", "the user's commit", "--", name}) : added;
      std::lock_guard lock(mu_);
      figures_.user_gits += 2;
      (void)made;
      return;
    }
    const auto to = current_branch(c) == c.home ? c.other : c.home;
    const auto id = begin_rewrite(ci, false);
    auto r = git(c.root, {"checkout", "-q", to});
    Answer a;
    a.kind = Answer::Kind::Answered;
    a.answered = Clock::now();
    a.sent = a.answered;
    end_rewrite(id, a, r.status == 0, r.status == 0 ? "the user's checkout" : "the user's refused checkout");
    std::lock_guard lock(mu_);
    ++figures_.user_gits;
  }

  void worktree_scene(std::size_t ci) {
    const auto& c = checkouts_[ci];
    auto a = call("CreateWorktree", R"({"repoPath":)" + json_text(c.root.string()) + R"(,"branch":"main"})",
                  worktree_limit);
    if (!a.ok()) return;
    auto made = json::parse(a.text);
    if (!made) return;
    std::lock_guard lock(mu_);
    ++figures_.acked_worktrees;
    worktrees_.push_back({c.repo, member_text(*made, "path")});
  }

  // A fetch of the origin's branches the checkout has not fetched: dropped
  // (the socket closed) or killed with the engine once a number of their
  // remote-tracking refs are written, or let run to its end. git writes them
  // one at a time, each under its own lock.
  void fetch_scene(std::size_t ci, std::mt19937_64& rng) {
    const auto& c = checkouts_[ci];
    const bool kill = kill_at_fetch_;
    const bool drop = !kill && rng() % 3 != 0;
    const auto cut_at = std::uniform_int_distribution<long>(50, many_branches * 3 / 5)(rng);
    const auto written = repos_[c.repo].common / "refs" / "remotes" / "origin" / "many";
    auto count_written = [&] {
      long n = 0;
      std::error_code ec;
      for (fs::directory_iterator it(written, ec), end; !ec && it != end; it.increment(ec))
        n += it->path().extension() != ".lock";
      return n;
    };
    auto client = engines_.connect();
    {
      std::lock_guard lock(mu_);
      ++figures_.calls;
    }
    if (!client) return;
    std::string failure;
    client->on_failure = [&failure](const std::string& what) { failure = what; };
    const auto sent = Clock::now();
    try {
      client->send(1, "FetchAll", R"({"repoPath":)" + json_text(c.root.string()) + "}");
    } catch (const std::exception&) {
      std::lock_guard lock(mu_);
      ++figures_.cut_by_kills;
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++figures_.fetches;
    }
    auto ended = [&](const char* how, long refs, const std::string& text) {
      std::fprintf(stderr, "round %llu: the fetch in %s %s after %.1f s, %ld refs written%s%s\n", ull(round_seed_),
                   c.name.c_str(), how, std::chrono::duration<double>(Clock::now() - sent).count(), refs,
                   text.empty() ? "" : ": ", text.substr(0, 200).c_str());
    };
    while (Clock::now() - sent < fetch_limit) {
      if (auto frame = client->frame_within(1ms)) {
        if (frame->find("item")) continue;
        const auto* err = frame->find("err");
        ended(err ? "failed" : "answered", count_written(), err ? json::write(*err) : std::string());
        return;
      }
      if (client->failed()) {
        std::lock_guard lock(mu_);
        ++figures_.cut_by_kills;
        return ended("was cut", count_written(), failure);
      }
      const auto refs = (drop || kill) ? count_written() : 0;
      if (refs < cut_at) continue;
      if (drop) {
        client.reset();
        {
          std::lock_guard lock(mu_);
          ++figures_.dropped;
          ++figures_.cut_fetches;
        }
        return ended("was dropped", refs, "");
      }
      engines_.kill();
      killed_ = true;
      {
        std::lock_guard lock(mu_);
        ++figures_.kills;
        ++figures_.cut_fetches;
      }
      ended("was killed with the engine", refs, "");
      client.reset();
      engines_.start();
      return;
    }
    std::lock_guard lock(mu_);
    ++figures_.unanswered;
    std::fprintf(stderr, "round %llu: FetchAll had no answer within %lld s\n", ull(round_seed_),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(fetch_limit).count()));
  }

  // The branch that the HEAD of the worktree at `worktree` names; "" when
  // it names none (or cannot be read).
  static std::string worktree_branch(const fs::path& worktree) {
    auto marker = read_bytes(worktree / ".git");
    const std::string gitdir = "gitdir: ";
    if (!marker.starts_with(gitdir)) return "";
    while (!marker.empty() && marker.back() == '\n') marker.pop_back();
    auto head = read_bytes(fs::path(marker.substr(gitdir.size())) / "HEAD");
    const std::string prefix = "ref: refs/heads/";
    if (!head.starts_with(prefix)) return "";
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return head.substr(prefix.size());
  }

  // A worktree chat, as the window makes one: a worktree of the repository
  // on a branch of its own that tracks the origin's main, a chat of the
  // mock agent in it, and its first message. The first turn titles the chat
  // and moves its branch to the title's name, then stamps the chat's row.
  void titled_scene(std::size_t ci) {
    const auto& c = checkouts_[ci];
    auto a = call("CreateWorktree", R"({"repoPath":)" + json_text(c.root.string()) + R"(,"branch":"origin/main"})",
                  worktree_limit);
    if (!a.ok()) return;
    auto made = json::parse(a.text);
    if (!made) return;
    TitledChat t{c.repo, unique("titled"), member_text(*made, "path"), member_text(*made, "branch"), ""};
    {
      std::lock_guard lock(mu_);
      ++figures_.acked_worktrees;
      worktrees_.push_back({c.repo, t.worktree.string()});
    }
    if (t.worktree.empty() || t.branch.empty()) return;
    auto chat = call("Mutate",
                     R"({"op":"createChat","chatId":)" + json_text(t.chat) + R"(,"deviceId":)" + json_text(device_) +
                         R"(,"cwd":)" + json_text(t.worktree.string()) + R"(,"branch":)" + json_text(t.branch) +
                         R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})",
                     entry_limit);
    if (!chat.ok()) {
      std::fprintf(stderr, "round %llu: createChat in %s: %s\n", ull(round_seed_), t.worktree.c_str(), chat.text.c_str());
      return;
    }
    {
      std::lock_guard lock(mu_);
      titled_.push_back(t);
    }
    if (hold_target_ == tessarin::bench::race::HoldTarget::Move) arm();
    auto sent = call("QueueMessage", R"({"chatId":)" + json_text(t.chat) + R"(,"text":"Tidy up the notes, please"})",
                     entry_limit);
    if (!sent.ok()) {
      std::fprintf(stderr, "round %llu: QueueMessage to %s: %s\n", ull(round_seed_), t.chat.c_str(), sent.text.c_str());
      if (sent.known()) return;
    }
    // The move is given its time; one a kill cut may be finished by the
    // start after it.
    for (const auto until = Clock::now() + title_limit; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (worktree_branch(t.worktree) == title_branch) return;
    std::fprintf(stderr, "round %llu: the branch of %s did not move within %lld s (on %s)\n", ull(round_seed_),
                 t.chat.c_str(), static_cast<long long>(title_limit.count()), worktree_branch(t.worktree).c_str());
  }

  // Saves, moves and deletes at any moment, of files of the soak's own.
  void writers_scene(std::size_t ci, std::mt19937_64& rng) {
    const auto draft = user_file(ci, unique("zz-new") + ".txt", "the user's draft\n");
    for (int k = 0; k < 3; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      switch (rng() % 4) {
        case 0: save(ci, draft.path, save_text("draft"), -1); break;
        case 1: save(ci, "notes.txt", save_text("notes"), -1); break;
        case 2: {
          const auto kept = user_file(ci, "keep/" + unique("mine") + ".txt", save_text("mine"));
          move(ci, kept.path, unique("zz-moved") + ".txt", -1);
          break;
        }
        default: {
          const auto gone = user_file(ci, unique("zz-new") + ".txt", save_text("scrap"));
          remove(ci, gone.path, -1);
          break;
        }
      }
    }
  }

  // ---- after the round ----

  // Once the scenes have ended, before the engine is stopped to be judged:
  // what the running engine still carries is given its time to land (its
  // notes then go), and the titled chats' rows are read as they stand.
  void settle() {
    const auto until = Clock::now() + carries_limit;
    while (Clock::now() < until && (gits_running() || tessarin::bench::race::notes_of_running(engines_.data())))
      std::this_thread::sleep_for(50ms);
    if (titled_.empty()) return;
    // Read until two readings a moment apart agree: a start may still be
    // stamping a row.
    std::map<std::string, std::string> rows;
    for (int k = 0; k < 20; ++k) {
      auto now = chat_branches();
      const bool same = k > 0 && now == rows;
      rows = std::move(now);
      if (same) break;
      std::this_thread::sleep_for(500ms);
    }
    for (auto& t : titled_)
      if (const auto row = rows.find(t.chat); row != rows.end()) t.row_branch = row->second;
  }

  // Each chat's id and the branch its row names, as the window's list of
  // chats gives them; none when the list cannot be read.
  std::map<std::string, std::string> chat_branches() {
    std::map<std::string, std::string> out;
    auto client = engines_.connect();
    if (!client) return out;
    client->on_failure = [](const std::string&) {};
    try {
      client->send(1, "WatchChats", "null");
    } catch (const std::exception&) {
      return out;
    }
    const auto rows = client->next_item(1, 20s);
    if (rows.is_array())
      for (const auto& row : rows.as_array()) out[member_text(row, "id")] = member_text(row, "branch");
    return out;
  }

  // Whether any process but the soak's works in a checkout or a worktree
  // of the engine's.
  bool gits_running() {
    const auto checkouts = folder_ / "checkouts";
    const auto worktrees = engines_.data();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      if (std::stol(name) == ::getpid()) continue;
      std::error_code ec;
      const auto cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
      if (ec) continue;
      if (cwd.starts_with(checkouts.string()) || cwd.starts_with(worktrees.string())) {
        const auto comm = read_bytes(entry.path() / "comm");
        if (!comm.starts_with("tessarin")) return true;
      }
    }
    return false;
  }

  // Waits while `busy` holds, up to the limit; false when it still holds.
  static bool wait_while(const std::function<bool()>& busy) {
    const auto until = Clock::now() + gits_limit;
    while (busy())
      if (Clock::now() > until) return false;
      else std::this_thread::sleep_for(50ms);
    return true;
  }

  bool gits_end() { return wait_while([this] { return gits_running(); }); }

  // Whether the engine still holds a note of a worktree creation: one
  // under way, or one a kill cut that its start has not removed yet.
  bool creations_noted() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(engines_.data() / "worktree-creations", ec))
      if (e.path().extension() == ".json") return true;
    return false;
  }

  // Waits for the engine's start to remove what a kill cut of a worktree
  // creation (its half worktree, the index lock its killed checkout held);
  // false when a note still stands after the limit.
  bool creations_swept() { return wait_while([this] { return creations_noted(); }); }

  void lose(long& count, const std::string& what) {
    ++count;
    std::fprintf(stderr, "round %llu: %s\n", ull(round_seed_), what.c_str());
  }

  bool excused(const Claim& claim) {
    for (std::size_t id = 0; id < rewrites_.size(); ++id) {
      const auto& r = rewrites_[id];
      if (r.checkout != claim.checkout || !r.may_have_run) continue;
      if (r.discard) {
        if (r.captured.contains(claim.path) && claim.answered < r.captured_at) return true;
        continue;
      }
      if (!untracked_name(claim.path) && static_cast<long>(id) != claim.kept_out_of && r.ended > claim.answered)
        return true;
    }
    return false;
  }

  void check() {
    // The last claim of each path says what it holds.
    std::map<std::pair<std::size_t, std::string>, const Claim*> last;
    for (const auto& claim : claims_) {
      auto& slot = last[{claim.checkout, claim.path}];
      if (!slot || slot->answered <= claim.answered) slot = &claim;
    }
    for (const auto& [key, claim] : last) {
      if (uncertain_.contains(key) || excused(*claim)) continue;
      const auto file = checkouts_[claim->checkout].root / claim->path;
      const bool there = present(file);
      const bool holds = claim->text ? there && read_bytes(file) == *claim->text : !there;
      if (holds) continue;
      auto& count = claim->kind == ClaimKind::Save   ? figures_.undone_saves
                    : claim->kind == ClaimKind::Move ? figures_.undone_moves
                                                     : figures_.undone_deletes;
      lose(count, "the " + claim->what + " in " + checkouts_[claim->checkout].name + " (answered done" +
                      (claim->kept_out_of >= 0 ? ", sent while a rewrite's git held the index" : std::string()) +
                      ") does not hold: " + claim->path + (there ? " is there" : " is gone") +
                      (there && claim->text ? " with other text" : ""));
    }
    // The user's files: still there unless an answer confirmed their end.
    for (const auto& f : user_files_) {
      const std::pair key{f.checkout, f.path};
      if (uncertain_.contains(key) || last.contains(key)) continue;
      bool discarded = false;
      for (const auto& r : rewrites_)
        discarded = discarded ||
                    (r.discard && r.checkout == f.checkout && r.captured.contains(f.path) && f.made < r.captured_at);
      if (discarded) continue;
      const auto file = checkouts_[f.checkout].root / f.path;
      if (present(file) && read_bytes(file) == f.text) continue;
      lose(figures_.lost_files, "the user's " + f.path + " in " + checkouts_[f.checkout].name +
                                    (present(file) ? " holds other text" : " is gone") + ", and no answer said so");
    }
    for (std::size_t ci = 0; ci < checkouts_.size(); ++ci)
      for (int n = 0; n < build_files; ++n) {
        const auto file = checkouts_[ci].root / build_name(n);
        if (read_bytes(file) != build_text(n))
          lose(figures_.lost_files, "the build's " + build_name(n) + " in " + checkouts_[ci].name + " is gone or changed");
      }
    // No lock left once every git has ended. A linked worktree's git folder
    // is both a checkout's and one under `worktrees/`: each folder is
    // looked at once.
    std::set<fs::path> git_dirs;
    auto add_git_dir = [&](const fs::path& d) {
      std::error_code ec;
      const auto real = fs::canonical(d, ec);
      git_dirs.insert(ec ? d.lexically_normal() : real);
    };
    for (const auto& c : checkouts_) add_git_dir(c.git_dir);
    for (const auto& r : repos_) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(r.common / "worktrees", ec)) add_git_dir(e.path());
      if (present(r.common / "config.lock")) lose(figures_.left_locks, r.common.string() + "/config.lock is left");
    }
    for (const auto& d : git_dirs)
      if (present(d / "index.lock")) lose(figures_.left_locks, (d / "index.lock").string() + " is left");
    check_leftovers();
    // The settings git and the user wrote.
    for (std::size_t ri = 0; ri < repos_.size(); ++ri) {
      const auto& r = repos_[ri];
      const auto config = (r.common / "config").string();
      for (const auto& branch : local_branches(r)) {
        if (!branch.starts_with("feat")) continue;
        auto remote = git(r.common.parent_path(), {"config", "--file", config, "--get", "branch." + branch + ".remote"});
        auto merge = git(r.common.parent_path(), {"config", "--file", config, "--get", "branch." + branch + ".merge"});
        const bool upstream = remote.out == "origin\n" && merge.out == "refs/heads/" + branch + "\n";
        std::fprintf(stderr, "round %llu: %s made %s, %s\n", ull(round_seed_), r.name.c_str(), branch.c_str(),
                     upstream ? "its upstream set" : "no upstream");
        // Told apart: a switch whose git ended while its call waited, and
        // one whose git finished alone (its call dropped, its engine killed).
        const auto answered = tracks_answered_.find({ri, branch});
        const bool alone = answered != tracks_answered_.end() && !answered->second;
        if (!upstream)
          lose(alone ? figures_.lost_alone_upstreams : figures_.lost_upstreams,
               "the branch " + branch + " of " + r.name + ", made by a --track switch" +
                   (alone ? " whose call was dropped or cut by the kill" : " that was answered") +
                   ", has no upstream in .git/config");
      }
      auto listed = git(r.common.parent_path(), {"config", "--file", config, "--get-regexp", "^soak\\."});
      for (const auto& [where, value] : settings_) {
        if (where.first != ri) continue;
        if (listed.out.find(where.second + " " + value + "\n") == std::string::npos)
          lose(figures_.lost_settings, "the user's " + where.second + "=" + value + " is not what " + config + " holds");
      }
    }
    for (const auto& r : repos_)
      for (const auto& [key, values] : tessarin::bench::race::doubled_settings(r.common / "config"))
        lose(figures_.doubled_settings,
             key + " holds " + std::to_string(values) + " values in " + (r.common / "config").string());
    check_titled();
    // Every worktree answered made is one.
    for (const auto& [repo, path] : worktrees_) {
      auto list = git(repos_[repo].common.parent_path(), {"worktree", "list", "--porcelain"});
      if (path.empty() || list.out.find("worktree " + path + "\n") == std::string::npos || !present(fs::path(path) / ".git"))
        lose(figures_.lost_worktrees, "the worktree " + path + " answered made is not there");
    }
  }

  // What was left of the engine's carries and of cut gits: counted when it
  // is still there a moment later, once every git has ended again, so that
  // nothing at work is taken for left.
  void check_leftovers() {
    namespace race = tessarin::bench::race;
    auto look = [this] {
      std::map<fs::path, long Figures::*> found;
      for (const auto& r : repos_) {
        for (const auto& p : race::left_ref_locks(r.common)) found[p] = &Figures::left_ref_locks;
        for (const auto& p : race::left_staged_files(r.common)) found[p] = &Figures::left_staged_files;
      }
      for (const auto& p : race::left_notes(engines_.data())) found[p] = &Figures::left_notes;
      return found;
    };
    auto found = look();
    if (found.empty()) return;
    (void)gits_end();
    std::this_thread::sleep_for(200ms);
    const auto again = look();
    for (const auto& [path, count] : found)
      if (again.contains(path)) {
        std::error_code ec;
        const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
        lose(figures_.*count, path.string() + " is left (" + std::to_string(size) + " bytes)");
      }
  }

  // Each titled chat's branch, after its first turn: moved whole to the
  // title's name or left whole, its reflog with it, its row naming the
  // branch its worktree is on.
  void check_titled() {
    for (const auto& t : titled_) {
      const auto& common = repos_[t.repo].common;
      if (!present(t.worktree / ".git")) continue;  // lost_worktrees tells of it
      const auto on = worktree_branch(t.worktree);
      if (on == title_branch) ++figures_.branch_moves;
      auto exists = [&](const std::string& b) {
        return !b.empty() && git(common.parent_path(), {"show-ref", "--verify", "--quiet", "refs/heads/" + b}).status == 0;
      };
      auto logged = [&](const std::string& b) { return !b.empty() && present(common / "logs" / "refs" / "heads" / b); };
      std::vector<std::string> wrong;
      if (on.empty()) wrong.push_back("its worktree's HEAD names no branch");
      else if (!exists(on)) wrong.push_back("its worktree is on " + on + ", which does not exist");
      if (exists(t.branch) && exists(std::string(title_branch)))
        wrong.push_back("both " + t.branch + " and " + std::string(title_branch) + " exist");
      if (!on.empty() && exists(on) && !logged(on)) wrong.push_back(on + " has no reflog");
      if (on != t.branch && logged(t.branch) && !exists(t.branch))
        wrong.push_back("the reflog stayed under " + t.branch);
      if (!t.row_branch.empty() && t.row_branch != on)
        wrong.push_back("its row names " + t.row_branch + " while its worktree is on " + (on.empty() ? "none" : on));
      if (t.row_branch.empty())
        std::fprintf(stderr, "round %llu: the row of %s was not read\n", ull(round_seed_), t.chat.c_str());
      std::string said;
      for (const auto& w : wrong) said += (said.empty() ? "" : "; ") + w;
      if (!wrong.empty()) lose(figures_.half_moves, "the titled chat " + t.chat + " made on " + t.branch + ": " + said);
      std::fprintf(stderr, "round %llu: the titled chat %s is on %s\n", ull(round_seed_), t.chat.c_str(),
                   on.c_str());
    }
  }

  // With --keep, a failed round's checkouts and the engine's notes as they
  // were judged, before the tidy puts them back.
  void keep_what_was_judged(std::uint64_t seed) {
    const auto kept = folder_ / ("judged-" + std::to_string(seed));
    std::error_code ec;
    fs::create_directories(kept, ec);
    const auto how = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::copy(folder_ / "checkouts", kept / "checkouts", how, ec);
    for (const auto* notes : tessarin::bench::race::carry_notes) fs::copy(engines_.data() / notes, kept / notes, how, ec);
    std::fprintf(stderr, "round %llu: what was judged is kept in %s\n", ull(seed), kept.c_str());
  }

  // What the checks found left of carries and cut gits, taken away so that
  // the next round starts clean: ref locks, staged files, the engine's notes.
  void remove_leftovers() {
    namespace race = tessarin::bench::race;
    std::error_code ec;
    for (const auto& r : repos_) {
      for (const auto& p : race::left_ref_locks(r.common)) fs::remove(p, ec);
      for (const auto& p : race::left_staged_files(r.common)) fs::remove_all(p, ec);
    }
    for (const auto* folder : race::carry_notes)
      for (fs::directory_iterator it(engines_.data() / folder, ec), end; !ec && it != end; it.increment(ec))
        fs::remove_all(it->path(), ec);
  }

  // Every checkout back on its first branch with its first files, its
  // feature branches, the user's commits and the worktrees made gone, with
  // the soak's own git while no engine runs.
  void tidy() {
    remove_leftovers();
    for (auto& r : repos_) {
      const auto main = r.common.parent_path();
      (void)git(main, {"worktree", "prune"});
      for (const auto& [repo, path] : worktrees_)
        if (&repos_[repo] == &r && !path.empty()) (void)git(main, {"worktree", "remove", "--force", path});
    }
    for (const auto& c : checkouts_) {
      fs::remove(c.git_dir / "index.lock");
      fs::remove(repos_[c.repo].common / "config.lock");
      git_must(c.root, {"checkout", "-q", "-f", c.home});
      git_must(c.root, {"reset", "-q", "--hard", repos_[c.repo].starts.at(c.home)});
      git_must(c.root, {"clean", "-q", "-f", "-d"});
      std::error_code ec;
      fs::remove_all(c.root / "keep", ec);
      fs::create_directories(c.root / "keep");
      // A tree left unlike its branch would make every later round judge
      // something else.
      const auto left = git_must(c.root, {"status", "--porcelain"});
      if (!left.empty()) die("the soak could not put " + c.name + " back: " + left.substr(0, 300));
    }
    for (auto& r : repos_) {
      const auto main = r.common.parent_path();
      (void)git(main, {"config", "--remove-section", "soak"});
      for (const auto* branch : {"other", "side-other"})
        git_must(main, {"branch", "-q", "-f", branch, r.starts.at(branch)});
      for (const auto& branch : local_branches(r))
        if (!r.starts.contains(branch)) (void)git(main, {"branch", "-q", "-D", branch});
      // A branch left would be judged again in a later round.
      for (const auto& branch : local_branches(r))
        if (!r.starts.contains(branch)) die("the soak could not delete " + branch + " in " + main.string() + ": " +
                                            git(main, {"branch", "-D", branch}).err);
      // A section a carry left for a branch that is gone would be judged
      // again in a later round.
      const auto kept = local_branches(r);
      auto keys = git(main, {"config", "--name-only", "--get-regexp", "^branch\\."});
      std::set<std::string> sections;
      for (std::size_t at = 0; at < keys.out.size();) {
        auto end = keys.out.find('\n', at);
        if (end == std::string::npos) end = keys.out.size();
        const auto key = keys.out.substr(at, end - at);
        if (const auto dot = key.rfind('.'); dot != std::string::npos && dot > 7) sections.insert(key.substr(7, dot - 7));
        at = end + 1;
      }
      for (const auto& name : sections)
        if (std::find(kept.begin(), kept.end(), name) == kept.end())
          (void)git(main, {"config", "--remove-section", "branch." + name});
      // The refs a fetch wrote, so that the next fetch writes them again.
      auto fetched = git(main, {"for-each-ref", "--format=delete %(refname)", "refs/remotes/origin/many/"});
      if (!fetched.out.empty()) update_refs(main, fetched.out);
    }
  }

  void clear_ledger() {
    claims_.clear();
    rewrites_.clear();
    uncertain_.clear();
    user_files_.clear();
    settings_.clear();
    worktrees_.clear();
    taken_features_.clear();
    tracks_answered_.clear();
    titled_.clear();
  }

  fs::path folder_;
  bool keep_;
  fs::path library_;
  Engines engines_;
  std::string device_;
  std::vector<TitledChat> titled_;
  // Set by whatever kills the engine in a round (a scene's too).
  std::atomic<bool> killed_ = false;
  bool kill_at_fetch_ = false;
  std::optional<tessarin::bench::race::HoldTarget> hold_target_;
  std::vector<Repo> repos_;
  std::vector<Checkout> checkouts_;
  std::mutex mu_;
  std::vector<Claim> claims_;
  std::vector<Rewrite> rewrites_;
  std::set<std::pair<std::size_t, std::string>> uncertain_;
  std::vector<UserFile> user_files_;
  std::map<std::pair<std::size_t, std::string>, std::string> settings_;  // (repository, key) -> value
  std::atomic<long> scenes_left_ = 0;
  long loops_ = 0;
  std::vector<std::pair<std::size_t, std::string>> worktrees_;
  std::set<std::string> taken_features_;
  std::map<std::pair<std::size_t, std::string>, bool> tracks_answered_;  // (repository, branch) -> answered
  std::atomic<std::uint64_t> next_op_ = 1;
  std::uint64_t serial_ = 0;
  std::uint64_t round_seed_ = 0;
  Figures figures_;
  std::vector<std::uint64_t> failed_rounds_;
};

}  // namespace

int main(int argc, char** argv) {
  const long seconds = std::max(1L, tessarin::bench::flag(argc, argv, "--seconds", 300));
  const auto seed = static_cast<std::uint64_t>(
      tessarin::bench::flag(argc, argv, "--seed", static_cast<long>(std::random_device{}() % 1000000)));
  const bool keep = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--keep"; });
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto library = std::filesystem::path(argv[0]).parent_path() / "libcall_hold.so";
  if (const long plans = tessarin::bench::flag(argc, argv, "--plans", 0); plans > 0) {
    Soak(program, "/nonexistent", false, library).print_plans(seed, plans);
    return 0;
  }
  if (!std::filesystem::exists(library)) die("the preload library " + library.string() + " is not built");
  tessarin::bench::require_loopback_only();
  std::fprintf(stderr, "race_soak: %ld s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
  const auto folder = tessarin::bench::temp_folder("race-soak");
  const auto begin = Clock::now();
  Soak soak(program, folder, keep, library);
  soak.set_up();
  std::uint64_t round = 0;
  do {
    soak.round(seed + round++);
    const auto& f = soak.figures();
    std::fprintf(stderr, "race_soak: round %llu done, %ld losses so far\n", static_cast<unsigned long long>(round),
                 f.losses());
  } while (Clock::now() - begin < std::chrono::seconds(seconds));
  std::fprintf(stderr, "race_soak: %.0f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  if (keep) {
    std::fprintf(stderr, "race_soak: the folder is kept in %s\n", folder.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  const auto& f = soak.figures();
  std::string failed;
  for (auto s : soak.failed_rounds()) failed += (failed.empty() ? "" : ",") + std::to_string(s);
  std::printf(
      "{\"seed\":%llu,\"rounds\":%ld,\"kills\":%ld,\"calls\":%ld,\"dropped\":%ld,\"cut_by_kills\":%ld,"
      "\"acked_saves\":%ld,\"acked_moves\":%ld,\"acked_deletes\":%ld,\"acked_switches\":%ld,"
      "\"acked_track_switches\":%ld,\"acked_discards\":%ld,\"acked_worktrees\":%ld,\"diffs\":%ld,"
      "\"watch_items\":%ld,\"user_gits\":%ld,\"build_passes\":%ld,\"kept_out_writers\":%ld,\"refused_writers\":%ld,"
      "\"fetches\":%ld,\"cut_fetches\":%ld,\"branch_moves\":%ld,\"restamps\":%ld,\"held_kills\":%ld,"
      "\"undone_saves\":%ld,\"undone_moves\":%ld,\"undone_deletes\":%ld,\"lost_files\":%ld,\"left_locks\":%ld,"
      "\"lost_upstreams\":%ld,\"lost_alone_upstreams\":%ld,\"lost_settings\":%ld,\"unanswered\":%ld,\"late_answers\":%ld,\"cut_saves\":%ld,\"failed_diffs\":%ld,"
      "\"failed_watches\":%ld,\"lost_worktrees\":%ld,\"hung_gits\":%ld,"
      "\"left_ref_locks\":%ld,\"left_staged_files\":%ld,\"left_notes\":%ld,\"doubled_settings\":%ld,\"half_moves\":%ld,"
      "\"failed_rounds\":[%s]}\n",
      static_cast<unsigned long long>(seed), f.rounds, f.kills, f.calls, f.dropped, f.cut_by_kills, f.acked_saves,
      f.acked_moves, f.acked_deletes, f.acked_switches, f.acked_track_switches, f.acked_discards, f.acked_worktrees,
      f.diffs, f.watch_items, f.user_gits, f.build_passes, f.kept_out_writers, f.refused_writers, f.fetches,
      f.cut_fetches, f.branch_moves, f.restamps, f.held_kills, f.undone_saves,
      f.undone_moves, f.undone_deletes, f.lost_files, f.left_locks, f.lost_upstreams, f.lost_alone_upstreams, f.lost_settings, f.unanswered,
      f.late_answers, f.cut_saves, f.failed_diffs, f.failed_watches, f.lost_worktrees, f.hung_gits, f.left_ref_locks,
      f.left_staged_files, f.left_notes, f.doubled_settings, f.half_moves, failed.c_str());
  return 0;
}
