// The records the engine open reads from the data folder: which keys they
// take, what a missing one defaults to, and the texts of their errors.
#include "base/json/codec.hpp"
#include "engine/auth/profile.hpp"
#include "engine/uploads/upload_roots.hpp"
#include "engine/dochost/stored_records.hpp"
#include "engine/lifetime/runner_identity.hpp"
#include "harness/registry/harness_prefs.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

// The reader's error text without the position it appends.
template <class T>
std::string error_of(std::string_view text) {
  // A successful read gives the word "read" in place of an error, so one table can hold accepted
  // and refused texts side by side.
  auto read = json::read<T>(text);
  if (read) return "read";
  auto message = read.error().message();
  // When the message carries no position, find gives npos and substr keeps the whole text, so the
  // expectations hold either way.
  return message.substr(0, message.find(" at line "));
}

TEST(ProjectActionsFile, ReadsActionsWithTheirDefaults) {
  auto file = read_project_actions_file(R"({"version":1})");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (ProjectActionsFile{1, {}}));

  // Unknown keys are skipped at three levels here: extra in the file, future in a project and
  // color in an action. The second action is given as an array, whose values are taken by
  // position: id, name, command, icon, runOnWorktreeCreate.
  file = read_project_actions_file(R"({"version":1,"extra":{"any":[1]},"projects":{
      "p1":{"projectRoot":"/src/a","future":true},
      "p2":{"projectRoot":"/src/b","actions":[
        {"id":"a1","name":"Run","command":"make run","icon":"play","runOnWorktreeCreate":false,"color":"red"},
        ["a2","Test","make test","test",true]]}}})");
  ASSERT_TRUE(file) << file.error().message();
  // p1 names no actions and still reads, with an empty list in their place.
  EXPECT_EQ(file->projects.at("p1"), (StoredProjectActions{"/src/a", {}}));
  EXPECT_EQ(file->projects.at("p2").actions,
            (std::vector<ProjectAction>{{"a1", "Run", "make run", ProjectActionKind::Play, false},
                                        {"a2", "Test", "make test", ProjectActionKind::Test, true}}));
  // A project key given twice keeps its later value.
  file = read_project_actions_file(R"({"version":1,"projects":{"p":{"projectRoot":"a"},"p":{"projectRoot":"b"}}})");
  ASSERT_TRUE(file) << file.error().message();
  // This holds for map keys. A record's own field given twice is an error instead, as the
  // duplicate version case in the next test shows.
  EXPECT_EQ(file->projects.at("p").project_root, "b");
  // Every kind by its name, in order.
  std::string names[] = {"play", "test", "lint", "configure", "build", "debug"};
  // Ties the JSON names to the enumerators' numbers: "play" must be 0 and "debug" 5. Reordering
  // ProjectActionKind or putting a new kind in the middle fails here even if the names still read.
  for (int i = 0; i < 6; ++i) {
    auto one = read_project_actions_file(
        R"({"version":1,"projects":{"p":{"projectRoot":"r","actions":[["i","n","c",")" + names[i] +
        R"(",false]]}}})");
    ASSERT_TRUE(one) << names[i];
    EXPECT_EQ(static_cast<int>(one->projects.at("p").actions[0].icon), i);
  }
}

