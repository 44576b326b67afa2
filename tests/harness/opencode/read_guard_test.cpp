// The read guard a chat's OpenCode is given: named as a file plugin beside
// the user's own plugins, its text importing only built-in modules (a file
// plugin that imports no package is loaded with nothing installed).
#include "harness/opencode/read_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/support/temp_dir.hpp"
#include "support/captured_run.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness::opencode {
namespace {

TEST(ReadGuard, AddedToTheUsersPluginsOrRefusedWithTheirFault) {
  EXPECT_EQ(*with_read_guard(std::nullopt, "/d/tmp/guard 1.js"), R"({"plugin":["file:///d/tmp/guard%201.js"]})");
  EXPECT_EQ(*with_read_guard(R"({"model":"m","plugin":["mine"]})", "/g.js"),
            R"({"model":"m","plugin":["mine","file:///g.js"]})");
  EXPECT_EQ(with_read_guard(R"({"plugin":"mine"})", "/g.js").error().text(),
            "harness protocol error: OPENCODE_CONFIG_CONTENT.plugin must be an array");
  for (auto at = read_guard_text().find("import "); at != std::string_view::npos;
       at = read_guard_text().find("import ", at + 1)) {
    const auto line = read_guard_text().substr(at, read_guard_text().find('\n', at) - at);
    if (line.find(" from ") == std::string_view::npos) continue;  // a comment's word
    EXPECT_NE(line.find("from \"node:"), std::string_view::npos) << line;
  }
  EXPECT_NE(read_guard_text().find("export default"), std::string_view::npos);
}

// OpenCode's runtime hands a path holding a ':' only to the hooks of the
// namespace named by what precedes its first one. In the pinned OpenCode's
// own runtime, in a checkout whose path holds one, the guard loads a plugin
// of the checkout's .opencode folder, imported as OpenCode imports it, as
// an empty module; a plugin of the user's configuration folder runs.
TEST(ReadGuard, KeepsOutThePluginsOfACheckoutWhosePathHoldsAColon) {
  NEED_INSTALLED(test::missing_file(OPENCODE_PROGRAM, "OpenCode"));
  testing::TempDir dir;
  const auto home = dir.path() / "home";
  const auto checkout = dir.path() / "check:out";
  const auto plugin = [&](const std::filesystem::path& file, const std::filesystem::path& marker) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "import { writeFileSync } from \"node:fs\";\nwriteFileSync(\"" << marker.string()
                        << "\", \"ran\");\nexport default { id: \"p\" };\n";
  };
  plugin(checkout / ".opencode/plugins/p.js", dir.path() / "project-ran");
  plugin(home / ".config/opencode/plugins/own.js", dir.path() / "own-ran");
  std::ofstream(dir.path() / "guard.js") << read_guard_text();
  std::ofstream(dir.path() / "load.js")
      << "import { pathToFileURL } from \"node:url\";\nawait import(pathToFileURL(\"" << (dir.path() / "guard.js").string()
      << "\").href);\nfor (const file of [\"" << (checkout / ".opencode/plugins/p.js").string() << "\", \""
      << (home / ".config/opencode/plugins/own.js").string()
      << "\"]) await import(pathToFileURL(file).href);\nconsole.log(\"loaded\");\n";
  const auto ran = test::run_captured({OPENCODE_PROGRAM, (dir.path() / "load.js").string()},
                                      {{"BUN_BE_BUN", "1"}, {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}},
                                      std::nullopt, std::chrono::seconds(60), true, checkout.string());
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  EXPECT_NE(ran.out.find("loaded"), std::string::npos) << ran.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "project-ran")) << "the checkout's plugin ran";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "own-ran")) << "the user's own plugin did not run: " << ran.out;
}

}  // namespace
}  // namespace tessarin::harness::opencode
