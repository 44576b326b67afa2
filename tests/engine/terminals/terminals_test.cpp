// Real pseudo-terminals with real shells (/bin/bash, /bin/sh, and tiny
// shell scripts standing in for a login shell where the exact output
// matters): events and their numbering, batching, replay, limits, input
// that the program does not read, status queries answered to a reader,
// the activity list, close and engine stop.
#include "engine/terminals/terminals.hpp"
#include "engine/terminals/session_activity.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_rewriter.hpp"

namespace tessarin::engine::terminals {
namespace {

using namespace std::chrono_literals;

// Output of a stream: the decoded data, and the exit item when it came.
struct Seen {
  // Numbers in order of arrival, data and exit events alike, so one comparison of this vector
  // shows a gap, a repeat or a misplaced exit.
  std::vector<std::uint64_t> seqs;
  std::string data;
  std::optional<int> exit_code;
  // True only when the receiver had nothing more to give. A read that stops because its condition
  // holds leaves this false, even if the exit event has already come.
  bool ended = false;
};

// The member order matters: members are destroyed in reverse, so the terminals go before the
// runtime that runs their tasks, and the runtime before the folders the shells use.
class TerminalsTest : public ::testing::Test {
protected:
  test::TempDir home;
  test::TempDir tmp;
  // The test thread blocks in block_on or sleeps while it waits, so the terminals' tasks need
  // threads of their own to make progress meanwhile.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::shared_ptr<Terminals> terminals;

  // A test that needs another shell calls make() again, which replaces this table before any
  // terminal was opened in it.
  void SetUp() override { make("/bin/bash"); }
  void TearDown() override {
    // The pointer is null when a test has shut down and reset the table itself.
    if (terminals) rt::block_on(runtime, terminals->shutdown());
  }

  void make(std::string shell, std::map<std::string, std::string> extra = {}) {
    // Shuts the old table down before its pointer is overwritten, so tests that call make() in a
    // loop carry no terminal over from one case to the next.
    if (terminals) rt::block_on(runtime, terminals->shutdown());
    // The token is here to be looked for: TheLoginShellSeesItsSizeAndEnvironment expects that it
    // does not reach the shell.
    std::map<std::string, std::string> vars{{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.path().string()},
                                            {"TMPDIR", tmp.path().string()},
                                            {"SHELL", std::move(shell)},
                                            {"TESSARIN_IPC_TOKEN", "engine-secret"}};
    // Applied last, so an extra variable replaces a default of the same name.
    for (auto& [k, v] : extra) vars[k] = v;
    terminals = Terminals::create({.executor = runtime.executor(), .clock = rt::system_clock(),
                                   .env = env::Environment::from(vars),
                                   .login_shell = "/bin/sh"});
  }

