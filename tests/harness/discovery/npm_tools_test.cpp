/*
 * Checks the pieces used to find npm and to read a Codex package manifest. The first tests build
 * lists of paths: PATH entries combined with program names, and the folders of the Node version
 * managers in their fixed order. The npm search then walks such lists and takes the first file
 * that exists, so the order of the lists decides the result. The manifest test writes small JSON
 * files and checks which of them yield a version.
 */
#include <gtest/gtest.h>

#include "harness/discovery/npm_tools.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::npm_tools {
namespace {

using testing::TempDir;
using Paths = std::vector<std::filesystem::path>;

// All names are tried in one folder before the next folder, so an earlier PATH entry wins
// whichever name matches.
TEST(PathCandidates, EachFolderWithEachNameSkippingEmptyEntries) {
  EXPECT_EQ(path_candidates("/usr/bin::/bin", {"npm"}), (Paths{"/usr/bin/npm", "/bin/npm"}));
  EXPECT_EQ(path_candidates("/a:/b", {"x", "y"}), (Paths{"/a/x", "/a/y", "/b/x", "/b/y"}));
  EXPECT_TRUE(path_candidates(std::nullopt, {"x"}).empty());
}

// An empty FNM_DIR counts as unset, since it would otherwise give a path starting at the root.
TEST(ManagerBinDirs, FnmDirWithoutHome) {
  EXPECT_EQ(manager_bin_dirs_for("/opt/fnm", std::nullopt), (Paths{"/opt/fnm/aliases/default/bin"}));
  EXPECT_TRUE(manager_bin_dirs_for("", std::nullopt).empty());
}

// The nvm folders are sorted as text, not as versions, so "v9.11.2" comes before "v20.5.1" because
// '9' is greater than '2'. Only the nvm versions are read from disk; the other folders are listed
// although none of them exists here.
TEST(ManagerBinDirs, OrderWithHomeAndNvmSortedDescending) {
  TempDir home;
  for (auto v : {"v20.5.0", "v9.11.2", "v20.5.1"}) std::filesystem::create_directories(home / (std::string(".nvm/versions/node/") + v));
  auto dirs = manager_bin_dirs_for(std::nullopt, home.path());
  auto h = home.path();
  Paths expected = {h / ".local/share/fnm/aliases/default/bin",
                    h / "Library/Application Support/fnm/aliases/default/bin",
                    h / ".fnm/aliases/default/bin",
                    h / ".volta/bin",
                    h / ".bun/bin",
                    h / "Library/pnpm",
                    h / ".local/share/pnpm",
                    h / ".nvm/versions/node/v9.11.2/bin",
                    h / ".nvm/versions/node/v20.5.1/bin",
                    h / ".nvm/versions/node/v20.5.0/bin"};
  EXPECT_EQ(dirs, expected);
}

// The v9.11.2 file wins through its place in the list although it has no execute bit and the
// v20.5.0 one has.
TEST(FindNpm, FirstExistingFileWithoutExecuteBitOrVersionCheck) {
  TempDir home;
  home.write(".nvm/versions/node/v20.5.0/bin/npm", "", 0755);
  auto old = home.write(".nvm/versions/node/v9.11.2/bin/npm", "", 0644);
  SearchInputs inputs{std::nullopt, std::nullopt, manager_bin_dirs_for(std::nullopt, home.path())};
  EXPECT_EQ(find_npm_in(inputs), old);
  auto user = home.write("bin/npm", "", 0644);
  auto login = home.write("login/npm", "", 0755);
  // The first folder does not exist, and the search simply moves on to the next.
  inputs.engine_path = "/nonexistent:" + (home / "bin").string();
  inputs.login_path = (home / "login").string();
  EXPECT_EQ(find_npm_in(inputs), user);
  inputs.engine_path = "/usr/bin:/bin";  // system-only: the login shell's PATH first
  EXPECT_EQ(find_npm_in(inputs), login);
  EXPECT_EQ(find_npm_in({std::nullopt, std::nullopt, {}}), std::nullopt);
}

// The name must be the expected one and the version a string. An empty version is accepted and
// returned as "", which differs from no result. A space or a slash in the version refuses it, and
// a manifest that is missing, malformed or not an object gives nothing.
TEST(CodexPackageVersion, ManifestRules) {
  TempDir tmp;
  auto write = [&](const std::string& name, const std::string& json) { return tmp.write(name, json); };
  EXPECT_EQ(codex_package_version(write("a.json", R"({"name":"@openai/codex","version":"0.42.0-alpha.1"})")),
            "0.42.0-alpha.1");
  EXPECT_EQ(codex_package_version(write("b.json", R"({"name":"@openai/codex","version":""})")), "");
  EXPECT_FALSE(codex_package_version(write("c.json", R"({"name":"@openai/codex","version":"1.0 beta"})")));
  EXPECT_FALSE(codex_package_version(write("d.json", R"({"name":"@openai/codex","version":"1/2"})")));
  EXPECT_FALSE(codex_package_version(write("e.json", R"({"name":"other","version":"1.0.0"})")));
  EXPECT_FALSE(codex_package_version(write("f.json", R"({"name":"@openai/codex","version":1})")));
  EXPECT_FALSE(codex_package_version(write("g.json", R"(["@openai/codex"])")));
  EXPECT_FALSE(codex_package_version(write("h.json", "{not json")));
  EXPECT_FALSE(codex_package_version(tmp / "missing.json"));
}

}  // namespace
}  // namespace tessarin::harness::npm_tools
