// The packages the user's own OpenCode configuration names, as the pinned
// OpenCode itself resolves it with the project's configuration off: from its
// configuration file and OPENCODE_CONFIG_CONTENT, never from the project's
// opencode.json; and the cache a guarded server is given, which links only
// those of the user's cache.
#include "harness/opencode/own_packages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "harness/opencode/project_kept_out.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness::opencode {
namespace {

std::string test_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OwnPackages, EveryPluginSpecAndProviderPackageOfTheResolvedConfiguration) {
  struct Case {
    const char* resolved;
    std::vector<std::string> specs;
  };
  const std::vector<Case> cases{
      {R"({})", {}},
      {R"({"plugin":["a","b@file:/h/b.tgz",["c@1.2.3",{"x":1}],"",[],3]})", {"a", "b@file:/h/b.tgz", "c@1.2.3"}},
      {R"({"provider":{"p":{"npm":"p-pkg"},"q":{"name":"Q"},"r":"odd"},"plugin":["a"]})", {"a", "p-pkg"}},
      {R"({"plugin":"a","provider":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolved);
    auto specs = own_package_specs(c.resolved);
    ASSERT_TRUE(specs) << specs.error().text();
    EXPECT_EQ(*specs, c.specs);
  }
  EXPECT_FALSE(own_package_specs("[]"));
  EXPECT_FALSE(own_package_specs("opencode: no"));
  EXPECT_EQ(own_packages_value({"a", "b@file:/h/\"b\".tgz"}), R"(["a","b@file:/h/\"b\".tgz"])");
  EXPECT_EQ(own_packages_value({}), "[]");
}

