// The definitions file and the secrets file: opening in every state, the
// written form, saves that fail, and the secrets split.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs/read_file.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/automation_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

// Exercises the automation store against real files in temporary folders, seeding and inspecting
// the JSON on disk beside what the store reports from memory. Opening loads the definitions; a
// save hands them to a callback and writes the file if the callback succeeds, and memory and file
// must agree afterwards. Unusable definitions are moved aside and the store starts empty, whereas
// a path that can't be read fails the opening. Secrets live in a second file with its own rules,
// so their tests also check that automations.json isn't created by them.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The match stops at the dash, leaving the rest of the name open. Directory iteration has no set
// order, so rely on the number of files found, not on their sequence.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("automations.json.unreadable-")) out.push_back(entry.path());
  return out;
}

// Fields not set here keep their struct defaults, so the automation counts as active until a test
// disables or pauses it.
api::automations::Automation automation(std::string id) {
  api::automations::Automation a;
  a.id = std::move(id);
  a.name = "n";
  a.project_id = "p";
  return a;
}

// The defaults describe a file that opens normally, so such a row needs just a label and the text.
// An absent file is kept apart from one with blank content: the first opens quietly, the second is
// set aside.
struct OpenCase {
  std::string label;
  std::optional<std::string> file;  // absent: no file
  bool set_aside = false;
  std::string warning;  // logged, when set aside
  std::size_t automations = 0;
};

TEST(AutomationStoreTest, OpeningInEveryState) {
  // The warning depends on how far reading gets. Text that doesn't parse or breaks a record's
  // rules is "invalid"; text that parses but whose version is missing or not 1 is "unsupported",
  // as with {}. An unknown top-level key such as "future" is accepted and doesn't cause the file
  // to be set aside.
  const std::vector<OpenCase> cases = {
      {"missing", std::nullopt},
      {"only white space", "  \n", true, "invalid automations store; starting empty"},
      {"cut short", R"({"version":1,"automations":[)", true, "invalid automations store; starting empty"},
      {"version 2", R"({"version":2})", true, "unsupported automations store version; starting empty"},
      {"no version", R"({})", true, "unsupported automations store version; starting empty"},
      {"empty settings", R"({"version":1,"settings":{}})"},
      {"empty state entry", R"({"version":1,"state":{"a":{}}})"},
      {"duplicate state key", R"({"version":1,"state":{"a":{},"a":{}}})", true,
       "invalid automations store; starting empty"},
      {"pending without proposed", R"({"version":1,"pending":[{"id":"c","createdAt":"2025-01-01T00:00:00Z"}]})", true,
       "invalid automations store; starting empty"},
      {"trailing garbage", R"({"version":1} x)", true, "invalid automations store; starting empty"},
      {"one automation", R"({"version":1,"automations":[{"id":"a","name":"n","projectId":"p","action":{"harness":"codex"}}],"future":7})",
       false, "", 1},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    if (c.file) write_text(dir.path() / "automations.json", *c.file);
    test::LogCapture& logs = test::LogCapture::instance();
    // The capture is shared by the rows, and several expect the same warning, so without clearing
    // it the count of one below would include lines from earlier rows. It must happen before the
    // opening, which is what logs.
    logs.clear();
    auto store = AutomationStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->definitions().automations.size(), c.automations);
    // These two hold for each row: missing or empty settings give 2, and an empty state entry
    // equals the state of an id that has no entry.
    EXPECT_EQ((*store)->settings().max_concurrent_runs, 2U);
    EXPECT_EQ((*store)->state_of("a"), AutomationState{});
    EXPECT_EQ(set_aside_files(dir.path()).size(), c.set_aside ? 1U : 0U);
    if (c.set_aside) {
      EXPECT_EQ(logs.lines_with(c.warning).size(), 1U);
      // The file was moved, not copied, so its old place is free for the next save.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "automations.json"));
      // The next save writes a fresh version 1 file beside the set-aside one.
      ASSERT_TRUE((*store)->save([](DefsFile&) -> Result<void> { return {}; }));
      EXPECT_EQ(fs::read_file(dir.path() / "automations.json").value(),
                "{\n  \"version\": 1,\n  \"automations\": [],\n  \"state\": {},\n  \"pending\": [],\n"
                "  \"settings\": {\n    \"maxConcurrentRuns\": 2\n  }\n}\n");
    } else if (!c.file) {
      // Opening alone doesn't create the file; it first appears with a save.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "automations.json"));
    }
  }
}

