// The plugins OpenCode would import with a ':' in their paths, which the
// guard is never shown: in the .opencode plugin folders of the chat's
// folder and each above it, and named by the opencode.json(c) files there
// and in their .opencode folders; package specs, other files and the
// user's own ~/.opencode are left to the guard and the cache.
#include "harness/opencode/unguarded_plugins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::opencode {
namespace {

TEST(UnguardedPlugins, TheFirstPluginWhosePathHoldsAColonIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the home folder: text
    std::string chat;                                         // the chat's folder, below home
    std::string found;                                        // below home; none: empty
  };
  const std::vector<Case> cases{
      {"a plain project", {{"p/.opencode/plugins/a.js", ""}, {"p/opencode.json", R"({"plugin":["./x/p.js","pkg@1"]})"}}, "p", ""},
      {"held in plugins", {{"p/.opencode/plugins/a:b.js", ""}}, "p", "p/.opencode/plugins/a:b.js"},
      {"held in plugin, above", {{"p/.opencode/plugin/a:b.ts", ""}}, "p/sub/deeper", "p/.opencode/plugin/a:b.ts"},
      {"neither script", {{"p/.opencode/plugins/a:b.md", ""}, {"p/.opencode/tools/a:b.js", ""}}, "p", ""},
      {"named relatively", {{"p/opencode.jsonc", "// mine\n{\"plugins\":[\"./x:y/p.js\",],}"}}, "p", "p/x:y/p.js"},
      {"named with options", {{"p/opencode.json", R"({"plugin":[["../q:r.js",{}]]})"}}, "p", "q:r.js"},
      {"named in .opencode", {{"p/.opencode/opencode.json", R"({"plugins":[{"package":"./s:t.js"}]})"}}, "p",
       "p/.opencode/s:t.js"},
      {"named as a URL", {{"p/opencode.json", R"({"plugin":["file:///u%3Av.js"]})"}}, "p", "/u:v.js"},
      {"a package spec", {{"p/opencode.json", R"({"plugin":["name@file:/tmp/x.tgz","npm:alias"]})"}}, "p", ""},
      {"a checkout whose path holds one", {{"c:d/.opencode/plugins/p.js", ""}}, "c:d", "c:d/.opencode/plugins/p.js"},
      {"the user's own", {{".opencode/plugins/a:b.js", ""}}, "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / c.chat);
    for (const auto& [file, text] : c.files) {
      std::filesystem::create_directories((home.path() / file).parent_path());
      std::ofstream(home.path() / file) << text;
    }
    const auto found = unguarded_plugin(home.path() / c.chat, home.path());
    if (c.found.empty()) {
      EXPECT_FALSE(found) << found->string();
    } else {
      ASSERT_TRUE(found);
      const auto expected = c.found.starts_with("/") ? std::filesystem::path(c.found) : home.path() / c.found;
      EXPECT_EQ(*found, expected);
    }
  }
}

TEST(UnguardedPlugins, TheRefusalNamesTheFile) {
  EXPECT_NE(unguarded_refusal("/p/.opencode/plugins/a:b.js").find("plugin /p/.opencode/plugins/a:b.js"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::harness::opencode