  // A stand-in shell: a script run as "<script> -l".
  std::string script_shell(std::string_view name, std::string_view body) {
    auto path = home / name;
    // The stream is a temporary and closes at the end of this statement. The script is then
    // complete and no longer open for writing, which matters because Linux refuses to execute a
    // file that is open for writing ("text file busy").
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  TerminalInfo open(OpenRequest request = {}) {
    if (request.cwd.empty()) request.cwd = home.path().string();
    auto info = terminals->open_terminal(std::move(request));
    EXPECT_TRUE(info) << info.error().message();
    // A refused open is recorded as a failure and gives an empty TerminalInfo, so the helper never
    // reads the value of an error.
    return info.value_or(TerminalInfo{});
  }

  // Reads items until `done` holds for what was seen, the stream ends, or
  // 20 s pass (a guard against a hang, not a measured time).
  Seen read(rt::Receiver<SubscriberItem>& rx, std::function<bool(const Seen&)> done = {}) {
    Seen seen;
    // The coroutine uses this closure and the locals it captures by reference each time it
    // resumes. The closure is therefore a named local that outlives the block_on below, not a
    // temporary.
    auto body = [&]() -> rt::Awaitable<void> {
      // The condition is checked before each receive and sees only what this call has read, since
      // `seen` starts empty. Text that an earlier read took from the same receiver does not count
      // again. Without a condition the loop runs until the stream ends.
      while (!done || !done(seen)) {
        auto item = co_await rx.recv();
        if (!item) {
          seen.ended = true;
          co_return;
        }
        auto event = json::read_parsed<api::TerminalEvent>(std::move(**item));
        EXPECT_TRUE(event);
        if (!event) co_return;
        if (auto* data = std::get_if<api::terminal_event::Data>(&*event)) {
          seen.seqs.push_back(data->seq);
          // Data that does not decode leaves a visible marker, so comparisons of the text fail
          // instead of passing over a missing piece.
          seen.data += bytes::base64_decode(data->data).value_or("<bad base64>");
        } else {
          // std::get throws for any other alternative, so an event that is not data has to be an
          // exit.
          auto& exit = std::get<api::terminal_event::Exit>(*event);
          seen.seqs.push_back(exit.seq);
          seen.exit_code = exit.exit_code;
        }
      }
    };
    auto run = rt::with_timeout(rt::system_clock(), 20s, body());
    // On a timeout the coroutine is given up, but what it had collected is still in `seen`; the
    // message below prints it.
    auto outcome = rt::block_on(runtime, std::move(run));
    EXPECT_TRUE(outcome) << "the stream did not get there; output so far: " << seen.data;
    return seen;
  }

  // Numbering starts at 1, so the default of 0 asks for everything the buffer still holds. A
  // larger value asks for the events that come after that number.
  rt::Receiver<SubscriberItem> subscribe(const std::string& id, std::uint64_t after = 0) {
    auto rx = terminals->subscribe(id, after);
    EXPECT_TRUE(rx) << rx.error().message();
    return rx ? std::move(*rx) : rt::Receiver<SubscriberItem>{};
  }

  static std::function<bool(const Seen&)> has(std::string text) {
    // The text is captured by value because the returned function outlives the parameter.
    return [text](const Seen& s) { return s.data.find(text) != std::string::npos; };
  }

  // Waits (at most 10 s) for a file the shell writes.
  static bool appears(const std::filesystem::path& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(path);
  }
};

TEST_F(TerminalsTest, AQuietShellGivesOneExitEventWithItsCode) {
  struct Case {
    std::string body;
    int code;
  };
  // A shell killed by a signal has no exit code of its own. The event then carries 1, not the 137
  // (128 + 9) that a shell would report for a killed child.
  for (const auto& c : {Case{"exit 3", 3}, Case{"kill -KILL $$", 1}, Case{"exit 0", 0}}) {
    make(script_shell("quiet", c.body));
    auto info = open();
    auto rx = subscribe(info.id);
    auto seen = read(rx);
    EXPECT_TRUE(seen.ended);
    // Without output the exit itself is event 1: it takes a number from the same sequence as the
    // data.
    EXPECT_EQ(seen.seqs, (std::vector<std::uint64_t>{1})) << c.body;
    EXPECT_EQ(seen.exit_code, c.code) << c.body;
    EXPECT_EQ(seen.data, "");
    // Exited, still listed: writes fail, resizes are ignored.
    EXPECT_EQ(terminals->write(info.id, "x").error().message(), "Terminal has exited");
    EXPECT_TRUE(terminals->resize(info.id, 80, 24));
  }
}

TEST_F(TerminalsTest, ABackgroundJobHoldingTheTerminalDelaysTheExit) {
  // The shell exits at once; its job, which ignores the hang-up from the
  // start, keeps the terminal open a while longer.
  const auto marker = home / "job-done";
  // The trap is set before the job is forked. Ignored signals are inherited through fork and exec,
  // so both the subshell and its sleep survive the hang-up sent when the shell exits. The job
  // creates the marker as its last act, just before its end lets go of the terminal.
  make(script_shell("leaves-a-job", "trap '' HUP; (sleep 0.3; : > '" + marker.string() + "') & exit 2"));
  auto info = open();
  auto rx = subscribe(info.id);
  // The read returns at the end of the stream, so a marker that is missing afterwards means the
  // exit was reported while the job still held the terminal.
  auto seen = read(rx);
  EXPECT_EQ(seen.exit_code, 2);
  EXPECT_TRUE(seen.ended);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the exit came before the job let go of the terminal";
}

TEST_F(TerminalsTest, LettersCloseTogetherShareOneEvent) {
  make(script_shell("letters", "printf a; sleep 0.005; printf b; exit 0"));
  auto info = open();
  auto rx = subscribe(info.id);
  auto seen = read(rx);
  EXPECT_EQ(seen.data, "ab");
  // "ab" is event 1 and the exit is event 2. Had the letters not been joined over their 5 ms gap,
  // the numbers would be 1, 2, 3.
  EXPECT_EQ(seen.seqs, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(TerminalsTest, ASubscriberAfterASeqGetsTheRestExactlyOnce) {
  auto info = open();
  EXPECT_EQ(info.shell, "bash");
  auto first = subscribe(info.id);
  // The terminal echoes the typed line, so the command must not contain the text that is waited
  // for. The echo shows one-$((40+2)), and only the shell's own output shows one-42. The \r is
  // what the Enter key sends.
  ASSERT_TRUE(terminals->write(info.id, "echo one-$((40+2))\r"));
  auto before = read(first, has("one-42"));
  ASSERT_FALSE(before.seqs.empty());
  const auto last = before.seqs.back();

  // `first` may already have events queued after `last`, such as a prompt that came in an event of
  // its own. The new subscriber must get those from the buffer and then go on live, with nothing
  // lost or doubled where the two meet.
  auto late = subscribe(info.id, last);
  auto whole = subscribe(info.id);
  ASSERT_TRUE(terminals->write(info.id, "echo two-$((40+3)); exit 7\r"));
  // The command ends the shell, so these three reads run to the end of their streams and can be
  // compared as wholes.
  auto rest = read(first);
  auto after = read(late);
  auto replayed = read(whole);
  EXPECT_EQ(rest.exit_code, 7);
  // Equal numbers rule out both a gap and a repeat; equal data alone would not show that the
  // events were cut at the same places.
  EXPECT_EQ(after.seqs, rest.seqs);
  EXPECT_EQ(after.data, rest.data);
  EXPECT_NE(after.data.find("two-43"), std::string::npos);
  EXPECT_EQ(after.data.find("one-42"), std::string::npos);
  EXPECT_EQ(replayed.data, before.data + rest.data);
  // The replay from 0 is unbroken: the event at index 0 has number 1, the next one 2, and so on up
  // to the exit.
  for (std::size_t i = 0; i < replayed.seqs.size(); ++i) EXPECT_EQ(replayed.seqs[i], i + 1);
  // After the exit a subscriber gets the replay and the end.
  auto again = subscribe(info.id, last);
  auto ended = read(again);
  EXPECT_TRUE(ended.ended);
  EXPECT_EQ(ended.seqs, rest.seqs);
}

TEST_F(TerminalsTest, TheBufferKeepsAboutOneMebibyteOfTheNewestOutput) {
  // The output has no newline on purpose. A terminal turns a newline into a carriage return and a
  // newline, and the byte count checked below would no longer be exact.
  make(script_shell("loud", "head -c 3000000 /dev/zero | tr '\\0' x; printf END; exit 0"));
  auto info = open();
  auto live = subscribe(info.id);
  auto all = read(live);
  ASSERT_EQ(all.exit_code, 0);
  // 3,000,000 bytes of x and the three of END. The live subscriber gets the whole output although
  // it is nearly three times what the buffer keeps.
  EXPECT_EQ(all.data.size(), 3'000'003u);
  auto replay = subscribe(info.id);
  auto kept = read(replay);
  // The newest events, ending with the exit; older ones are gone.
  ASSERT_FALSE(kept.seqs.empty());
  EXPECT_GT(kept.seqs.front(), 1u);
  // Compared from the back, and only as far as `kept` reaches: the replay must be the tail of the
  // live events, with the same numbers and none missing in between.
  EXPECT_TRUE(std::equal(kept.seqs.rbegin(), kept.seqs.rend(), all.seqs.rbegin()));
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_TRUE(all.data.ends_with(kept.data));
  EXPECT_LT(kept.data.size(), all.data.size());
  // Within the limit as Base64 (per event, each padded), unless one event
  // alone is left beside the exit.
  EXPECT_TRUE(kept.data.size() / 3 * 4 <= output_buffer_limit || kept.seqs.size() <= 2) << kept.data.size();
}

TEST_F(TerminalsTest, ThirtyTwoTerminalsAtMost) {
  // With exec the sleep takes the place of the shell, so these terminals stay running for the
  // whole test and count against the limit.
  make(script_shell("idle", "exec sleep 60"));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < max_terminals; ++i) ids.push_back(open().id);
  auto refused = terminals->open_terminal({.cwd = home.path().string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many open terminals (maximum 32)");
  // A close frees the place by the time it returns: the open on the next line must succeed without
  // any waiting.
  ASSERT_TRUE(terminals->close(ids.back()));
  EXPECT_TRUE(terminals->open_terminal({.cwd = home.path().string()}));
}

TEST_F(TerminalsTest, OpenRefusals) {
  std::ofstream(home / "file") << "x";
  // A path that is a file and one that does not exist give the same refusal, and neither leaves an
  // entry in the table.
  for (auto cwd : {(home / "file").string(), (home / "missing").string()}) {
    auto refused = terminals->open_terminal({.cwd = cwd});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Session working directory is unavailable");
  }
  EXPECT_EQ(terminals->size(), 0u);
  // 65537 is one byte more than a single write may carry; 65536 is accepted in
  // UnreadInputHoldsUpNothingAndACloseEndsIt. The size is checked before the id is looked up,
  // which is why an unknown id still gets the size error here.
  EXPECT_EQ(terminals->write("nope", std::string(65537, 'x')).error().message(), "Terminal input is too large");
  EXPECT_EQ(terminals->write("nope", "x").error().message(), "Terminal not found");
  EXPECT_EQ(terminals->close("nope").error().message(), "Terminal not found");
}

// Without a runtime the terminal cannot start its tasks, which is found only
// once the shell runs. The stand-in shell ignores the hangup a close sends,
// so only a kill ends it; afterwards the engine has no child left, not even
// a zombie, and no action script.
TEST_F(TerminalsTest, AFailedOpenKillsAndReapsTheStartedShell) {
  int status = 0;
  // With WNOHANG, waitpid(-1) gives 0 while a child runs, a pid for a zombie, and -1 with ECHILD
  // when there is no child at all. A child left from elsewhere would make the checks below mean
  // nothing.
  ASSERT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "this test needs a process without children";
  // The ignored hang-up is kept across exec, so the sleep ignores it too.
  const auto shell = script_shell("stubborn", "trap '' HUP\nexec sleep 60");
  struct Case {
    const char* name;
    std::optional<std::string> action_script;
  };
  for (const auto& c : {Case{"plain", std::nullopt}, Case{"with an action script", "echo never\n"}}) {
    SCOPED_TRACE(c.name);
    // No executor is given, and that is what makes the open fail after the shell has been started.
    auto unstarted = Terminals::create({.clock = rt::system_clock(),
                                        .env = env::Environment::from({{"PATH", "/usr/bin:/bin"},
                                                                       {"HOME", home.path().string()},
                                                                       {"TMPDIR", tmp.path().string()},
                                                                       {"SHELL", shell}}),
                                        .login_shell = "/bin/sh"});
    auto refused = unstarted->open_terminal({.cwd = home.path().string(), .action_script = c.action_script});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "pty reader thread: no runtime");
    EXPECT_EQ(unstarted->size(), 0u);
    // Cleared so that the ECHILD checked below can come only from the waitpid in between.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the shell was left running or unreaped";
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    // The script's folder may not have been created at all; both a missing and an empty one mean
    // that no script is left.
    EXPECT_TRUE(!std::filesystem::exists(home / ".tessarin" / "tmp") || std::filesystem::is_empty(home / ".tessarin" / "tmp"));
  }
}

TEST_F(TerminalsTest, TheLoginShellSeesItsSizeAndEnvironment) {
  // Adds a second token to the one make() already sets. The script prints "unset" for each
  // variable it does not find, so K=unsetunset shows that both were kept from the shell.
  make("/bin/bash", {{"TESSARIN_SESSION_TOKEN", "another-secret"}});
  // One column and no rows are raised to the smallest size, 2 by 1. Of the extra variables, TERM
  // takes effect, while the value for TESSARIN_ACTION_SCRIPT must lose to the path of the real
  // script.
  auto info = open({.cols = 1, .rows = 0,
                    .extra_env = {{"TERM", "dumb"}, {"TESSARIN_ACTION_SCRIPT", "overridden"}},
                    .action_script = "shopt -q login_shell && echo LOGIN=yes\n"
                                     "echo \"T=$TERM C=$COLORTERM P=$TERM_PROGRAM S=$SHELL\"\n"
                                     "echo \"K=${TESSARIN_IPC_TOKEN-unset}${TESSARIN_SESSION_TOKEN-unset}\"\n"
                                     "case \"$TESSARIN_ACTION_SCRIPT\" in */.tessarin/tmp/action-*.sh) echo SCRIPT=ok;; esac\n"
                                     "stty size\n"});
  auto rx = subscribe(info.id);
  // stty prints rows before columns, so 2 columns by 1 row reads "1 2". It is the script's last
  // command, which means the lines checked below have come once this one is seen.
  auto seen = read(rx, has("\n1 2"));
  EXPECT_NE(seen.data.find("LOGIN=yes"), std::string::npos) << seen.data;
  // S is the login_shell passed to create(), although the program that runs is the /bin/bash from
  // SHELL; the shopt line works only in bash.
  EXPECT_NE(seen.data.find("T=dumb C=truecolor P=Tessarin S=/bin/sh"), std::string::npos) << seen.data;
  EXPECT_NE(seen.data.find("K=unsetunset"), std::string::npos) << seen.data;
  EXPECT_NE(seen.data.find("SCRIPT=ok"), std::string::npos) << seen.data;
  // 9000 by 1000 is cut to 500 columns by 300 rows and reads "300 500"; 0 by 0 becomes "1 2"; 120
  // by 40 is in range and reads "40 120".
  for (auto [cols, rows, expected] : {std::tuple{9000, 1000, "300 500"}, std::tuple{0, 0, "1 2"}, std::tuple{120, 40, "40 120"}}) {
    ASSERT_TRUE(terminals->resize(info.id, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)));
    ASSERT_TRUE(terminals->write(info.id, "stty size\r"));
    auto sized = read(rx, has(std::string("\n") + expected));
    EXPECT_NE(sized.data.find(expected), std::string::npos) << sized.data;
  }
}

TEST_F(TerminalsTest, UnreadInputHoldsUpNothingAndACloseEndsIt) {
  make("/bin/sh");
  // TRAP-2 is printed after the trap is set, so seeing it means a hang-up will be caught. The
  // sleep runs in the background because a shell runs a trap at once while in wait, but puts it
  // off until a foreground command ends.
  auto info = open({.action_script = "trap 'echo hup > \"$HOME/hup-marker\"; exit 0' HUP\necho TRAP-$((1+1))\nsleep 60 & wait\n"});
  auto rx = subscribe(info.id);
  read(rx, has("TRAP-2"));
  // Far more than the terminal holds while nobody reads.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(terminals->write(info.id, std::string(65536, 'a' + i)));
  // The 8 writes of 65536 bytes make 524,288 bytes that the script never reads. The resize and the
  // close must not queue up behind them.
  ASSERT_TRUE(terminals->resize(info.id, 100, 30));
  ASSERT_TRUE(terminals->close(info.id));
  auto seen = read(rx);
  EXPECT_TRUE(seen.ended);
  // Closing ends the stream without an exit event, unlike a shell that ends by itself.
  EXPECT_FALSE(seen.exit_code);
  // Polled, because the shell may still be running its trap when the stream has already ended.
  EXPECT_TRUE(appears(home / "hup-marker"));
  EXPECT_EQ(terminals->write(info.id, "x").error().message(), "Terminal not found");
}

TEST_F(TerminalsTest, StatusQueriesAreAnsweredToTheProgramAtALimitedRate) {
  const std::string query = "printf '\\033]7501;?\\007'";
  // Replies arrive as if typed, so echo is switched off first to keep them out of the output. The
  // three queries come in one go and must get a single reply, which the first read takes whole
  // with its 80 characters; any further reply would be counted in REPLIED.
  std::string script = "stty -echo\n" + query + "; " + query + "; " + query +
                       "\nread -r -s -t 5 -n 80 reply\n"
                       "case \"$reply\" in *states=idle,working,done,blocked,error:kinds=permission,question,auth*) "
                       "echo QUERY-OK;; esac\n"
                       "for i in 1 2 3 4 5 6 7 8 9; do " + query + "; sleep 0.05; done\n"
                       "read -r -s -t 2 -n 800 all\necho \"REPLIED=${#all}\"\n";
  auto info = open({.action_script = script});
  auto rx = subscribe(info.id);
  // REPLIED counts what the second read collected. The nine queries are 50 ms apart and so are not
  // joined into one batch. Seven of them are answered with 80 characters each, 7 * 80 = 560, and
  // the last two get nothing. The read asks for 800, so it ends by its timeout, after which bash
  // keeps what came so far.
  auto seen = read(rx, has("REPLIED="));
  EXPECT_NE(seen.data.find("QUERY-OK"), std::string::npos) << seen.data;
  // One reply went to the first batch; 7 more are allowed in the window.
  EXPECT_NE(seen.data.find("REPLIED=560"), std::string::npos) << seen.data;
}

TEST_F(TerminalsTest, AChatShowsItsMostPressingTerminal) {
  auto working = open({.action_script = "printf '\\033]7501;state=working:id=build:app=make\\007'; sleep 60\n"});
  auto blocked = open({.action_script = "printf '\\033]7501;state=blocked:id=build/test:kind=question\\007'; sleep 60\n"});
  // Blocked as well, but never tied to a chat. If it counted, the lists below would not have
  // exactly one entry.
  auto untied = open({.action_script = "printf '\\033]7501;state=blocked:id=x\\007'; sleep 60\n"});
  ASSERT_TRUE(terminals->set_chat(working.id, "chat-1"));
  ASSERT_TRUE(terminals->set_chat(blocked.id, "chat-1"));
  auto watch = terminals->activity();
  // Reports travel through the terminal's output and arrive some time after open() returns, so the
  // list is polled for up to 10 s (1000 times 10 ms).
  auto settled = [&](auto pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred(watch.get())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(settled([&](const ActivityList& list) {
    return list.size() == 1 && list[0].activity.terminal_id == blocked.id;
  }));
  auto entry = watch.get()[0];
  EXPECT_EQ(entry.chat_id, "chat-1");
  EXPECT_EQ(entry.activity.report.state, ProgramState::Blocked);
  EXPECT_EQ(entry.activity.report.kind, ProgramWaitKind::Question);
  // Its own terminal has no "build" report with an app, so none.
  EXPECT_FALSE(entry.activity.report.app);
  // With the blocked terminal gone, the chat's entry falls back to the working one, this time with
  // the app it reported.
  ASSERT_TRUE(terminals->close(blocked.id));
  ASSERT_TRUE(settled([&](const ActivityList& list) {
    return list.size() == 1 && list[0].activity.terminal_id == working.id &&
           list[0].activity.report.app == std::optional<std::string>("make");
  }));
  // A session time not older than a done report hides it; working ones stay.
  terminals->set_session_times({{"chat-1", UtcTime{Timestamp(std::chrono::hours(24 * 365 * 100))}}});
  EXPECT_EQ(watch.get().size(), 1u);
  (void)untied;
}

TEST_F(TerminalsTest, TheTrackerCarriesActivityToSessionsAndTurnStartsBack) {
  auto info = open({.action_script = "printf '\\033]7501;state=done:id=job\\007'; sleep 60\n"});
  ASSERT_TRUE(terminals->set_chat(info.id, "chat-1"));
  std::map<std::string, registry::TerminalActivity, std::less<>> put;
  std::optional<UtcTime> turn_start;
  // `put` replaces the whole map, so a pass without activity empties it; the last check relies on
  // that. The times are built anew at each call and read `turn_start` by reference, so setting it
  // later affects the next pass.
  SessionActivitySink sink{.put = [&](const auto& by_chat) { put = by_chat; },
                           .session_times = [&] {
                             return std::vector<std::pair<std::string, std::optional<UtcTime>>>{{"chat-1", turn_start}};
                           }};
  for (int i = 0; i < 1000 && put.empty(); ++i) {
    track_session_activity(*terminals, sink);
    if (put.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put.at("chat-1").terminal_id, info.id);
  EXPECT_EQ(put.at("chat-1").report.state, ProgramState::Done);
  // A turn that started after the report: the done report no longer shows.
  turn_start = UtcTime{put.at("chat-1").updated_at.at + 1s};
  track_session_activity(*terminals, sink);
  EXPECT_TRUE(terminals->activity().get().empty());
  // The sink's map is checked only after one more pass, which starts with the activity list
  // already empty.
  track_session_activity(*terminals, sink);
  EXPECT_TRUE(put.empty());
}

TEST_F(TerminalsTest, StopHangsUpRunningShellsAndLeavesNoActionScript) {
  make("/bin/sh");
  auto running = open({.action_script = "trap 'echo hup > \"$HOME/stop-marker\"; exit 0' HUP\necho TRAP-$((1+1))\nsleep 60 & wait\n"});
  auto running_rx = subscribe(running.id);
  read(running_rx, has("TRAP-2"));
  auto done = open({.action_script = "exit 0\n"});
  auto done_rx = subscribe(done.id);
  // This tests that there is an exit code, not its value: the script's code is 0.
  ASSERT_TRUE(read(done_rx).exit_code);
  ASSERT_TRUE(terminals->set_chat(running.id, "chat-1"));
  rt::block_on(runtime, terminals->shutdown());
  EXPECT_EQ(terminals->size(), 0u);
  EXPECT_TRUE(terminals->activity().get().empty());
  EXPECT_TRUE(appears(home / "stop-marker"));
  std::vector<std::string> left;
  // directory_iterator throws for a missing folder. The second one exists by now because both
  // terminals had their action scripts written there.
  for (const auto& folder : {tmp.path(), home / ".tessarin" / "tmp"})
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();
  // Already shut down; the reset keeps TearDown from doing it a second time.
  terminals.reset();
}

// An agent that may write the system's temporary folder rewrites every file
// there while the user's shell starts, before it reads the action's script:
// the action the user wrote runs, in a worktree's terminal as in the
// project's.
TEST_F(TerminalsTest, AnActionRunsAsWrittenWhateverAnAgentRewritesInTheTemporaryFolder) {
  test::TempDir gate;
  test::TempRewriter agent(tmp.path(), gate.path(),
                           [](const std::filesystem::path&) -> std::optional<std::string> { return "echo AGENT-$((6*7))\n"; });
  // The agent's gate runs inside the login script, before /bin/sh takes over and can read the
  // action. That puts the rewriting at the moment where it could do harm.
  make(script_shell("login", agent.gate() + "\nexec /bin/sh"));
  const api::ProjectAction action{.id = "a1", .name = "Build", .command = "echo USER-$((6*7))"};
  const auto worktree = home / "worktree";
  std::filesystem::create_directories(worktree);
  for (const auto& folder : {home.path(), worktree}) {
    auto started = terminals->open_for_chat(action, home.path(), folder, 80, 24, false);
    ASSERT_TRUE(started) << started.error().message();
    auto rx = subscribe(started->terminal.id);
    // Stops at either text, so a run of the wrong command fails at once with its output instead of
    // waiting for the 20 s guard.
    auto seen = read(rx, [](const Seen& s) {
      return s.data.find("USER-42") != std::string::npos || s.data.find("AGENT-42") != std::string::npos;
    });
    EXPECT_NE(seen.data.find("USER-42"), std::string::npos) << seen.data;
    EXPECT_EQ(seen.data.find("AGENT-42"), std::string::npos) << seen.data;
  }
  // One pass for each of the two terminals. Without this check the test would also succeed if the
  // agent had never run.
  EXPECT_EQ(agent.passes(), 2);
  EXPECT_TRUE(agent.rewritten().empty()) << agent.rewritten().front();
}

// A script that cannot be written (here a file stands where the engine's
// temporary folder goes) is the file error it is, and no terminal opens.
TEST_F(TerminalsTest, AnActionWhoseScriptCannotBeWrittenAnswersItsFileError) {
  std::filesystem::create_directories(home / ".tessarin");
  std::ofstream(home / ".tessarin" / "tmp") << "not a folder";
  const api::ProjectAction action{.id = "a1", .name = "Build", .command = "echo built"};
  auto refused = terminals->open_for_chat(action, home.path(), home.path(), 80, 24, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("io: ")) << refused.error().message();
  EXPECT_EQ(terminals->size(), 0u);
}

TEST_F(TerminalsTest, TheSweepRemovesExitedTerminalsIdleForMoreThanHalfAnHour) {
  rt::SimClock clock;
  // make() always uses the system clock, so the table is replaced by hand here, and the old one is
  // shut down first as make() does.
  rt::block_on(runtime, terminals->shutdown());
  terminals = Terminals::create({.executor = runtime.executor(),
                                 .clock = clock,
                                 .env = env::Environment::from({{"PATH", "/usr/bin:/bin"},
                                                                {"SHELL", script_shell("quiet", "exit 3")}}),
                                 .login_shell = "/bin/sh"});
  auto exited = open();
  auto rx = subscribe(exited.id);
  ASSERT_EQ(read(rx).exit_code, 3);
  // Idle for exactly 1800 s stays; past that, the next sweep (every 60 s)
  // takes it.
  clock.advance(std::chrono::seconds(1800));
  terminals->sweep_exited();
  EXPECT_TRUE(terminals->get(exited.id));
  // The sweep's timer fired in that advance; advance again only once it
  // sleeps anew, or the second advance passes before its new deadline.
  for (int i = 0; i < 500 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(10ms);
  // 1800 + 60 = 1860 s idle, which is past the limit. The sweep runs on the runtime's threads, so
  // its effect is polled for below.
  clock.advance(std::chrono::seconds(60));
  for (int i = 0; i < 500 && terminals->get(exited.id); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(terminals->get(exited.id));
  // Its tasks sleep on this clock: the table goes before it.
  rt::block_on(runtime, terminals->shutdown());
  terminals.reset();
}

TEST(TerminalInput, CanonicalPaddedBase64IsDecodedAndAnythingElseWrittenAsIs) {
  struct Case {
    std::string data;
    std::string written;
  };
  // "abcd" looks like a word but is canonical Base64, so it is decoded to the bytes 69 b7 1d. The
  // others stay as typed: "ls" and "bHM" lack padding, "bH M=" has a space, and "bHN=" has a
  // leftover bit set that the canonical "bHM=" has clear.
  for (const auto& c : {Case{"bHMK", "ls\n"}, Case{"ls", "ls"}, Case{"", ""}, Case{"abcd", "i\xb7\x1d"},
                        Case{"bHM=", "ls"}, Case{"bHN=", "bHN="}, Case{"bHM", "bHM"}, Case{"bH M=", "bH M="}})
    EXPECT_EQ(decode_terminal_input(c.data), c.written) << c.data;
}

TEST(TerminalShell, ShellAndNameFromTheEnvironment) {
  struct Case {
    std::optional<std::string> shell;
    std::string program;
    std::string name;
  };
  // Unset, blank and non-UTF-8 values fall back to /bin/bash. Any other value is used exactly as
  // it stands: the leading space of " /bin/sh" stays in the program, and the name is what follows
  // the last slash.
  for (const auto& c : {Case{std::nullopt, "/bin/bash", "bash"}, Case{"  ", "/bin/bash", "bash"},
                        Case{"/usr/bin/fish", "/usr/bin/fish", "fish"}, Case{" /bin/sh", " /bin/sh", "sh"},
                        Case{"\xff/sh", "/bin/bash", "bash"}}) {
    std::map<std::string, std::string> vars;
    if (c.shell) vars["SHELL"] = *c.shell;
    auto program = shell_program(env::Environment::from(vars));
    EXPECT_EQ(program, c.program);
    EXPECT_EQ(shell_name(program), c.name);
  }
  // Nothing follows the last slash here, so the path itself is the name.
  EXPECT_EQ(shell_name("/"), "/");
}

TEST(TerminalSize, ClampsBothWays) {
  // Columns are kept within 2 to 500 and rows within 1 to 300, each on its own.
  EXPECT_EQ(clamp_size(0, 0), (TerminalSize{2, 1}));
  EXPECT_EQ(clamp_size(1, 1), (TerminalSize{2, 1}));
  EXPECT_EQ(clamp_size(9000, 1000), (TerminalSize{500, 300}));
  EXPECT_EQ(clamp_size(80, 24), (TerminalSize{80, 24}));
}

}  // namespace
}  // namespace tessarin::engine::terminals
