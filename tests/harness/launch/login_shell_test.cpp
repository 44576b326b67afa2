/*
 * Runs the login-shell environment capture against fake shells: small scripts in a temporary
 * folder that print a marked dump, stay silent or leave processes behind. The parser tests hand
 * text straight to parse_env_dump, while the capture tests pass shell paths to capture_with and
 * then read the files those scripts wrote, which tell what flags were tried and what pids ran. The
 * closing tests change the process environment through ScopedEnv and check when the capture runs
 * and what it adds to a command. Processes and threads are looked up in /proc.
 */
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness/launch/login_shell.hpp"
#include "harness/process/process_table.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::shell_env {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kBegin(begin_marker);
const std::string kEnd(end_marker);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ParseEnvDump, TakesPathAndFixedVariablesAfterLastBeginMarker) {
  // The text holds two dumps, and /wrong from the first must lose. In the second, the empty PATH=
  // is passed over, the next PATH wins with its \r removed, and /later comes too late. LC_ALL
  // splits at its first '=' alone, which leaves de_DE=x as the value.
  std::string out = "motd: welcome\n" + kBegin + "\nPATH=/wrong\n" + kEnd + "\nrc noise\n" + kBegin +
                    "\nHOME=/home/u\nPATH=\nPATH=/usr/bin:/opt/x\r\nSSH_AUTH_SOCK=/tmp/agent\r\n"
                    "LANG=\nLANG=C.UTF-8\nLC_ALL=de_DE=x\nPATH=/later\nnot a variable\n" +
                    kEnd + "\n";
  auto env = parse_env_dump(out);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/usr/bin:/opt/x");
  // Comparing vectors makes order count: the variables come in the order of their lines in the
  // dump. HOME is not a wanted variable, and PATH has a field of its own.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"SSH_AUTH_SOCK", "/tmp/agent"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "de_DE=x"}};
  EXPECT_EQ(env->vars, expected);
}

TEST(ParseEnvDump, FailsWithoutMarkersOrPath) {
  EXPECT_FALSE(parse_env_dump("short"));
  EXPECT_FALSE(parse_env_dump(kBegin + "\nPATH=/usr/bin\n"));                    // no end marker
  EXPECT_FALSE(parse_env_dump("PATH=/usr/bin\n" + kEnd + "\n"));               // no begin marker
  EXPECT_FALSE(parse_env_dump(kBegin + "\nHOME=/h\nPATH=\n" + kEnd + "\n"));  // no usable PATH
}

TEST(LoginShellCandidates, SkipsFalseNologinAndNonExecutables) {
  TempDir tmp;
  // Made the same way as fish, which is accepted below, so the file's name is what rules it out.
  auto nologin = tmp.script("sbin/nologin", "exit 1");
  auto fish = tmp.script("bin/fish", "exit 1");
  auto plain = tmp.write("bin/plain", "", 0644);
  auto shells = login_shell_candidates(nologin.string(), fish.string());
  ASSERT_FALSE(shells.empty());
  EXPECT_EQ(shells.front(), fish);
  EXPECT_EQ(std::count(shells.begin(), shells.end(), nologin), 0);
  // Mode 0644 lacks the execute bit, so plain is left out even though it exists and is named as
  // the first choice.
  auto again = login_shell_candidates(plain.string(), "/bin/sh");
  EXPECT_EQ(std::count(again.begin(), again.end(), plain), 0);
  EXPECT_EQ(std::count(again.begin(), again.end(), std::filesystem::path("/bin/sh")), 1) << "duplicates are dropped";
}

