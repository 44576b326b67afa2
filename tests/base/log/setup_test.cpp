/*
 * Checks which outputs, colours and filters logging setup chooses for the engine and the bridge.
 * Most tests call make_subscriber, which installs nothing, and let files stand in for standard
 * output and standard error. init_logging works once per process, so its tests run it in a child
 * and judge that by its exit code, its standard error and the files it leaves. The test of the
 * state before setup needs this process to stay without an installed subscriber.
 */
#include "base/log/setup.hpp"

#include <regex>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/temp_folder.hpp"

namespace tessarin::log {
namespace {

using testing::read_file;
using testing::TempFolder;

std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// A file standing in for standard output or standard error.
class CapturedFd {
public:
  explicit CapturedFd(std::filesystem::path path) : path_(std::move(path)) {
    // Opens path_, not the parameter, which has already been moved from.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  // A copy would close the same descriptor a second time.
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads through the path, so the text can be checked while the descriptor is still open for
  // writing.
  std::string text() const { return read_file(path_); }

private:
  std::filesystem::path path_;
  int fd_;
};

LoggingOptions engine_options(const std::filesystem::path& data) { return {true, "engine", false, data}; }
// The bridge gets a data folder as well, so that a test can show it is never created.
LoggingOptions bridge_options(const std::filesystem::path& data) { return {false, "mcp", true, data}; }

class LoggingSetupTest : public ::testing::Test {
protected:
  // Declared first because the members below build on its path. It is also destroyed last, after
  // the captured files are closed.
  TempFolder tmp;
  std::filesystem::path data = tmp.path() / "data";
  CapturedFd out{tmp.path() / "stdout"};
  CapturedFd err{tmp.path() / "stderr"};
  // Holds bare descriptor numbers that out and err own, so it must come after both.
  OutputTargets targets{out.fd(), err.fd(), log_file_limit};
  std::filesystem::path log_path = data / "logs" / "tessarin-engine.log";
};

TEST(LoggingColour, NoColorTurnsColourOffOnlyWhenNonEmptyText) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // Any non-empty valid UTF-8 turns colour off, "0" and "false" included. Text that is not valid
  // UTF-8 counts as unset: "\xff" starts no sequence, and "a\xc3" ends in the middle of one.
  const Case cases[] = {
      {std::nullopt, true}, {"", true},           {"1", false},     {"0", false},
      {"false", false},     {"\xc3\xa9", false},  {"\xff", true},   {"a\xc3", true},
      {"\xed\xa0\x80", true},  // an encoded surrogate is not text
  };
  for (const auto& c : cases) EXPECT_EQ(colour_wanted(c.no_color), c.colour) << c.no_color.value_or("<unset>");
}

TEST_F(LoggingSetupTest, EngineModeWritesColouredConsoleAndPlainFile) {
  // The empty braces stand for an environment with neither the filter variable nor NO_COLOR set.
  auto s = make_subscriber(engine_options(data), {}, targets);
  ASSERT_EQ(s->outputs().size(), 2u);
  const Field fields[] = {{"port", 28654}};
  s->write(Level::info, "rpc", "listening", fields);

  std::string console = out.text();
  std::string file = read_file(log_path);
  EXPECT_NE(console.find("\x1b["), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  // Equal to the last digit, so both outputs must get the same timestamp; reading the clock once
  // per output could differ by a microsecond.
  EXPECT_EQ(strip_ansi(console), file);
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO rpc: listening port=28654\n)")))
      << file;
  EXPECT_EQ(err.text(), "");
}

TEST_F(LoggingSetupTest, NoColorMakesTheConsolePlain) {
  // The first value is the filter variable, left unset, and the second is NO_COLOR.
  auto s = make_subscriber(engine_options(data), {std::nullopt, "1"}, targets);
  s->write(Level::warn, "engine", "careful", {});
  EXPECT_EQ(out.text().find('\x1b'), std::string::npos);
  EXPECT_EQ(out.text(), read_file(log_path));
}

TEST_F(LoggingSetupTest, BridgeModeWritesPlainStandardErrorOnly) {
  auto s = make_subscriber(bridge_options(data), {}, targets);
  ASSERT_EQ(s->outputs().size(), 1u);
  // A warning, because the bridge's default filter would drop anything lower.
  s->write(Level::warn, "mcp", "engine unreachable", {});
  EXPECT_EQ(out.text(), "") << "standard output carries the protocol";
  EXPECT_TRUE(err.text().ends_with(" WARN mcp: engine unreachable\n")) << err.text();
  EXPECT_EQ(err.text().find('\x1b'), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data)) << "the bridge writes no log file";
}

TEST_F(LoggingSetupTest, FilterFollowsTheModeAndTheVariable) {
  auto engine = make_subscriber(engine_options(data), {}, targets);
  EXPECT_TRUE(engine->enabled(Level::info, "rpc"));
  EXPECT_FALSE(engine->enabled(Level::debug, "rpc"));
  EXPECT_FALSE(engine->enabled(Level::info, "crdt::doc"));

  auto bridge = make_subscriber(bridge_options(data), {}, targets);
  EXPECT_FALSE(bridge->enabled(Level::info, "mcp"));
  EXPECT_TRUE(bridge->enabled(Level::warn, "mcp"));

  // The variable replaces the mode's default instead of adding to it. "mcp=debug" names one
  // target, so even an rpc error is dropped.
  auto chosen = make_subscriber(bridge_options(data), {"mcp=debug", std::nullopt}, targets);
  EXPECT_TRUE(chosen->enabled(Level::debug, "mcp::tools"));
  EXPECT_FALSE(chosen->enabled(Level::error, "rpc"));

  // "chatty" is no level, so the whole value is dropped and the engine default applies: info, with
  // crdt at warn.
  auto bad = make_subscriber(engine_options(data), {"mcp=chatty", std::nullopt}, targets);
  EXPECT_TRUE(bad->enabled(Level::info, "rpc"));
  EXPECT_FALSE(bad->enabled(Level::info, "crdt"));
}

TEST_F(LoggingSetupTest, UnusableLogFolderLeavesTheConsoleAloneAndSilent) {
  testing::write_file(tmp.path() / "file", "x");
  // The data path is a regular file, so the log folder cannot be made. Setup goes on with the
  // console alone and prints no complaint.
  auto s = make_subscriber(engine_options(tmp.path() / "file"), {}, targets);
  ASSERT_EQ(s->outputs().size(), 1u);
  s->write(Level::error, "engine", "still logged", {});
  EXPECT_TRUE(strip_ansi(out.text()).ends_with("ERROR engine: still logged\n"));
  EXPECT_EQ(err.text(), "");
}

// Refuses every line, like a full disk.
class RefusingWriter final : public LineWriter {
public:
  Result<void> write_line(std::string_view) override { return fail(Error::os(ENOSPC)); }
};

TEST_F(LoggingSetupTest, LineAnOutputRefusesIsReportedAndOthersStillGetIt) {
  CapturedFd good{tmp.path() / "good"};
  // The refusing output comes first, to show that the one after it still gets both lines. The
  // fixed clock returns the epoch, so the good output can be compared exactly, and reports of the
  // failure go to err.
  Subscriber s(*Filter::parse("info"),
               {Output{std::make_shared<RefusingWriter>(), false, "the log file"},
                Output{std::make_shared<FdWriter>(good.fd()), false, "standard output"}},
               [] { return std::chrono::system_clock::time_point{}; }, err.fd());
  s.write(Level::info, "engine", "first", {});
  s.write(Level::info, "engine", "second", {});
  EXPECT_EQ(good.text(),
            "1970-01-01T00:00:00.000000Z  INFO engine: first\n1970-01-01T00:00:00.000000Z  INFO engine: second\n");
  std::string report = err.text();
  EXPECT_NE(report.find("the log file"), std::string::npos) << report;
  EXPECT_NE(report.find("No space left on device"), std::string::npos) << report;
}

// Counts its own calls, which shows whether a log macro evaluated its field arguments.
int counted(int& calls) { return ++calls; }

// The tests below run in this process before any setup is installed.
TEST(LoggingDefault, WarningsAndErrorsPassBeforeSetup) {
  // Guards the checks below: with a subscriber installed they would test its filter and not the
  // built-in default.
  ASSERT_FALSE(logging_initialized());
  EXPECT_TRUE(enabled(Level::error, "engine"));
  EXPECT_TRUE(enabled(Level::warn, "crdt"));
  EXPECT_FALSE(enabled(Level::info, "engine"));
  EXPECT_FALSE(enabled(Level::trace, "engine"));

  int calls = 0;
  LOG_DEBUG("engine", "not built", {"n", counted(calls)});
  EXPECT_EQ(calls, 0) << "fields of a filtered event must not be evaluated";
  ::testing::internal::CaptureStderr();
  // This event passes the default filter, so its field is evaluated exactly once and printed as
  // n=1.
  LOG_WARN("engine", "built", {"n", counted(calls)});
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(printed.ends_with(" WARN engine: built n=1\n")) << printed;
}

// init_logging changes the whole process for good, so each case runs in a
// child process.
TEST(LoggingInit, SecondInitIsFatal) {
  TempFolder tmp;
  // The statement runs in a child process and the text is matched against its standard error. The
  // first call must succeed there; the second ends the process.
  EXPECT_DEATH(
      {
        init_logging(bridge_options(tmp.path()), env::Environment::from({}));
        init_logging(bridge_options(tmp.path()), env::Environment::from({}));
      },
      "failed to set global default subscriber");
}

TEST(LoggingInit, EngineModeLogsToConsoleAndFileThroughTheMacros) {
  TempFolder tmp;
  // Both paths are worked out before the child starts, so the parent can read the files after it
  // has exited.
  std::filesystem::path data = tmp.path() / "data";
  std::filesystem::path console = tmp.path() / "console";
  EXPECT_EXIT(
      {
        int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        // The filter and colour come from the environment handed in, not
        // the process's.
        init_logging(engine_options(data),
                     env::Environment::from({{filter_variable, "info,crdt=trace"}, {"NO_COLOR", "1"}}));
        LOG_INFO("rpc", "listening", {"port", 28654});
        LOG_DEBUG("rpc", "filtered out");
        LOG_TRACE("crdt::doc", "let through");
        bool ok = logging_initialized() && enabled(Level::trace, "crdt") && !enabled(Level::trace, "rpc") &&
                  !enabled(Level::debug, "engine");
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // The child reports its enabled() checks through the exit code, 0 or 3, since a failed EXPECT
  // there would not reach this process. What it logged is checked here from the files.
  std::string file = read_file(data / "logs" / "tessarin-engine.log");
  // The pattern must match the whole file, so it also proves that the rpc debug line was left out.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\S+Z  INFO rpc: listening port=28654\n\S+Z TRACE crdt::doc: let through\n)")))
      << file;
  // NO_COLOR is set, so the console text needs no stripping to equal the file.
  EXPECT_EQ(read_file(console), file);
}

TEST(LoggingInit, BridgeModeKeepsStandardOutputClean) {
  TempFolder tmp;
  std::filesystem::path console = tmp.path() / "console";
  // The pattern covers the child's standard error from start to end. The INFO line, below the
  // bridge's default, would make it fail if it were printed.
  EXPECT_EXIT(
      {
        int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        init_logging(bridge_options(tmp.path() / "data"), env::Environment::from({}));
        LOG_INFO("mcp", "below the bridge default");
        LOG_WARN("mcp", "engine unreachable", {"port", 28654});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[^\n]*Z  WARN mcp: engine unreachable port=28654\n$");
  // The child's descriptor 1 pointed at this file, so a single byte on standard output would show
  // up here.
  EXPECT_EQ(read_file(console), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

}  // namespace
}  // namespace tessarin::log