TEST(ProjectActionsFile, RefusesWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The two integers lie just outside a u32 on either side: -1 is below zero and 4294967296 is
  // 2^32, one more than the largest value. Names are case-sensitive, so `Play` is refused. An
  // absent actions list is fine, but an explicit null is not.
  const Case cases[] = {
      {R"({"projects":{}})", "missing field `version`"},
      {R"({"version":1,"projects":{"p":{"actions":[]}}})", "missing field `projectRoot`"},
      {R"({"version":1,"projects":{"p":{"projectRoot":"r","actions":[{"id":"a","name":"n","command":"c","icon":"play"}]}}})",
       "missing field `runOnWorktreeCreate`"},
      {R"({"version":1,"projects":{"p":{"projectRoot":"r","actions":[["a","n","c","play"]]}}})",
       "invalid length 4, expected struct ProjectAction with 5 elements"},
      {R"({"version":1,"projects":{"p":{"projectRoot":"r","actions":[["a","n","c","Play",true]]}}})",
       "unknown variant `Play`, expected one of `play`, `test`, `lint`, `configure`, `build`, `debug`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct ProjectActionsFile"},
      {R"([])", "invalid length 0, expected struct ProjectActionsFile with 2 elements"},
      {R"({"version":1,"projects":{"p":{"projectRoot":"r","actions":null}}})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ProjectActionsFile>(c.text), c.error) << c.text;
  // The array forms, shortened where the rest may be left out.
  auto file = read_project_actions_file(R"([1,{"p":["r"]}])");
  // Here 1 is the version and the object is projects; inside it ["r"] gives projectRoot and leaves
  // actions out. An array may stop early where what remains has defaults, which is why [] is
  // refused above: version has none.
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->projects.at("p").project_root, "r");
  EXPECT_FALSE(read_project_actions_file(R"({"version":1} trailing)"));
}

TEST(StoredRecords, TheOtherFilesReadByTheSameRules) {
  struct Case {
    std::string error, expected;
  };
  // error_of runs while the table is built, because the record type is a template argument that
  // differs between rows; the loop then compares plain strings. `[]` reads as HarnessPrefs but not
  // as LocalProfileFile, whose id is required.
  const Case cases[] = {
      // runner.json: four texts, required; unknown keys skipped.
      {error_of<RunnerConfig>(R"({"orgId":"o","userId":"u","deviceId":"d","edgeUrl":"e","extra":{}})"), "read"},
      {error_of<RunnerConfig>(R"({"orgId":"o","orgId":"o","userId":"u","deviceId":"d","edgeUrl":"e"})"),
       "duplicate field `orgId`"},
      {error_of<RunnerConfig>(R"(["o","u","d"])"), "invalid length 3, expected struct RunnerConfig with 4 elements"},
      {error_of<RunnerConfig>(R"({"orgId":"o","userId":"u","deviceId":"d"})"), "missing field `edgeUrl`"},
      {error_of<RunnerConfig>("5"), "invalid type: integer `5`, expected struct RunnerConfig"},
      // legacy-uploads-owner.json
      {error_of<uploads::LegacyUploadsOwner>(R"(["o"])"), "invalid length 1, expected struct LegacyUploadsOwner with 2 elements"},
      {error_of<uploads::LegacyUploadsOwner>(R"({"orgId":"o","userId":"u"})"), "read"},
      // local-profile.json, at the record's level.
      {error_of<LocalProfileFile>(R"([])"), "invalid length 0, expected struct LocalProfileFile with 1 element"},
      {error_of<LocalProfileFile>(R"({})"), "missing field `id`"},
      // harness-prefs.json: every key may be left out.
      {error_of<harness::HarnessPrefs>("{}"), "read"},
      {error_of<harness::HarnessPrefs>("[]"), "read"},
      {error_of<harness::HarnessPrefs>(R"({"disabled":["codex","nope"]})"),
       "unknown variant `nope`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, `pi`, "
       "`opencode`, `antigravity`, `mock`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // An explicit null is accepted for harness and gives an empty optional, unlike the null actions
  // list refused above. Keys left out beside titles keep their defaults: disabled is empty and
  // enabled tests false.
  auto titles = json::read<harness::HarnessPrefs>(std::string_view(R"({"titles":{"harness":null,"model":"m"}})"));
  ASSERT_TRUE(titles);
  EXPECT_EQ(titles->titles.harness, std::nullopt);
  EXPECT_EQ(titles->titles.model, "m");
  EXPECT_TRUE(titles->disabled.empty());
  EXPECT_FALSE(titles->enabled);
}

}  // namespace
}  // namespace tessarin::engine::dochost
