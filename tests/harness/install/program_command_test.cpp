// Install scripts through sh and JavaScript programs through node.
#include <gmock/gmock.h>

#include "harness/install/program_command.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::install {
namespace {

using ::testing::ElementsAre;

// The script comes back untouched as one argument after -c, so its quotes, pipe and spaces reach
// sh as written and nothing is split beforehand.
TEST(ProgramCommand, ScriptsRunThroughShUnchanged) {
  auto env = env::Environment::from({{"PATH", "/usr/bin:/bin"}, {"TESSARIN_NO_LOGIN_SHELL", "1"}});
  const std::string script = R"(curl -fsSL "https://example.invalid/i.sh" | bash -s -- 'a b')";
  harness::executable::ExecutableCache versions(rt::system_clock(), env);
  auto command = shell_command(script, env, versions);
  ASSERT_TRUE(command) << command.error().text();
  // PATH lists /usr/bin before /bin, and sh may be found in either, so only the end of the path is
  // fixed.
  EXPECT_TRUE(command->program.ends_with("/sh")) << command->program;
  EXPECT_THAT(command->args, ElementsAre("-c", script));
}

TEST(ProgramCommand, JavaScriptRunsThroughTheBundledNodeOrTheSearchedOne) {
  harness::testing::TempDir dir;
  auto bundled_node = dir.script("opt/nodejs/node", "exit 0");
  auto cli = dir.write("opt/nodejs/node_modules/npm/bin/npm-cli.JS", "");
  // The folder named by PATH is never made, so a search there finds no node and only the bundled
  // one can satisfy the first expectation.
  auto env = env::Environment::from({{"PATH", (dir / "empty").string()}, {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                     {"HOME", (dir / "home").string()}});
  harness::executable::ExecutableCache versions(rt::system_clock(), env);
  // The node lies in opt/nodejs, the folder that holds node_modules. The upper-case .JS still
  // counts as JavaScript.
  EXPECT_EQ(program_command(cli, env, versions), (ProgramCommand{bundled_node, {cli.string()}}));
  EXPECT_EQ(program_command("/usr/bin/npm", env, versions), (ProgramCommand{"/usr/bin/npm", {}}));
  auto searched = dir.script("bin/node", "exit 0");
  auto with_node = env::Environment::from({{"PATH", searched.parent_path().string()}, {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                           {"HOME", (dir / "home").string()}});
  // No node lies near /a/b.js, so the one on PATH runs it.
  EXPECT_EQ(program_command("/a/b.js", with_node, versions), (ProgramCommand{searched, {"/a/b.js"}}));
}

}  // namespace
}  // namespace tessarin::harness::install