// A fake login shell: logs its flags, refuses interactive mode, then runs
// the script it was given with a variable of its own set.
std::string fake_shell_body(const TempDir& tmp) {
  // The last argument is the script to run, so the loop stops one short of $# and logs just the
  // flags before it. With -i among them the fake exits 1 before any dump. PATH is built from
  // TESSARIN_RESOLVING_ENVIRONMENT and TERM, which lets the test read from the result what the
  // capture had set them to.
  return "log=" + (tmp / "calls").string() +
         "\n"
         "for a in \"$@\"; do last=\"$a\"; done\n"
         "n=$#; flags=''; i=1; for a in \"$@\"; do [ $i -lt $n ] && flags=\"$flags $a\"; i=$((i+1)); done\n"
         "echo \"$flags\" >> \"$log\"\n"
         "case \"$flags\" in *-i*) echo 'interactive not supported'; exit 1;; esac\n"
         "echo 'rc file chatter'\n"
         "export LANG=xx_FAKE.UTF-8 PATH=/login/$TESSARIN_RESOLVING_ENVIRONMENT/$TERM:$PATH\n"
         "exec /bin/sh -c \"$last\"";
}

TEST(CaptureLoginShell, FallsBackToLoginFlagsAndReadsTheDump) {
  TempDir tmp;
  auto shell = tmp.script("bin/zsh", fake_shell_body(tmp));
  testing::ScopedEnv lang("LANG", std::nullopt);
  auto env = capture_with({shell}, testing::process_env(), rt::system_clock());
  ASSERT_TRUE(env);
  // The prefix proves that the shell ran with TESSARIN_RESOLVING_ENVIRONMENT=1 and TERM=dumb, as
  // the fake puts both values into PATH.
  EXPECT_EQ(env->path.rfind("/login/1/dumb:", 0), 0u) << env->path;
  EXPECT_NE(std::find(env->vars.begin(), env->vars.end(), std::pair<std::string, std::string>{"LANG", "xx_FAKE.UTF-8"}),
            env->vars.end());
  // Two lines mean two runs: the interactive set came first, and its exit 1 led to the plain login
  // set. The leading space comes from the script, which puts one before each flag it logs.
  EXPECT_EQ(read_file(tmp / "calls"), " -l -i -c\n -l -c\n");
}

TEST(CaptureLoginShell, FlagSetsPerShellKind) {
  TempDir tmp;
  // These fakes never print a dump, so every flag set is tried.
  auto body = "echo \"$*\" >> " + (tmp / "calls").string();
  // The fakes differ in file name alone, so it is the name that selects the flags and the script
  // text.
  auto csh = tmp.script("bin/csh", body);
  auto fish = tmp.script("bin/fish", body);
  auto nu = tmp.script("bin/nu", body);
  EXPECT_FALSE(capture_with({csh, fish, nu}, testing::process_env(), rt::system_clock()));
  // The log keeps the order of the shells and, within a shell, of its flag sets. The last two
  // lines are nu's: its script uses print, and the caret in ^env makes Nushell run the external
  // program. The other two shells share one script built on echo.
  EXPECT_EQ(read_file(tmp / "calls"),
            "-c echo " + kBegin + "; env; echo " + kEnd + "\n" +                //
                "-l -c echo " + kBegin + "; env; echo " + kEnd + "\n" +         //
                "-c echo " + kBegin + "; env; echo " + kEnd + "\n" +            //
                "-l -i -c print '" + kBegin + "'; ^env; print '" + kEnd + "'\n" +  //
                "-l -c print '" + kBegin + "'; ^env; print '" + kEnd + "'\n");
}

TEST(CaptureLoginShell, ShellThatNeverExitsIsKilledOnceTheEndMarkerArrives) {
  TempDir tmp;
  auto pidfile = tmp / "pid";
  // exec replaces the shell without changing its pid, so the number in the file is also that of
  // the sleep, which still holds the output open after the end marker. Waiting for the process to
  // exit would take 1000 s.
  auto shell = tmp.script("bin/bash", "echo $$ > " + pidfile.string() + "\nprintf '" + kBegin +
                                          "\\nPATH=/only\\n" + kEnd + "\\n'\nexec sleep 1000");
  auto env = capture_with({shell}, testing::process_env(), rt::system_clock());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/only");
  pid_t pid = std::stoi(read_file(pidfile));
  EXPECT_FALSE(process::is_same_process(pid, std::nullopt)) << "the shell was left running";
}

