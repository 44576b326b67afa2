// `harness-update-prefs.json` in a real folder: which files are read, the
// exact written form, and a save into a folder that refuses it.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "engine/agent_updates/update_prefs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using api::HarnessUpdatePolicy;
using proto::HarnessKind;

TEST(UpdatePrefsFile, WhichFilesRead) {
  test::TempDir dir;
  const HarnessUpdatePrefs both{.policies = {{HarnessKind::Codex, HarnessUpdatePolicy::Off}},
                                .dismissed_versions = {{HarnessKind::Codex, "0.47.0"}}};
  const struct {
    std::string_view text;
    HarnessUpdatePrefs expected;
  } cases[] = {
      {R"({"policies":{"codex":"off"},"dismissedVersions":{"codex":"0.47.0"}})", both},
      {" \n[{\"codex\":\"off\"},{\"codex\":\"0.47.0\"}]\t", both},
      {R"([{"codex":"off"}])", {.policies = {{HarnessKind::Codex, HarnessUpdatePolicy::Off}}}},
      {R"({"policies":{}})", {}},
      {R"({"newer":[1,2],"policies":{"pi":"auto-when-idle"}})",
       {.policies = {{HarnessKind::Pi, HarnessUpdatePolicy::AutoWhenIdle}}}},
      // Anything invalid discards the whole file.
      {R"({"policies":{"codex":"off","nope":"off"},"dismissedVersions":{"codex":"0.47.0"}})", {}},
      {R"({"policies":{"codex":"sometimes"},"dismissedVersions":{"codex":"0.47.0"}})", {}},
      {R"({"policies":{"codex":"off"},"dismissedVersions":{"codex":47}})", {}},
      {R"({"policies":{},"policies":{"codex":"off"}})", {}},
      {R"([{},{},{}])", {}},
      {R"("policies")", {}},
      {R"({"policies":{"codex":"off"}} x)", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / update_prefs_file, std::ios::trunc) << c.text;
    EXPECT_EQ(read_update_prefs(dir.path()), c.expected) << c.text;
  }
  EXPECT_EQ(read_update_prefs(dir.path() / "missing"), HarnessUpdatePrefs{});
}

TEST(UpdatePrefsFile, WrittenFormAndRoundTrip) {
  test::TempDir dir;
  EXPECT_EQ(update_prefs_text({}), "{\n  \"policies\": {},\n  \"dismissedVersions\": {}\n}");
  const HarnessUpdatePrefs prefs{.policies = {{HarnessKind::ClaudeCode, HarnessUpdatePolicy::AutoWhenIdle}},
                                 .dismissed_versions = {{HarnessKind::Grok, "1.2.3"}}};
  EXPECT_EQ(update_prefs_text(prefs),
            "{\n  \"policies\": {\n    \"claude-code\": \"auto-when-idle\"\n  },\n"
            "  \"dismissedVersions\": {\n    \"grok\": \"1.2.3\"\n  }\n}");
  write_update_prefs(dir.path(), prefs);
  EXPECT_EQ(read_update_prefs(dir.path()), prefs);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "harness-update-prefs.json.tmp"));
}

TEST(UpdatePrefsFile, WhatAKilledSaveLeftBlocksNoLaterSave) {
  test::TempDir dir;
  auto& logs = test::LogCapture::instance();
  logs.clear();
  // The fixed temporary name saves once used, left by a save cut short.
  std::ofstream(dir.path() / "harness-update-prefs.json.tmp") << "{\"policies\":";
  const HarnessUpdatePrefs first{.policies = {{HarnessKind::Pi, HarnessUpdatePolicy::Off}}};
  const HarnessUpdatePrefs second{.dismissed_versions = {{HarnessKind::Codex, "0.50.0"}}};
  for (const auto& prefs : {first, second}) {
    write_update_prefs(dir.path(), prefs);
    EXPECT_EQ(read_update_prefs(dir.path()), prefs);
  }
  EXPECT_TRUE(logs.lines_with("harness update preferences save failed").empty());
}

TEST(UpdatePrefsFile, ASaveThatFailsIsLoggedOnly) {
  test::TempDir dir;
  auto& logs = test::LogCapture::instance();
  logs.clear();
  // A folder where the file should be makes the rename fail.
  std::filesystem::create_directories(dir.path() / update_prefs_file / "x");
  write_update_prefs(dir.path(), {.policies = {{HarnessKind::Pi, HarnessUpdatePolicy::Off}}});
  EXPECT_EQ(logs.lines_with("harness update preferences save failed").size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
