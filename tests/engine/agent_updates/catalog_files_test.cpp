// The model catalog cache files against a real folder: which files read as a
// catalog, the exact compact form written, and what a failed write leaves.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "engine/agent_updates/catalog_files.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_updates {
namespace {

// Creates missing parent folders and replaces earlier content, so one path can serve every row of
// a table.
void put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps an unusable file ("none") apart from a catalog without models, which would give an empty
// text.
std::string ids(const std::optional<std::vector<harness::Model>>& models) {
  if (!models) return "none";
  std::string out;
  for (const auto& m : *models) out += m.id + ";";
  return out;
}

TEST(CatalogFiles, PathIsKindFolderAndFingerprint) {
  // The kind appears as its hyphenated name, `claude-code`, and the fingerprint is the file's base
  // name.
  EXPECT_EQ(catalog_path("/data", proto::HarnessKind::ClaudeCode, "ab12"),
            std::filesystem::path("/data/model-catalogs/claude-code/ab12.json"));
}

// Reading is all or nothing: a wrong schema version, a missing or repeated field, a wrong type, an
// unknown reasoning level, an option without choices, an empty catalog or text after the object
// makes the whole file unusable.
TEST(CatalogFiles, WhichFilesReadAsACatalog) {
  test::TempDir dir;
  const auto path = dir.path() / "f.json";
  const std::optional<std::string> v1 = "1.0.0";
  const struct {
    std::string_view text;
    // Compared exactly with the file's `binary_version`. Nullopt matches null or an absent key but
    // is no wildcard: a file saying 1.0.0 is refused for nullopt, and also for `1.0.0 ` with a
    // trailing blank.
    std::optional<std::string> expected_version;
    std::string_view models;
  } cases[] = {
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})", v1, "a;"},
      // The array form of each object.
      {R"([1,5,"1.0.0",[["a","A",null,["high"],[]]]])", v1, "a;"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":null,"catalog":[{"id":"a","label":"A"}]})",
       std::nullopt, "a;"},
      {R"({"schema_version":1,"fetched_at":5,"catalog":[{"id":"a","label":"A"}]})", std::nullopt, "a;"},
      // Unknown keys at any level are skipped; blanks after the object are fine.
      {R"({"x":1,"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A","y":2,)"
       R"("options":[{"id":"o","label":"O","choices":[{"id":"c","label":"C","z":0}],"defaultChoice":"c"}]}]} )" "\n",
       v1, "a;"},
      {R"({"schema_version":2,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})", v1, "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":null,"catalog":[{"id":"a","label":"A"}]})", v1, "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})",
       std::nullopt, "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})",
       "1.0.0 ", "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[]})", v1, "none"},
      {R"({"schema_version":1,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})", v1, "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A",)"
       R"("reasoningLevels":["huge"]}]})", v1, "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A",)"
       R"("options":[{"id":"o","label":"O","choices":[]}]}]})", v1, "none"},
      {R"({"schema_version":1,"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})",
       v1, "none"},
      {R"({"schema_version":1,"fetched_at":5,"binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]} x)", v1,
       "none"},
      {R"({"schema_version":1,"fetched_at":"5","binary_version":"1.0.0","catalog":[{"id":"a","label":"A"}]})", v1,
       "none"},
      {"", v1, "none"},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    EXPECT_EQ(ids(read_saved(path, c.expected_version)), c.models) << c.text;
    // Reading must have no side effects; deleting a catalog is left to `retire`.
    EXPECT_TRUE(std::filesystem::exists(path)) << "an unusable file is left in place";
  }
  // A missing file gives the same answer as an unusable one, so callers need no separate check.
  EXPECT_EQ(ids(read_saved(dir.path() / "missing.json", v1)), "none");
}

TEST(CatalogFiles, WritesOneCompactLineInKeyOrderPrivately) {
  test::TempDir dir;
  const auto path = catalog_path(dir.path(), proto::HarnessKind::Codex, std::string(64, 'a'));
  std::vector<harness::Model> models{
      {.id = "gpt", .label = "GPT", .description = "fast \"one\"",
       .reasoning_levels = {doc::ReasoningLevel::Low, doc::ReasoningLevel::Ultrathink},
       .options = {{.id = "speed", .label = "Speed", .choices = {{"fast", "Fast"}}, .default_choice = "fast"}}},
      {.id = "mini", .label = "Mini"},
  };
  // The nullopt version is written as null, and the real clock supplies `fetched_at`.
  ASSERT_TRUE(write_saved(path, std::nullopt, models, rt::system_clock()));
  auto text = fs::read_file(path);
  ASSERT_TRUE(text);
  const std::string head = R"({"schema_version":1,"fetched_at":)";
  ASSERT_TRUE(text->starts_with(head)) << *text;
  // The search starts behind `head`, so it finds the comma that ends the timestamp and not the one
  // after `schema_version`.
  const auto after = text->find(',', head.size());
  // The exact time cannot be known, so a lower bound in Unix seconds has to do. It rules out zero
  // and a time counted from the start of the process.
  EXPECT_GT(std::stoll(text->substr(head.size(), after - head.size())), 1'600'000'000);
  // Compares everything from that comma to the end, so a trailing newline or blank would fail. A
  // missing description leaves its key out, while empty levels and options are still written as
  // `[]`.
  EXPECT_EQ(text->substr(after),
            R"(,"binary_version":null,"catalog":[{"id":"gpt","label":"GPT","description":"fast \"one\"",)"
            R"("reasoningLevels":["low","ultrathink"],"options":[{"id":"speed","label":"Speed",)"
            R"("choices":[{"id":"fast","label":"Fast"}],"defaultChoice":"fast"}]},)"
            R"({"id":"mini","label":"Mini","reasoningLevels":[],"options":[]}]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Round trip through the reader, including the escaped quotes in the description and both
  // models' defaults.
  EXPECT_EQ(read_saved(path, std::nullopt), models);
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename(), path.filename()) << "no temporary file stays";
}

TEST(CatalogFiles, FailedWriteKeepsTheOlderFileAndLeavesNoPartial) {
  test::TempDir dir;
  const auto path = dir.path() / "model-catalogs" / "pi" / "fp.json";
  // Also creates the folders that the second, failing write uses.
  ASSERT_TRUE(write_saved(path, "1", {{.id = "old", .label = "Old"}}, rt::system_clock()));
  // A folder of the target's name makes the rename fail.
  const auto blocked = dir.path() / "model-catalogs" / "pi" / "dir.json";
  // A file cannot be renamed over a directory, so the write gets as far as its last step and then
  // fails, the point at which a temporary file could be left over.
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_FALSE(write_saved(blocked, "1", {{.id = "new", .label = "New"}}, rt::system_clock()));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // Exactly the old file and the blocking folder: a leftover temporary file would show up as a
  // third name.
  EXPECT_EQ(names, (std::vector<std::string>{"dir.json", "fp.json"}));
  EXPECT_EQ(ids(read_saved(path, "1")), "old;");

  EXPECT_TRUE(retire(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(retire(path)) << "a missing file is retired already";
  // The blocking folder still has content, and `retire` has to report failure instead of removing
  // it.
  EXPECT_FALSE(retire(blocked)) << "a folder is not deleted as a file";
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
