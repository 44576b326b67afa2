// The import of the local profile's work into the signed-in account: what
// the status counts, what one run brings in and what it leaves alone, a
// second run, failures of single chats and of the marker, and names from
// the local store that must not lead outside their folders.
#include <algorithm>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/local_import/marker.hpp"
#include "support.hpp"

namespace tessarin::engine::local_import::testing {
namespace {

// Runs the import against temporary data folders and checks both what it reports and what it
// leaves on disk. The tests seed a local profile, open an Account on the same folder, and call
// status and run_import with that account's context. Progress items are compared as JSON text, so
// a changed field name, order or null shows up as a failure. The account's registry, documents,
// journals, command ledger, upload roots and marker are then read back, the marker with
// marker_lock held.
struct Run {
  std::vector<std::string> items;
  Result<void> outcome;
};

// Collects the items through the callback as they are reported and keeps the outcome apart from
// them, so a test can tell a run that failed before its first item from one that reported errors
// in its summary.
Run import(const LocalImportContext& context) {
  Run run;
  run.outcome = run_import(context, [&](const api::LocalImportProgress& item) {
    run.items.push_back(json::write(json::to_value(item)));
  });
  return run;
}

// A failed Result becomes "err: " plus its message, so a comparison prints the cause instead of
// dereferencing a missing value.
std::string state_text(const Result<api::LocalImportState>& s) {
  return s ? json::write(json::to_value(*s)) : "err: " + s.error().message();
}

// Each chat covers a different case: c1 has a journal with a resume marker, c2 has a null title
// and no journal, "a/b c" has an id that cannot serve as a file name as it stands, and "both" is
// the id the account may hold as well.
const LocalSeed seed{
    .spaces = {space("sp-1", "/home/someone/project"), space("sp-2", "/home/someone/other")},
    .chats = {{.id = "c1", .title = "First", .messages = 3, .journal = true, .resume = true},
              {.id = "c2", .title = std::nullopt, .messages = 1, .journal = false},
              {.id = "a/b c", .title = "Odd id", .messages = 2, .journal = true},
              {.id = "both", .title = "Shared", .messages = 1}},
    .commands = {{"cmd-1", 100}, {"cmd-2", 200}, {"cmd-3", 300}}};

TEST(LocalImport, WithNothingToBringInTheStatusIsZeroAndTheImportOnlyReportsIt) {
  struct Case {
    std::string name;
    // Runs after the account is opened, so a case can replace the store in its context.
    std::function<void(const std::filesystem::path& data, Account& account)> prepare;
  };
  const std::vector<Case> cases{
      {"no local store", [](const auto&, Account&) {}},
      {"a local store without a registry",
       [](const auto& data, Account&) { ASSERT_TRUE(sync::DocsStore::open(local_dir(data), {.clock = rt::system_clock()})); }},
      // An engine that serves the local profile itself.
      {"the account's own store",
       [](const auto& data, Account& account) {
         // The local profile is full here, so the zero counts come from the account's store being
         // the local one, not from a lack of chats.
         seed_local_profile(data, seed);
         account.context.store = *sync::DocsStore::open(local_dir(data), {.clock = rt::system_clock()});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account account(dir.path());
    c.prepare(dir.path(), account);
    // With the uploads folder present, the empty roots below show that nothing was imported, not
    // that there was no folder to add.
    std::filesystem::create_directories(local_dir(dir.path()) / "uploads");
    EXPECT_EQ(state_text(status(account.context)),
              R"({"availableChats":0,"availableSpaces":0,"importedBefore":false})");
    auto run = import(account.context);
    ASSERT_TRUE(run.outcome) << run.outcome.error().message();
    EXPECT_EQ(run.items, (std::vector<std::string>{
                             R"({"kind":"start","chats":0,"spaces":0})",
                             R"({"kind":"summary","importedChats":0,"importedSpaces":0,"skippedChats":0,)"
                             R"("skippedSpaces":0,"journalsCopied":0,"ledgerRowsMerged":0,"errors":[]})"}));
    // Nothing recorded: no marker, no uploads root.
    EXPECT_FALSE(std::filesystem::exists(dir / "local-import.json"));
    EXPECT_TRUE(account.roots.empty());
  }
}

TEST(LocalImport, BringsInWhatTheAccountLacksAndLeavesWhatItHasAlone) {
  TempDir dir;
  const auto data = dir.path();
  seed_local_profile(data, seed);
  Account account(data);
  // The account already knows space sp-2 and chat "both" (with its own
  // document and journal), and has the document of c2 from a run that
  // stopped before its row; it processed cmd-2 already.
  auto own = space("sp-2", "/elsewhere");
  // The path differs from the local sp-2's, so an overwritten row would be noticed below.
  account.host->write([&](registry::RegistryDoc& d) { registry::write_space_row(d, own); });
  auto both = chat_row({.id = "both", .title = "Account's own"});
  account.host->write([&](registry::RegistryDoc& d) { registry::write_chat_row(d, both); });
  // Five messages against the local chat's one: the message count tells which document survived.
  ASSERT_TRUE(account.store->save_snapshot_verified("both", chat_snapshot("both", 5), 7, 2));
  // The document is stored without a chat row, so c2 still counts as missing from the account. Its
  // four messages and cursor 9 must outlive the import, although the local document has one
  // message.
  ASSERT_TRUE(account.store->save_snapshot_verified("c2", chat_snapshot("c2", 4), 9, 2));
  write_text(journal::run_journal_path(data / "journals", "both"), "account's journal\n");
  write_text(journal::run_journal_path(local_dir(data) / "journals", "both"), "local journal\n");
  ASSERT_TRUE(account.store->merge_processed_commands(std::vector<sync::ProcessedCommand>{{"cmd-2", 999}}));

  // Availability goes by registry rows: four local chats less "both" leave 3, with c2 still
  // counted despite its document, and two local spaces less sp-2 leave 1.
  EXPECT_EQ(state_text(status(account.context)), R"({"availableChats":3,"availableSpaces":1,"importedBefore":false})");

  // The summary follows from the setup: "both" and sp-2 are skipped, the journals of c1 and "a/b
  // c" are copied, and cmd-1 and cmd-3 are merged while cmd-2 is already there. The resume marker
  // of c1 is copied too but does not add to journalsCopied.
  auto run = import(account.context);
  ASSERT_TRUE(run.outcome) << run.outcome.error().message();
  // The local registry's order is the chat rows' (sorted by id).
  EXPECT_EQ(run.items, (std::vector<std::string>{
                           R"({"kind":"start","chats":3,"spaces":1})",
                           R"({"kind":"chat","index":0,"total":3,"chatId":"a/b c","title":"Odd id"})",
                           R"({"kind":"chat","index":1,"total":3,"chatId":"c1","title":"First"})",
                           R"({"kind":"chat","index":2,"total":3,"chatId":"c2","title":null})",
                           R"({"kind":"summary","importedChats":3,"importedSpaces":1,"skippedChats":1,)"
                           R"("skippedSpaces":1,"journalsCopied":2,"ledgerRowsMerged":2,"errors":[]})"}));

  // Rows: the local ones with roomGen 2; the account's own untouched.
  for (const auto* id : {"c1", "c2", "a/b c"}) {
    auto row = account.chat(id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->room_gen, 2u) << id;
    EXPECT_EQ(row->cwd, "/home/someone/project");
  }
  EXPECT_EQ(account.chat("c1")->title, "First");
  EXPECT_EQ(account.chat("both")->title, "Account's own");
  EXPECT_EQ(account.space("sp-1")->path, "/home/someone/project");
  EXPECT_EQ(account.space("sp-2")->path, "/elsewhere");

  // Documents: copied ones start unsynced; existing ones are kept.
  EXPECT_EQ(stored_messages(*account.store, "c1"), "c1-m0 c1-m1 c1-m2");
  EXPECT_EQ(stored_messages(*account.store, "a/b c"), "a/b c-m0 a/b c-m1");
  auto c1 = account.store->load_snapshot_with_cursor("c1");
  // The outer test is for a failed read, the inner one for a document that is not there.
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->cursor, 0);
  EXPECT_EQ((*c1)->epoch, 2);
  EXPECT_FALSE(*account.store->snapshot_cursor_verified("c1"));
  // The chat was imported, yet its document is the account's: only the row was missing, and the
  // cursor stays with the document it belongs to.
  EXPECT_EQ(stored_messages(*account.store, "c2"), "c2-m0 c2-m1 c2-m2 c2-m3");
  EXPECT_EQ(*account.store->snapshot_cursor(std::string_view("c2")), 9);
  EXPECT_EQ(stored_messages(*account.store, "both"), "both-m0 both-m1 both-m2 both-m3 both-m4");

  // Journals under the account's names; the account's own file kept.
  EXPECT_EQ(test::read_file(journal::run_journal_path(data / "journals", "c1")), journal_text("c1"));
  // The marker's path is derived from the journal's, so it has to arrive under the same mapped
  // name to be found again.
  EXPECT_EQ(test::read_file(journal::journal_marker_path(journal::run_journal_path(data / "journals", "c1"),
                                                         ".resume")),
            "resume c1");
  EXPECT_EQ(test::read_file(journal::run_journal_path(data / "journals", "a/b c")), journal_text("a/b c"));
  EXPECT_EQ(test::read_file(journal::run_journal_path(data / "journals", "both")), "account's journal\n");
  EXPECT_FALSE(std::filesystem::exists(journal::run_journal_path(data / "journals", "c2")));

  // The ledger keeps the account's time for a command it had.
  auto ledger = account.store->processed_commands();
  ASSERT_TRUE(ledger);
  // Sorted by id so that the comparison does not depend on the order in which the store returns
  // its rows.
  std::ranges::sort(*ledger, {}, &sync::ProcessedCommand::command_id);
  EXPECT_EQ(*ledger, (std::vector<sync::ProcessedCommand>{{"cmd-1", 100}, {"cmd-2", 999}, {"cmd-3", 300}}));

  EXPECT_EQ(account.roots, std::vector<std::filesystem::path>{local_dir(data) / "uploads"});
  // The rows are in the stored registry before the marker is written.
  auto stored = account.store->load_snapshot("registry1");
  ASSERT_TRUE(stored && *stored);
  auto reloaded = registry::load_registry_snapshot(
      std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()), "dev-A", rt::system_clock());
  ASSERT_TRUE(reloaded);
  // Three imported chats and the account's own "both".
  EXPECT_EQ(registry::chat_rows(*reloaded).size(), 4u);
  {
    std::lock_guard lock(marker_lock());
    auto marker = read_marker(data);
    ASSERT_EQ(marker.imports.size(), 1u);
    EXPECT_EQ(marker.imports[0].org_id, "org-1");
    EXPECT_EQ(marker.imports[0].user_id, "user-1");
    EXPECT_EQ(marker.imports[0].imported_chats, 3u);
    EXPECT_EQ(marker.imports[0].imported_spaces, 1u);
  }
  // The rows now exist, so nothing is available, and the entry just recorded turns importedBefore
  // true.
  EXPECT_EQ(state_text(status(account.context)), R"({"availableChats":0,"availableSpaces":0,"importedBefore":true})");

  // A second run finds everything there: nothing is copied twice.
  auto again = import(account.context);
  ASSERT_TRUE(again.outcome);
  EXPECT_EQ(again.items, (std::vector<std::string>{
                             R"({"kind":"start","chats":0,"spaces":0})",
                             R"({"kind":"summary","importedChats":0,"importedSpaces":0,"skippedChats":4,)"
                             R"("skippedSpaces":2,"journalsCopied":0,"ledgerRowsMerged":0,"errors":[]})"}));
  EXPECT_EQ(account.chat_count(), 4u);
  EXPECT_EQ(stored_messages(*account.store, "c1"), "c1-m0 c1-m1 c1-m2");
  std::lock_guard lock(marker_lock());
  auto marker = read_marker(data);
  ASSERT_EQ(marker.imports.size(), 1u);
  // The entry describes the latest run and is not a running total: 3 imported chats became 0,
  // still in a single entry.
  EXPECT_EQ(marker.imports[0].imported_chats, 0u);
}

TEST(LocalImport, AChatThatFailsIsReportedAndBroughtInByTheNextRun) {
  TempDir dir;
  const auto data = dir.path();
  seed_local_profile(data, {.spaces = {}, .chats = {{.id = "c1"}, {.id = "c2", .journal = false}}, .commands = {}});
  Account account(data);
  // The journals folder cannot be made: c1's copy fails, c2 has none to copy.
  write_text(data / "journals", "a file in the way");
  auto run = import(account.context);
  ASSERT_TRUE(run.outcome);
  // Start, one item for each of the two chats, and the summary: a chat that fails still has its
  // progress item, and the run goes on to the next one.
  ASSERT_EQ(run.items.size(), 4u);
  EXPECT_TRUE(run.items.back().starts_with(R"({"kind":"summary","importedChats":1,)")) << run.items.back();
  // Matched only up to "io: ", which leaves the system's own wording open.
  EXPECT_NE(run.items.back().find(R"("errors":["chat c1: io: )"), std::string::npos) << run.items.back();
  // The row is missing because the journal copy failed. That keeps c1 available, so the next run
  // picks it up without any record of the failure.
  EXPECT_FALSE(account.chat("c1"));
  EXPECT_TRUE(account.chat("c2"));
  // Its document went in before the failure and stays.
  EXPECT_EQ(stored_messages(*account.store, "c1"), "c1-m0 c1-m1");

  std::filesystem::remove(data / "journals");
  // Now c2 is the skipped chat and c1 the imported one. The document c1 already had is kept, so
  // its messages are not doubled.
  auto again = import(account.context);
  EXPECT_EQ(again.items.back(), R"({"kind":"summary","importedChats":1,"importedSpaces":0,"skippedChats":1,)"
                                R"("skippedSpaces":0,"journalsCopied":1,"ledgerRowsMerged":0,"errors":[]})");
  EXPECT_TRUE(account.chat("c1"));
  EXPECT_EQ(stored_messages(*account.store, "c1"), "c1-m0 c1-m1");
}

TEST(LocalImport, AMarkerThatCannotBeWrittenIsReportedAndTheImportedWorkStays) {
  TempDir dir;
  const auto data = dir.path();
  seed_local_profile(data, {.spaces = {}, .chats = {{.id = "c1"}}, .commands = {}});
  Account account(data);
  // The marker is written through this temporary name, and a directory standing there makes the
  // write fail.
  std::filesystem::create_directories(data / "local-import.json.tmp");
  auto run = import(account.context);
  ASSERT_TRUE(run.outcome);
  // The raw string needs the x delimiter because its text contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_NE(run.items.back().find(R"x("errors":["import marker: marker write: Is a directory (os error 21)"])x"),
            std::string::npos)
      << run.items.back();
  EXPECT_TRUE(account.chat("c1"));
  EXPECT_FALSE(std::filesystem::exists(data / "local-import.json"));
}

TEST(LocalImport, AStoreThatCannotBeReadFailsBothRequests) {
  TempDir dir;
  // Not an SQLite database, and placed in the local profile, so the account's own store still
  // opens.
  write_text(local_dir(dir.path()) / "docs.sqlite3", std::string(4096, 'x'));
  Account account(dir.path());
  auto state = status(account.context);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().message().starts_with("store: sqlite: ")) << state.error().message();
  auto run = import(account.context);
  ASSERT_FALSE(run.outcome);
  // The run failed before its start item, so the caller has nothing but the error to show.
  EXPECT_TRUE(run.items.empty());
  // failure_summary turns such an error into an item of the usual summary form, with zero counts
  // and the text unchanged.
  EXPECT_EQ(json::write(json::to_value(failure_summary("store: broken"))),
            R"({"kind":"summary","importedChats":0,"importedSpaces":0,"skippedChats":0,"skippedSpaces":0,)"
            R"("journalsCopied":0,"ledgerRowsMerged":0,"errors":["store: broken"]})");
}

TEST(LocalImport, NamesAndLinksInTheLocalProfileNeverLeadOutsideItsFolders) {
  TempDir dir;
  const auto data = dir.path();
  seed_local_profile(data, {.spaces = {},
                            .chats = {{.id = "../../escape"}, {.id = "linked", .journal = false}},
                            .commands = {}});
  // A secret beside the data folder, linked from the local journals and
  // as the local uploads folder.
  write_text(dir / "secret.txt", "secret");
  // The link stands where the journal of "linked" would be, although that chat was seeded without
  // one.
  std::filesystem::create_symlink(dir / "secret.txt",
                                  journal::run_journal_path(local_dir(data) / "journals", "linked"));
  // The seeded folder has to go first, since a link cannot be created over an existing name.
  std::filesystem::remove(local_dir(data) / "uploads");
  std::filesystem::create_directory_symlink(dir.path(), local_dir(data) / "uploads");
  Account account(data);

  auto run = import(account.context);
  ASSERT_TRUE(run.outcome);
  // Both chats come in, but the one journal copied is that of "../../escape". The linked file is
  // passed over without an error.
  EXPECT_EQ(run.items.back(), R"({"kind":"summary","importedChats":2,"importedSpaces":0,"skippedChats":0,)"
                              R"("skippedSpaces":0,"journalsCopied":1,"ledgerRowsMerged":0,"errors":[]})");
  // Every file the import wrote is inside the journals folder.
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(data / "journals"))
    written.push_back(entry.path().filename().string());
  // The id is mapped to a single file name, so the separators and dots in it do not act as a path.
  EXPECT_EQ(written, std::vector<std::string>{journal::run_journal_path("", "../../escape").filename().string()});
  // Where the id would lead if it were appended as it stands: journals/../../escape.jsonl is one
  // level above the data folder.
  EXPECT_FALSE(std::filesystem::exists(data.parent_path() / "escape.jsonl"));
  // An uploads folder that is a link is not added as a root, even after a successful import.
  EXPECT_TRUE(account.roots.empty());
}

}  // namespace
}  // namespace tessarin::engine::local_import::testing
