/*
 * Runs the built engine with an exact argument list and environment, waits for it to exit by
 * itself, then compares its status and both output streams as whole strings. Any change of
 * wording, even a trailing newline, therefore fails a case.
 */
#include "engine_process.hpp"

namespace tessarin::apps {
namespace {

using testing::EngineProcess;
using testing::TempDir;

struct Golden {
  std::vector<std::string> args;
  // Empty in each row below, and nothing is inherited, so a run that needs HOME ends in the "HOME
  // not set" error.
  std::map<std::string, std::string> env;
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLine, VersionNoopBrowserAndStartupErrorsAreExact) {
  TempDir dir;
  auto file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  const std::vector<Golden> cases = {
      {{"--version"}, {}, 0, "tessarin 0.4.0\n", ""},
      {{"-V", "more", "words"}, {}, 0, "tessarin 0.4.0\n", ""},
      {{"--noop-browser", "https://example.invalid/x"}, {}, 0, "", ""},
      {{}, {}, 1, "", "Error: HOME not set\n"},
      {{"--help"}, {}, 1, "", "Error: HOME not set\n"},
      {{"MCP"}, {}, 1, "", "Error: HOME not set\n"},
      {{"mcp", "x"}, {}, 1, "", "Error: HOME not set\n"},
  };
  for (const auto& c : cases) {
    // The no-argument row has no front() to read, hence the placeholder.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // Destroyed at the end of each pass, so runs sharing stdout.txt and stderr.txt never overlap.
    EngineProcess p(c.args, c.env, dir.path());
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST(CommandLine, AStartupFailureReportsItsCauses) {
  TempDir dir;
  // A data folder that is a plain file, or below one, cannot be created:
  // the error names the folder and what to do.
  auto file = dir.path() / "not-a-folder";
  std::ofstream(file) << "x";
  for (const auto& data : {file, file / "data"}) {
    SCOPED_TRACE(data.string());
    // HOME stays unset: with TESSARIN_DATA_DIR given, the expected error concerns the folder
    // instead.
    EngineProcess p({}, {{"TESSARIN_DATA_DIR", data.string()}, {"NO_COLOR", "1"}}, dir.path());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Error: io: the data folder " + data.string() +
                           " cannot be created: Not a directory (os error 20); make its parent folder writable, move "
                           "aside a file that stands in its way, or choose another data folder with "
                           "TESSARIN_DATA_DIR\n");
  }
}

}  // namespace
}  // namespace tessarin::apps