TEST(CaptureLoginShell, ShellExitingWithoutEndMarkerFailsAndNextShellIsTried) {
  TempDir tmp;
  // The shell prints a usable PATH but ends without the end marker. Such a dump may be cut short,
  // so /broken must not be returned and the capture moves on.
  auto broken = tmp.script("bin/bash", "printf '" + kBegin + "\\nPATH=/broken\\n'");
  auto good = tmp.script("bin/sh", "printf '" + kBegin + "\\nPATH=/good\\n" + kEnd + "\\n'");
  auto env = capture_with({broken, good}, testing::process_env(), rt::system_clock());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/good");
}

// Whether `pid` still runs: present and not a zombie waiting for its parent.
bool runs(pid_t pid) {
  // The second field of the stat line is the command name in parentheses, and the name may itself
  // contain ')', hence the search from the right. The state letter stands two characters further
  // on, as in "42 (sleep) S 1". If the process is gone the file cannot be read, the text is empty
  // and the result is false.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Kills the daemons whose pids `pidfile` lists and waits until they are gone.
void kill_daemons(const std::filesystem::path& pidfile) {
  std::ifstream in(pidfile);
  // The file may list several pids, one for each time the fake shell was started.
  for (pid_t pid; in >> pid;) {
    ::kill(pid, SIGKILL);
    // SIGKILL does not end a process at once, so this looks up to 200 times, 10 ms apart, which is
    // about 2 s for a pid. A zombie counts as gone, because it holds no descriptors any more.
    for (int i = 0; i < 200 && runs(pid); ++i) std::this_thread::sleep_for(10ms);
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Linux shows one entry in this folder for each thread of the process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A program the shell starts in the background keeps the output pipe open
// after the shell is gone; the capture still ends as the shell does, and
// leaves nothing of its own behind waiting on that pipe.
TEST(CaptureLoginShell, ADaemonHoldingTheOutputKeepsNothingWaiting) {
  // The dump becomes a printf format inside the script, so its "\\n" reaches the shell as
  // backslash and n, and printf makes the line break. An empty path means that the capture must
  // fail.
  const struct {
    std::string name, dump;
    std::optional<std::string> path;
  } cases[] = {
      {"whole dump", kBegin + "\\nPATH=/kept\\n" + kEnd + "\\n", "/kept"},
      {"no end marker", kBegin + "\\nPATH=/cut\\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto pidfile = tmp / "daemon";
    // The sleep inherits the shell's output, so the pipe does not close when the shell exits. $!
    // is the pid of that sleep. Appending with >> matters because the script runs in both captures
    // and may run again within one when its dump is refused; overwriting would lose pids that must
    // be killed.
    auto shell = tmp.script("bin/bash", "sleep 1000 &\necho $! >> " + pidfile.string() + "\nprintf '" + c.dump + "'");
    (void)capture_with({shell}, testing::process_env(), rt::system_clock());  // a first run starts the process's own helpers
    kill_daemons(pidfile);
    std::this_thread::sleep_for(100ms);  // whatever waited on their pipes has seen it close
    // Counted after the first run and its clean-up, so that helper threads which stay for the life
    // of the process are in both counts and cancel out.
    const auto threads = thread_count();
    const auto start = std::chrono::steady_clock::now();
    auto env = capture_with({shell}, testing::process_env(), rt::system_clock());
    // The bound is far below the 1000 s of the sleep, so a capture that waits for the pipe to
    // close cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_EQ(env ? std::optional(env->path) : std::nullopt, c.path) << c.name;
    EXPECT_EQ(thread_count(), threads) << c.name << ": a thread was left reading the pipe";
    kill_daemons(pidfile);
  }
}

TEST(CaptureLoginShell, SilentShellTimesOutWithinTheOverallDeadline) {
  TempDir tmp;
  auto pids = tmp / "pids";
  auto silent = tmp.script("bin/bash", "echo $$ >> " + pids.string() + "\nexec sleep 1000");
  auto never_reached = tmp.script("bin/sh", "echo reached >> " + (tmp / "reached").string());
  // The time limit is measured on this clock and not on real time, so the test need not last ten
  // real seconds.
  testing::JumpingClock clock;
  auto start = clock.now();
  EXPECT_FALSE(capture_with({silent, never_reached}, testing::process_env(), clock));
  // The two bounds put the end of the capture between 10 s and 10.1 s on the simulated clock. The
  // limit covers the whole list of shells: a fresh allowance for the second one would let it start
  // and create the "reached" file.
  EXPECT_GE(clock.now() - start, 10s);
  EXPECT_LT(clock.now() - start, 10s + 100ms);
  EXPECT_FALSE(std::filesystem::exists(tmp / "reached")) << "no shell starts after the overall deadline";
  // Simulated time may end an attempt before its shell got to write its pid;
  // every shell that did must be gone.
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) EXPECT_FALSE(process::is_same_process(pid, std::nullopt));
}

TEST(CaptureLoginShell, TurnedOffByVariable) {
  TempDir tmp;
  auto shell = tmp.script("bin/zsh", "echo ran > " + (tmp / "ran").string() + "\nprintf '" + kBegin +
                                         "\\nPATH=/from/shell\\n" + kEnd + "\\n'");
  // capture_login_shell_env takes no list of shells, so SHELL is what leads it to the fake.
  testing::ScopedEnv shell_var("SHELL", shell.string());
  {
    testing::ScopedEnv off("TESSARIN_NO_LOGIN_SHELL", "1");
    EXPECT_FALSE(capture_login_shell_env(testing::process_env(), rt::system_clock()));
    // The variable must stop the capture before a shell is started, not merely discard the result.
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
  }
  // An empty value counts as not set, so the same shell now runs and its PATH is returned.
  testing::ScopedEnv empty("TESSARIN_NO_LOGIN_SHELL", "");
  auto env = capture_login_shell_env(testing::process_env(), rt::system_clock());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/from/shell");
}

TEST(ApplyLoginVars, OnlyWhatTheEngineAndCommandLack) {
  LoginShellEnv env{{{"SSH_AUTH_SOCK", "/login/agent"}, {"LANG", "C.UTF-8"}, {"LC_CTYPE", "UTF-8"},
                     {"SSL_CERT_FILE", "/login/cert"}},
                    "/usr/bin"};
  testing::ScopedEnv sock("SSH_AUTH_SOCK", "/engine/agent");
  // Empty in the engine's environment, which counts as lacking: the login value is used for it
  // further down.
  testing::ScopedEnv cert("SSL_CERT_FILE", "");
  testing::ScopedEnv ctype("LC_CTYPE", std::nullopt);
  testing::ScopedEnv lang("LANG", std::nullopt);
  process::Command cmd("x", env::Environment::from_process());
  // A removal is a decision of the command, so LANG must stay absent although the login shell
  // offers C.UTF-8 and the engine has none.
  cmd.remove_env("LANG");
  apply_login_vars_from(env, cmd, testing::process_env());
  EXPECT_FALSE(cmd.effective_env("LANG"));
  EXPECT_EQ(cmd.effective_env("SSH_AUTH_SOCK"), "/engine/agent");
  // The effective value is the engine's, reached by inheritance. The login value must not be
  // written onto the command, where it would hide that one.
  EXPECT_FALSE(cmd.sets_env("SSH_AUTH_SOCK"));
  EXPECT_EQ(cmd.effective_env("LC_CTYPE"), "UTF-8");
  EXPECT_EQ(cmd.effective_env("SSL_CERT_FILE"), "/login/cert");
  EXPECT_FALSE(cmd.sets_env("PATH")) << "PATH is the launch utilities' business";
}

}  // namespace
}  // namespace tessarin::harness::shell_env
