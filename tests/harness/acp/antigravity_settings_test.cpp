// Antigravity's settings file as the sign-in and the account list read it:
// the configured method (the file is Hjson), "vertex-ai" standing for
// "agent-platform", a missing file or type as none, and the two failure
// texts.
#include <fstream>

#include <gtest/gtest.h>

#include "harness/acp/antigravity_signin.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::harness::acp {
namespace {

TEST(AntigravitySettings, TheConfiguredMethodOrNone) {
  test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // written, method id
  };
  const Case cases[] = {
      {R"({"auth":{"type":"oauth-business"}})", std::pair{"oauth-business", "oauth-business"}},
      {"// set by the server\n{\"theme\":\"dark\",\"auth\":{/* chosen */ \"type\":\"vertex-ai\",},}\n",
       std::pair{"vertex-ai", "agent-platform"}},
      {"# edited by hand\nauth: {\n  type: oauth-business\n}\ntheme: dark\n", std::pair{"oauth-business", "oauth-business"}},
      {R"({"auth":{"type":null}})", std::nullopt},
      {"{\n  auth: {\n    type: null # not chosen yet\n  }\n}", std::nullopt},
      {R"({"auth":{}})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    auto read = read_antigravity_auth_settings(file);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    if (!c.want) {
      EXPECT_FALSE(*read) << c.text;
      continue;
    }
    ASSERT_TRUE(*read) << c.text;
    EXPECT_EQ((*read)->written, c.want->first);
    EXPECT_EQ((*read)->method_id, c.want->second);
  }

  std::filesystem::remove(file);
  auto missing = read_antigravity_auth_settings(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "no file is no error";

  std::ofstream(file) << "{auth: oauth";
  auto junk = read_antigravity_auth_settings(file);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("harness protocol error: could not parse Antigravity auth settings at " +
                                              file.string() + ": "))
      << junk.error().text();

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto unreadable = read_antigravity_auth_settings(file);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with(
      "harness protocol error: could not read Antigravity auth settings at " + file.string() + ": "))
      << unreadable.error().text();
}

}  // namespace
}  // namespace tessarin::harness::acp