TEST(OwnPackages, TheCacheGivenLinksOnlyTheUsersOwnPackagesAndGoesWithItsHolder) {
  testing::TempDir dir;
  const auto home = dir.path() / "home";
  const auto theirs = home / ".cache";
  const auto packages = theirs / "opencode/packages";
  for (const char* folder : {"own@latest/node_modules/own", "own-tgz@file:/h/own.tgz/node_modules/own-tgz",
                             "@scope/own@1.0.0/node_modules/@scope/own", "project-named@file:/p/x.tgz/node_modules/x",
                             "project-named@latest/node_modules/project-named"})
    std::filesystem::create_directories(packages / folder);
  std::filesystem::create_directories(theirs / "opencode/bin");
  std::filesystem::create_directories(theirs / "opencode/node_modules/project-named");
  std::ofstream(theirs / "opencode/models.json") << "{}";
  const auto env = env::Environment::from({{"HOME", home.string()}, {"XDG_DATA_HOME", (home / ".local/share").string()}});
  EXPECT_EQ(users_cache(env, {}), theirs);
  EXPECT_EQ(users_cache(env, {{"XDG_CACHE_HOME", "/elsewhere"}}), "/elsewhere");

  auto made = make_own_cache(theirs, {"own", "own-tgz@file:/h/own.tgz", "@scope/own@1.0.0", "missing", "..", "../..", "."},
                             env);
  ASSERT_TRUE(made) << made.error().message();
  const auto root = (*made)->root();
  const auto given = root / "opencode/packages";
  EXPECT_EQ((*made)->packages(), (std::vector<std::string>{(packages / "own@latest").string(),
                                                           (packages / "own-tgz@file:/h/own.tgz").string(),
                                                           (packages / "@scope/own@1.0.0").string()}));
  EXPECT_EQ(std::filesystem::read_symlink(given / "own@latest"), packages / "own@latest");
  EXPECT_TRUE(std::filesystem::is_directory(given / "own-tgz@file:/h/own.tgz/node_modules/own-tgz"));
  EXPECT_TRUE(std::filesystem::is_directory(given / "@scope/own@1.0.0/node_modules/@scope/own"));
  EXPECT_FALSE(std::filesystem::exists(given / "project-named@latest"));
  EXPECT_FALSE(std::filesystem::exists(given / "project-named@file:"));
  EXPECT_EQ(test_text(given / ".npmrc"), "dry-run=true\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(given / "package.json"));
  EXPECT_EQ(std::filesystem::read_symlink(root / "opencode/bin"), theirs / "opencode/bin");
  EXPECT_EQ(std::filesystem::read_symlink(root / "opencode/models.json"), theirs / "opencode/models.json");
  EXPECT_FALSE(std::filesystem::exists(root / "opencode/node_modules"));
  made->reset();
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(std::filesystem::is_directory(packages / "own@latest/node_modules/own"));
  EXPECT_TRUE(std::filesystem::exists(theirs / "opencode/models.json"));

  // A user who never ran OpenCode: an empty cache of the engine's.
  auto fresh = make_own_cache(dir.path() / "never", {"own"}, env);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE((*fresh)->packages().empty());
  EXPECT_TRUE(std::filesystem::is_directory((*fresh)->root() / "opencode/packages"));
}

TEST(OwnPackages, TheRealOpenCodeNamesTheUsersOwnAndNoneOfTheProjects) {
  NEED_INSTALLED(test::missing_file(OPENCODE_PROGRAM, "OpenCode"));
  testing::TempDir dir;
  const auto home = (dir.path() / "home").string();
  std::filesystem::create_directories(home + "/.config/opencode");
  std::ofstream(home + "/.config/opencode/opencode.json")
      << R"({"plugin":["own-npm",["own-tuple@1.0.0",{"a":1}]],"provider":{"mine":{"npm":"own-provider"}}})";
  // The engine's temporary folder, where it is run, lies below the project
  // here: the project's configuration is still not read.
  std::ofstream(home + "/opencode.json") << R"({"plugin":["project-plugin"]})";
  const auto base = env::Environment::from({{"HOME", home},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"XDG_DATA_HOME", home + "/.local/share"},
                                            {"XDG_CONFIG_HOME", home + "/.config"},
                                            {"XDG_CACHE_HOME", home + "/.cache"},
                                            {"XDG_STATE_HOME", home + "/.local/state"},
                                            {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                            {"OPENCODE_DISABLE_MODELS_FETCH", "1"}});
  OwnPackagesProbe probe{.program = OPENCODE_PROGRAM,
                         .base_env = base,
                         .env = kept_out_env(true),
                         .config_content = R"({"plugin":["content-plugin"]})"};
  auto specs = testing::run(ask_own_packages(std::move(probe), rt::system_clock()));
  ASSERT_TRUE(specs) << specs.error().text();
  std::vector<std::string> sorted = *specs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"content-plugin", "own-npm", "own-provider", "own-tuple@1.0.0"}));

  // Nothing of the user's is changed: no lock is left in their state
  // folder, no file is added to their configuration folder.
  EXPECT_FALSE(std::filesystem::exists(home + "/.local/state/opencode/locks"));
  std::vector<std::string> config_files;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/.config/opencode"))
    if (entry.path().filename() != ".gitignore") config_files.push_back(entry.path().filename().string());
  EXPECT_EQ(config_files, std::vector<std::string>{"opencode.json"});
  probe = OwnPackagesProbe{.program = OPENCODE_PROGRAM, .base_env = base, .env = kept_out_env(true), .config_content = {}};
  auto none = testing::run(ask_own_packages(std::move(probe), rt::system_clock()));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, (std::vector<std::string>{"own-npm", "own-tuple@1.0.0", "own-provider"}));
  std::filesystem::remove(home + "/.config/opencode/opencode.json");
  probe = OwnPackagesProbe{.program = OPENCODE_PROGRAM, .base_env = base, .env = kept_out_env(true), .config_content = {}};
  none = testing::run(ask_own_packages(std::move(probe), rt::system_clock()));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(home + "/.config/opencode/opencode.jsonc")) << "a file was added";

  OwnPackagesProbe missing{
      .program = dir.path() / "no-opencode", .base_env = base, .env = kept_out_env(true), .config_content = {}};
  EXPECT_FALSE(testing::run(ask_own_packages(std::move(missing), rt::system_clock())));
}

}  // namespace
}  // namespace tessarin::harness::opencode
