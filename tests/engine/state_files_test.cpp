// The harness preferences file: its reading rules, the conversion of the
// older `enabled` form and the saved layout.
#include "engine/core/state_files.hpp"

#include <string>
#include <thread>

#include "base/json/codec.hpp"
#include "support.hpp"

namespace tessarin::engine {
namespace {

using testing::TempDir;
using K = HarnessKind;

// The tests put harness-prefs.json into a temporary folder and follow it through load, migrate,
// save and update, comparing the HarnessPrefs in memory with what is left on disk. Loading yields
// either the parsed file or the defaults; migration acts on the loaded value, turning a present
// `enabled` list into `disabled` and saving the result. The functions share no state but the file,
// so a second load shows what was really written. The list below serves as the registry of kinds
// that migration is given.
const std::vector<HarnessKind> claude_codex_mock{K::ClaudeCode, K::Codex, K::Mock};

// Writing replaces the text an earlier case left, so one folder can serve a whole table of cases.
HarnessPrefs prefs_of(const std::filesystem::path& data, const std::string& text) {
  testing::write_text(data / "harness-prefs.json", text);
  return load_harness_prefs(data);
}

TEST(HarnessPrefsFile, ReadsBothFormsAndFallsBackToDefaultsAsAWhole) {
  TempDir dir;
  const HarnessPrefs defaults;
  struct Case {
    std::string text;
    HarnessPrefs read;
  };
  // A null `enabled` reads as absent, while `[]` reads as a present, empty list; migration depends
  // on that difference, since an empty list disables kinds and an absent one converts nothing.
  // Null is not accepted the same way for `disabled` or `titles`: there it costs the whole file,
  // valid neighbours included, as do a repeated key and text after the closing brace. Unknown keys
  // are skipped.
  const Case cases[] = {
      {"{}", defaults},
      {R"({"titles":{"harness":null,"model":"m"}})", {.disabled = {}, .titles = {std::nullopt, "m"}, .enabled = {}}},
      {R"({"titles":{"harness":"pi","extra":1},"other":[1]})",
       {.disabled = {}, .titles = {K::Pi, std::nullopt}, .enabled = {}}},
      {R"({"enabled":null,"disabled":["pi","codex"]})", {.disabled = {K::Pi, K::Codex}, .titles = {}, .enabled = {}}},
      {R"({"enabled":[]})", {.disabled = {}, .titles = {}, .enabled = std::vector<HarnessKind>{}}},
      // The array form holds disabled, titles and enabled, in that order,
      // and may stop after any of them.
      {R"([["pi"],{"model":"m"},["codex"]])",
       {.disabled = {K::Pi}, .titles = {std::nullopt, "m"}, .enabled = std::vector<HarnessKind>{K::Codex}}},
      {R"([["pi"]])", {.disabled = {K::Pi}, .titles = {}, .enabled = {}}},
      {"[]", defaults},
      // Invalid as a whole.
      {R"({"disabled":["codex","nope"]})", defaults},
      {R"({"disabled":null,"titles":{"model":"m"}})", defaults},
      {R"({"titles":null,"disabled":["pi"]})", defaults},
      {R"({"disabled":["pi"],"disabled":["pi"]})", defaults},
      {R"({"disabled":["pi"]} x)", defaults},
      {"", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(prefs_of(dir.path(), c.text), c.read) << c.text;
  // A missing file must read the same as an empty one.
  std::filesystem::remove(dir.path() / "harness-prefs.json");
  EXPECT_EQ(load_harness_prefs(dir.path()), defaults);
}

TEST(HarnessPrefsFile, OlderEnabledListBecomesTheDisabledListAndIsSaved) {
  struct Case {
    std::string text;
    std::vector<HarnessKind> registered;
    HarnessPrefs converted;
  };
  // The case using this list expects all of it back as disabled. Mock is left out of the converted
  // lists, so this holds only while Mock is the last of all_harness_kinds.
  const std::vector<HarnessKind> nine(proto::all_harness_kinds.begin(), proto::all_harness_kinds.end() - 1);
  // The result is the registered kinds minus the enabled ones and Mock. In the mixed case the
  // registry is Grok, Mock, Pi, ClaudeCode and `enabled` names pi and cursor: Pi drops out as
  // enabled, Mock is passed over, and Grok and ClaudeCode remain. Devin, disabled in the file but
  // not registered, disappears.
  const Case cases[] = {
      {R"({"enabled":["claude-code"]})", claude_codex_mock, {.disabled = {K::Codex}, .titles = {}, .enabled = {}}},
      {R"({"enabled":[]})", claude_codex_mock, {.disabled = {K::ClaudeCode, K::Codex}, .titles = {}, .enabled = {}}},
      {R"({"enabled":[]})", nine, {.disabled = nine, .titles = {}, .enabled = {}}},
      // The list read beside it is replaced; the registry's order wins;
      // kinds it does not register are left out.
      {R"({"disabled":["pi","grok","devin"],"enabled":["pi","cursor"],"titles":{"harness":"pi","model":"m"}})",
       {K::Grok, K::Mock, K::Pi, K::ClaudeCode},
       {.disabled = {K::Grok, K::ClaudeCode}, .titles = {K::Pi, "m"}, .enabled = {}}},
      {R"({"enabled":["claude-code","codex"]})", claude_codex_mock, {}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case lets the listing below show what this one migration left
    // behind.
    TempDir dir;
    auto prefs = prefs_of(dir.path(), c.text);
    EXPECT_TRUE(migrate_harness_prefs(dir.path(), prefs, c.registered)) << c.text;
    EXPECT_EQ(prefs, c.converted) << c.text;
    EXPECT_EQ(load_harness_prefs(dir.path()), c.converted) << c.text;
    // write_text asks for no mode of its own; the saved file must end up readable and writable by
    // its owner alone.
    EXPECT_EQ(testing::mode_of(dir.path() / "harness-prefs.json"), 0600u);
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename(), "harness-prefs.json");
  }

  TempDir dir;
  auto prefs = prefs_of(dir.path(), R"({"enabled":["claude-code"]})");
  ASSERT_TRUE(migrate_harness_prefs(dir.path(), prefs, claude_codex_mock));
  // The exact text pins the layout: two-space indentation, unset titles written as null, no
  // `enabled` key and no newline at the end.
  EXPECT_EQ(testing::read_text(dir.path() / "harness-prefs.json"),
            "{\n  \"disabled\": [\n    \"codex\"\n  ],\n  \"titles\": {\n    \"harness\": null,\n"
            "    \"model\": null\n  }\n}");
}

TEST(HarnessPrefsFile, CurrentFormIsLeftAsItIs) {
  TempDir dir;
  // The unknown key acts as a marker: loading ignores it, so a needless rewrite would lose it and
  // the text comparison below would fail.
  const std::string text = R"({"disabled":["codex"],"unknown":1})";
  auto prefs = prefs_of(dir.path(), text);
  const auto before = prefs;
  EXPECT_FALSE(migrate_harness_prefs(dir.path(), prefs, claude_codex_mock));
  EXPECT_EQ(prefs, before);
  EXPECT_EQ(testing::read_text(dir.path() / "harness-prefs.json"), text);

  // An unreadable file is not converted either: it stays until a save.
  prefs = prefs_of(dir.path(), R"({"enabled":["nope"]})");
  // The unknown kind made the load fall back to defaults, which carry no `enabled` list, so there
  // is nothing to convert. Saving here would overwrite the user's text with defaults.
  EXPECT_FALSE(migrate_harness_prefs(dir.path(), prefs, claude_codex_mock));
  EXPECT_EQ(testing::read_text(dir.path() / "harness-prefs.json"), R"({"enabled":["nope"]})");
}

TEST(HarnessPrefsFile, SavesTheCurrentFormOnlyAndSurvivesAFailedWrite) {
  TempDir dir;
  // Saving drops `enabled` without converting it: `disabled` is written as empty although Pi was
  // the only enabled kind. Conversion is left to migrate_harness_prefs.
  save_harness_prefs(dir.path(), HarnessPrefs{.disabled = {}, .titles = {std::nullopt, "fast"},
                                              .enabled = std::vector<HarnessKind>{K::Pi}});
  EXPECT_EQ(testing::read_text(dir.path() / "harness-prefs.json"),
            "{\n  \"disabled\": [],\n  \"titles\": {\n    \"harness\": null,\n    \"model\": \"fast\"\n  }\n}");

  // Nothing can be written where a folder stands: the conversion still
  // holds in memory for the next save, and the folder is left alone.
  TempDir blocked;
  std::filesystem::create_directories(blocked.path() / "harness-prefs.json" / "inside");
  HarnessPrefs prefs{.disabled = {}, .titles = {}, .enabled = std::vector<HarnessKind>{K::Codex}};
  // True means that prefs was converted, not that the file was written.
  EXPECT_TRUE(migrate_harness_prefs(blocked.path(), prefs, claude_codex_mock));
  EXPECT_EQ(prefs, (HarnessPrefs{.disabled = {K::ClaudeCode}, .titles = {}, .enabled = {}}));
  EXPECT_TRUE(std::filesystem::is_directory(blocked.path() / "harness-prefs.json" / "inside"));
  for (auto& entry : std::filesystem::directory_iterator(blocked.path()))
    EXPECT_EQ(entry.path().filename(), "harness-prefs.json");
}

// The title settings, the disabled kinds and the projects whose own agent
// settings are on are saved from different threads; each save changes its
// own part only and none is lost.
TEST(HarnessPrefsFile, SavesOfDifferentPartsDoNotUndoEachOther) {
  TempDir dir;
  // Every update has to load, change and save as one step. If two threads loaded the same text,
  // the later save would put back the other's old value.
  constexpr int rounds = 200;
  std::thread projects([&] {
    for (int i = 0; i < rounds; ++i)
      update_harness_prefs(dir.path(), [&](HarnessPrefs& p) { p.project_settings = {"/p/" + std::to_string(i)}; });
  });
  std::thread titles([&] {
    for (int i = 0; i < rounds; ++i)
      update_harness_prefs(dir.path(), [&](HarnessPrefs& p) { p.titles.model = "model-" + std::to_string(i); });
  });
  std::thread kinds([&] {
    for (int i = 0; i < rounds; ++i)
      update_harness_prefs(dir.path(), [&](HarnessPrefs& p) {
        p.disabled = i % 2 ? std::vector{harness::HarnessKind::Codex} : std::vector<harness::HarnessKind>{};
      });
  });
  // The threads use dir by reference, so they must be finished before the final load and before
  // dir is destroyed.
  titles.join();
  kinds.join();
  projects.join();
  auto prefs = load_harness_prefs(dir.path());
  EXPECT_EQ(prefs.project_settings, std::vector<std::string>{"/p/" + std::to_string(rounds - 1)});
  EXPECT_EQ(prefs.titles.model, "model-" + std::to_string(rounds - 1));
  // The last round is 199, which is odd, so the last save of this part holds Codex.
  EXPECT_EQ(prefs.disabled, std::vector{harness::HarnessKind::Codex});
}

}  // namespace
}  // namespace tessarin::engine