TEST(AutomationStoreTest, AnUnreadableFileFailsTheOpening) {
  test::TempDir dir;
  // Here the path exists but yields no text to judge, so the result is an error instead of an
  // empty store.
  std::filesystem::create_directory(dir.path() / "automations.json");  // reading a folder fails
  EXPECT_FALSE(AutomationStore::open(dir.path()));
}

TEST(AutomationStoreTest, StateIsWrittenSortedAndSparse) {
  test::TempDir dir;
  auto store = AutomationStore::open(dir.path()).value();
  ASSERT_TRUE(store->save([](DefsFile& defs) -> Result<void> {
    // The entries are made in the order b, a, c, and state_entry creates each one on first use, so
    // the sorted output can't come from insertion order.
    state_entry(defs, "b").consecutive_failures = 3;
    state_entry(defs, "a").last_check = proto::UtcTime{parse_rfc3339("2025-03-01T09:00:00Z").value()};
    state_entry(defs, "c").seen_shas = {{"z", "1"}, {"refs/heads/main", "2"}};
    return {};
  }));
  const std::string text = fs::read_file(dir.path() / "automations.json").value();
  // consecutiveFailures is written even at 0, while an unset lastCheck or an empty seenShas leaves
  // no key. The keys inside seenShas are sorted as well.
  EXPECT_NE(text.find("\"state\": {\n    \"a\": {\n      \"lastCheck\": \"2025-03-01T09:00:00Z\",\n"
                      "      \"consecutiveFailures\": 0\n    },\n    \"b\": {\n      \"consecutiveFailures\": 3\n"
                      "    },\n    \"c\": {\n      \"consecutiveFailures\": 0,\n      \"seenShas\": {\n"
                      "        \"refs/heads/main\": \"2\",\n        \"z\": \"1\"\n      }\n    }\n  }"),
            std::string::npos)
      << text;
  // What was written reads back the same.
  EXPECT_EQ(AutomationStore::open(dir.path()).value()->definitions(), store->definitions());
}

TEST(AutomationStoreTest, AFailedSaveChangesNothing) {
  test::TempDir dir;
  auto store = AutomationStore::open(dir.path()).value();
  ASSERT_TRUE(store->save([](DefsFile& defs) -> Result<void> {
    defs.automations.push_back(automation("a"));
    return {};
  }));
  const std::string before = fs::read_file(dir.path() / "automations.json").value();
  // A change that fails writes nothing.
  auto refused = store->save([](DefsFile& defs) -> Result<void> {
    // The callback alters its argument before it fails, so the single automation found afterwards
    // shows that a refused change doesn't reach the store's definitions.
    defs.automations.clear();
    return fail(Error("no"));
  });
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(store->definitions().automations.size(), 1U);
  // A write that fails leaves memory and file.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    // Mode 0500 leaves the folder readable but lets no entry be created in it. An EXPECT is used
    // so that a failure still goes on to restore 0700, which removing the folder needs.
    EXPECT_FALSE(store->save([](DefsFile& defs) -> Result<void> {
      defs.automations.clear();
      return {};
    }));
    ::chmod(dir.path().c_str(), 0700);
  } else {
    // Root writes anywhere: a folder in the file's place makes the rename fail.
    const std::filesystem::path moved = dir.path() / "kept";
    // The real file is parked first, so its bytes can be put back for the comparison at the end.
    std::filesystem::rename(dir.path() / "automations.json", moved);
    std::filesystem::create_directory(dir.path() / "automations.json");
    write_text(dir.path() / "automations.json" / "x", "x");
    EXPECT_FALSE(store->save([](DefsFile& defs) -> Result<void> {
      defs.automations.clear();
      return {};
    }));
    // The folder has to go before the file returns, since a file can't be renamed over a folder;
    // it isn't empty, hence remove_all.
    std::filesystem::remove_all(dir.path() / "automations.json");
    std::filesystem::rename(moved, dir.path() / "automations.json");
  }
  EXPECT_EQ(store->definitions().automations.size(), 1U);
  EXPECT_EQ(fs::read_file(dir.path() / "automations.json").value(), before);
}

