// Project actions: validation, the project's tessarin.json, ids made from
// names, and the store over a real project-actions.json.
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/project_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using api::ProjectActionDraft;
using api::ProjectActionKind;
using testing::TempDir;
using ::tessarin::test::read_file;

// Checks the rules for one action, the reading of a project's tessarin.json and the store that
// writes actions to disk. The first tests call plain functions, while the others work in a
// temporary folder and rewrite the same file from step to step, so the order of their steps
// matters. Drafts come from a helper that fixes the kind to Build, leaving name, command and the
// worktree flag to vary. Errors are mostly compared as whole messages, so a change of wording in
// the engine fails here too.
ProjectActionDraft draft(std::string name, std::string command, bool setup = false) {
  return {std::move(name), std::move(command), ProjectActionKind::Build, setup};
}

TEST(ValidateAction, TrimsAndRefuses) {
  auto ok = validate_action(draft("  Build  ", "\tmake  "));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "Build");
  EXPECT_EQ(ok->command, "make");
  std::string eighty;
  // The letter takes two bytes in UTF-8, so this name is 80 characters but 160 bytes. Its
  // acceptance shows that the name limit counts characters, whereas the command limit counts
  // bytes.
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_TRUE(validate_action(draft(eighty, "x")));
  struct Case {
    ProjectActionDraft action;
    std::string error;
  } cases[] = {
      {draft(" ", "x"), "Action name is required"},
      {draft(eighty + "é", "x"), "Action name must not exceed 80 characters"},
      {draft("n", "  "), "Action command is required"},
      {draft("n", std::string(16385, 'x')), "Action command must not exceed 16384 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_action(c.action).error().message(), c.error);
  // The limit is inclusive: 16384 bytes pass, and the 16385 in the table above are refused.
  EXPECT_TRUE(validate_action(draft("n", std::string(16384, 'x'))));
}

TEST(ActionIds, FromNames) {
  EXPECT_EQ(action_id_for("Run tests", {}), "run-tests");
  // The "!" is dropped, which leaves the taken "run-tests"; numbering starts at 2 because the
  // unnumbered id counts as the first.
  EXPECT_EQ(action_id_for("run-tests!", {"run-tests"}), "run-tests-2");
  // Two spaces give a single hyphen, and the first free number after the taken ids is used.
  EXPECT_EQ(action_id_for("Run  Tests", {"run-tests", "run-tests-2"}), "run-tests-3");
  // With no letter or digit in the name nothing is left to build from, so a fixed word stands in.
  EXPECT_EQ(action_id_for("!!! ...", {}), "action");
  EXPECT_EQ(action_id_for("Über Straße 2", {}), "über-straße-2");
  auto long_id = action_id_for(std::string(200, 'a'), {});
  EXPECT_EQ(long_id, std::string(96, 'a'));
  // The suffix counts towards the 96 bytes: the base is cut to 94 so that "-2" still fits.
  // Appending to the full 96 would give an id of 98.
  EXPECT_EQ(action_id_for(std::string(200, 'a'), {long_id}), std::string(94, 'a') + "-2");
}

// Turns a missing issue into "none", so that one comparison covers both a clean read and an exact
// message.
std::string issue_of(const std::filesystem::path& root, std::vector<api::ProjectAction> stored = {}) {
  auto listing = read_project_config("p", root, std::move(stored));
  return listing.project_file_issue.value_or("none");
}

TEST(ProjectConfig, FileIssuesAndImportableActions) {
  TempDir dir;
  auto root = dir.path();
  // No tessarin.json exists yet, and its absence is not an issue.
  EXPECT_EQ(issue_of(root), "none");
  auto write = [&](std::string text) { testing::write_file(root / "tessarin.json", text); };
  write(R"({"actions": []})");
  EXPECT_EQ(issue_of(root), "none");
  struct Case {
    std::string text;
    std::string issue_prefix;
  } cases[] = {
      {"{}", "Invalid tessarin.json: invalid JSON: missing field `actions`"},
      {R"({"actions":[{"name":"a","command":"c","icon":"run"}]})", "Invalid tessarin.json: invalid JSON: unknown variant `run`"},
      {R"({"actions":[],"extra":1})", "Invalid tessarin.json: invalid JSON: unknown field `extra`"},
      {R"({"actions":[{"name":"a","command":"c","icon":"play","x":1}]})",
       "Invalid tessarin.json: invalid JSON: unknown field `x`"},
      {R"({"actions":[{"name":" ","command":"c","icon":"play"}]})", "Invalid tessarin.json: Action name is required"},
  };
  // Only the start of each message is compared, so text after it may vary. The last case is
  // well-formed JSON whose blank name fails the action rules, hence a message without "invalid
  // JSON".
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_TRUE(issue_of(root).starts_with(c.issue_prefix)) << c.text << " -> " << issue_of(root);
  }
  std::string many = R"({"actions":[)";
  // 51 entries, one too many. The comma goes before each entry but the first, because a trailing
  // comma would be a JSON error and hide the count check.
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"({"name":"a","command":"c","icon":"play"})";
  write(many + "]}");
  EXPECT_EQ(issue_of(root), "Invalid tessarin.json: file contains more than 50 actions");

  // Exactly at the size limit is read; one byte more is not.
  std::string body = R"({"actions":[]})";
  // Spaces after the closing brace keep the JSON valid, so size alone decides: the body is 14
  // bytes and the padding fills up the rest of the limit.
  write(body + std::string(project_file_limit - body.size(), ' '));
  EXPECT_EQ(issue_of(root), "none");
  write(body + std::string(project_file_limit - body.size() + 1, ' '));
  EXPECT_EQ(issue_of(root), "Invalid tessarin.json: file exceeds the 262144 byte limit");

  std::filesystem::remove(root / "tessarin.json");
  std::filesystem::create_directory(root / "tessarin.json");
  EXPECT_EQ(issue_of(root), "Invalid tessarin.json: could not read file: expected a regular file");
  std::filesystem::remove(root / "tessarin.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // rule it out would hang here instead of reporting an issue.
  ASSERT_EQ(::mkfifo((root / "tessarin.json").c_str(), 0600), 0);
  EXPECT_EQ(issue_of(root), "Invalid tessarin.json: could not read file: expected a regular file");
  std::filesystem::remove(root / "tessarin.json");

  write(R"({"actions":[{"name":"  Build  ","command":"make","icon":"build"},)"
        R"({"name":"Lint","command":"npm run lint","icon":"lint","runOnWorktreeCreate":true},)"
        R"({"name":"Other","command":"make test","icon":"test"}]})");
  // The stored action has another name than "Other" but the same command and kind, and "Other" is
  // left out of the importable actions.
  auto listing = read_project_config("p", root, {{"t", "tests", "make test", ProjectActionKind::Test, false}});
  EXPECT_FALSE(listing.project_file_issue);
  EXPECT_EQ(listing.importable_actions,
            (std::vector<ProjectActionDraft>{{"Build", "make", ProjectActionKind::Build, false},
                                             {"Lint", "npm run lint", ProjectActionKind::Lint, true}}));
  // Now the command differs and the name matches except for case. "Other" is importable again,
  // since "make test" is no longer stored.
  listing = read_project_config("p", root, {{"b", "build", "other", ProjectActionKind::Build, false}});
  EXPECT_EQ(listing.importable_actions.size(), 2u);  // "Build" hidden by the stored "build"
  EXPECT_EQ(listing.importable_actions[0].name, "Lint");
}

TEST(ProjectActionsStoreFile, UpsertDeleteIdentityAndTheFile) {
  TempDir dir;
  auto path = dir / "profile" / "project-actions.json";
  // Nothing in this test creates the profile folder, so the store has to do it before the file can
  // be read back below.
  ProjectActionsStore store(path, {});
  auto root = dir / "project";
  std::filesystem::create_directories(root);

  // Without an id an upsert adds an action; with one it replaces the action that has it.
  auto a = store.upsert("s1", root, std::nullopt, draft("Run tests", "make test", true));
  ASSERT_TRUE(a) << a.error().message();
  auto b = store.upsert("s1", root, std::nullopt, draft("run-tests!", "make check", true));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->actions.size(), 2u);
  EXPECT_EQ(b->actions[0].id, "run-tests");
  EXPECT_EQ(b->actions[1].id, "run-tests-2");
  // Marking B cleared A.
  EXPECT_FALSE(b->actions[0].run_on_worktree_create);
  EXPECT_TRUE(b->actions[1].run_on_worktree_create);
  // The expected text is built from the returned actions, so this ties what the caller was told to
  // what is on disk.
  EXPECT_EQ(read_file(path), ProjectActionsStore::file_text(
                                 {1, {{"s1", {root.string(), b->actions}}}}));
  EXPECT_TRUE(read_file(path).ends_with("}\n"));
  EXPECT_NE(read_file(path).find("\n  \"version\": 1,"), std::string::npos);

  // Replace in place, keeping the id.
  auto c = store.upsert("s1", root, std::string("run-tests"), draft("Renamed", "make all"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->actions[0].id, "run-tests");
  EXPECT_EQ(c->actions[0].name, "Renamed");
  // An unknown id is refused; it does not turn into a new action.
  EXPECT_EQ(store.upsert("s1", root, std::string("nope"), draft("x", "y")).error().message(), "Project action not found");
  EXPECT_EQ(store.upsert("s1", root, std::nullopt, draft(" ", "y")).error().message(), "Action name is required");

  // A moved project: every operation refuses.
  const std::string moved = "Project identity no longer matches its stored action configuration";
  // The entry keeps the root given when it was first written, and the same project id with another
  // root is a mismatch. The refusals change nothing: both removals below still find their actions.
  EXPECT_EQ(store.list("s1", dir / "elsewhere").error().message(), moved);
  EXPECT_EQ(store.upsert("s1", dir / "elsewhere", std::nullopt, draft("x", "y")).error().message(), moved);
  EXPECT_EQ(store.remove("s1", dir / "elsewhere", "run-tests").error().message(), moved);

  ASSERT_TRUE(store.remove("s1", root, "run-tests"));
  auto last = store.remove("s1", root, "run-tests-2");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->actions.empty());
  EXPECT_NE(read_file(path).find("\"s1\""), std::string::npos);  // the entry stays
  EXPECT_EQ(store.remove("s1", root, "run-tests").error().message(), "Project action not found");
  // A project without an entry gives the same error as an unknown action, while listing it
  // succeeds with no actions.
  EXPECT_EQ(store.remove("s9", root, "x").error().message(), "Project action not found");
  EXPECT_TRUE(store.list("s9", root)->actions.empty());

  // 50 actions at most.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.upsert("s2", root, std::nullopt, draft("a", "c")));
  EXPECT_EQ(store.upsert("s2", root, std::nullopt, draft("a", "c")).error().message(),
            "A project can have at most 50 actions");
}

TEST(ProjectActionsStoreFile, AFailedWriteChangesNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "profile");
  auto path = dir / "profile" / "project-actions.json";
  ProjectActionsStore store(path, {});
  auto root = dir / "project";
  ASSERT_TRUE(store.upsert("s1", root, std::nullopt, draft("Build", "make")));
  auto before = read_file(path);
  // The folder replaced by a plain file: the write cannot happen.
  std::filesystem::rename(dir / "profile", dir / "kept");
  // A plain file in the folder's place makes the write fail even for root, which a read-only
  // folder would not.
  testing::write_file(dir / "profile", "x");
  auto failed = store.upsert("s1", root, std::nullopt, draft("Test", "make test"));
  // The real folder comes back before the checks, because reading the file needs it at its old
  // path.
  std::filesystem::remove(dir / "profile");
  std::filesystem::rename(dir / "kept", dir / "profile");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("io: ")) << failed.error().message();
  EXPECT_EQ(read_file(path), before);
  // The store must still answer with one action: the failed "Test" may not linger in memory after
  // the disk refused it.
  EXPECT_EQ(store.actions_for("s1", root)->size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::repos
