#include "engine_process.hpp"

namespace tessarin::apps {
namespace {

using testing::EngineProcess;
using testing::TempDir;

struct Golden {
  std::vector<std::string> args;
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
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    EngineProcess p(c.args, c.env, dir.path());
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST(CommandLine, AStartupFailureReportsItsCauses) {
  TempDir dir;
  // A data folder that is a plain file cannot be created.
  auto file = dir.path() / "not-a-folder";
  std::ofstream(file) << "x";
  EngineProcess p({}, {{"TESSARIN_DATA_DIR", file.string()}, {"NO_COLOR", "1"}}, dir.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "Error: io: Not a directory (os error 20)\n\nCaused by:\n    Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace tessarin::apps