TEST(AutomationStoreTest, ActiveAutomationsLeaveOutDisabledAndPaused) {
  test::TempDir dir;
  auto store = AutomationStore::open(dir.path()).value();
  ASSERT_TRUE(store->save([](DefsFile& defs) -> Result<void> {
    defs.automations = {automation("on"), automation("off"), automation("paused"), automation("fine")};
    defs.automations[1].enabled = false;
    // A paused_error alone takes an enabled automation out of the active list, whereas a failure
    // count of 1 without it does not.
    state_entry(defs, "paused").paused_error = "failed three times";
    state_entry(defs, "fine").consecutive_failures = 1;
    return {};
  }));
  std::vector<std::string> ids;
  for (const auto& a : store->active_automations()) ids.push_back(a.id);
  // The active list keeps the order of the definitions.
  EXPECT_EQ(ids, (std::vector<std::string>{"on", "fine"}));
  // find also returns disabled automations, and its ids are case-sensitive.
  EXPECT_EQ(store->find("off")->enabled, false);
  EXPECT_FALSE(store->find("OFF"));
  ASSERT_TRUE(store->set_next_run_override("on", parse_rfc3339("2026-01-01T00:00:00Z").value()));
  EXPECT_EQ(store->state_of("on").next_run_override->at, parse_rfc3339("2026-01-01T00:00:00Z").value());
}

TEST(AutomationStoreTest, SecretsAreOwnerOnlyAndReadSilently) {
  test::TempDir dir;
  // Unlike broken definitions, a broken secrets file is neither moved nor rewritten by opening; it
  // merely reads as having no secrets. The first set_secrets below then replaces it.
  write_text(dir.path() / "automation-secrets.json", "not json");
  auto store = AutomationStore::open(dir.path()).value();
  EXPECT_TRUE(store->secrets_of("a").empty());
  EXPECT_EQ(fs::read_file(dir.path() / "automation-secrets.json").value(), "not json");  // left untouched

  ASSERT_TRUE(store->set_secrets("a", {{"slack", {{"TOKEN", "s3cret"}}}}));
  // Integration secrets share the map with the automations' secrets under a reserved key, and
  // integration_secrets looks there, so "linear" is found without naming an automation.
  ASSERT_TRUE(store->set_secrets(std::string(integrations_key), {{"linear", {{"access", "k"}}}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "automation-secrets.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(store->secrets_of("a").at("slack").at("TOKEN"), "s3cret");
  EXPECT_EQ(store->integration_secrets("linear")->at("access"), "k");
  // An unknown integration gives no value, while secrets_of answers an unknown automation with an
  // empty map.
  EXPECT_FALSE(store->integration_secrets("github"));

  // Reopened, the map is the same; an empty map removes the key.
  auto reopened = AutomationStore::open(dir.path()).value();
  EXPECT_EQ(reopened->secrets_of("a"), store->secrets_of("a"));
  ASSERT_TRUE(reopened->set_secrets("a", {}));
  // The raw text is searched because a lookup through the store wouldn't show a value left behind
  // on disk.
  EXPECT_EQ(fs::read_file(dir.path() / "automation-secrets.json").value().find("s3cret"), std::string::npos);
  // The definitions file never holds the secrets file's values.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "automations.json"));
}

TEST(AutomationStoreTest, StoreFilesNeedAParent) {
  // A bare file name has an empty parent path and is refused with this exact message.
  EXPECT_EQ(write_store_file("automations.json", "{}").error().message(), "store path has no parent");
  test::TempDir dir;
  // Neither "new" nor "folder" exists yet, so the write must create the whole chain. The text then
  // lands as given, with no newline added.
  ASSERT_TRUE(write_store_file(dir.path() / "new" / "folder" / "f.json", "{}"));
  EXPECT_EQ(fs::read_file(dir.path() / "new" / "folder" / "f.json").value(), "{}");
}

}  // namespace
}  // namespace tessarin::engine::automations
