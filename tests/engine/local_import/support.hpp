// Pieces the local import's tests share (the crash test's child too): a
// local profile store filled with spaces, chats, their documents and
// journals and processed commands, and the signed-in account's side (its
// own store in another profile folder, its registry, journals and the
// upload roots it was given).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "doc/chat/chat_doc.hpp"
#include "doc/registry/tables.hpp"
#include "engine/journal/journal_path.hpp"
#include "engine/local_import/import.hpp"
#include "engine/workspace/load.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::local_import::testing {

using test::TempDir;

// The account's device. Seeded rows carry `dev-L` instead, so a test can tell by the device id
// which side wrote a row.
inline constexpr std::string_view test_device = "dev-A";

// Replaces a file that is already there. The stream is a temporary, closed at the end of its
// statement, so the text can be read by others as soon as this returns.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The name follows from the id: `sp-1` becomes "name of sp-1". It is built from `s.id`, because
// the parameter has been moved from by then.
inline registry::Space space(std::string id, std::string path) {
  registry::Space s;
  s.id = std::move(id);
  s.device_id = "dev-L";
  s.path = std::move(path);
  s.name = "name of " + s.id;
  s.created_at = registry::registry_time(1'700'000'000'000);
  return s;
}

// What one seeded chat has. The defaults give two messages and a journal but no title and no
// resume marker; a test names only what differs.
struct LocalChat {
  std::string id{};
  std::optional<std::string> title{};
  int messages = 2;
  bool journal = true;
  bool resume = false;
};

// The registry row only; the document with the messages is built apart by `chat_snapshot` under
// the same id.
inline registry::Chat chat_row(const LocalChat& c) {
  registry::Chat chat;
  chat.id = c.id;
  chat.device_id = "dev-L";
  chat.title = c.title;
  chat.cwd = "/home/someone/project";
  chat.created_at = registry::registry_time(1'700'000'000'000);
  chat.room_gen = 1;
  return chat;
}

// A chat document holding `count` messages "<id>-m0" ...
inline std::vector<std::uint8_t> chat_snapshot(std::string_view id, int count) {
  auto doc = doc::ChatDoc::init_meta(id);
  EXPECT_TRUE(doc);
  for (int n = 0; n < count; ++n) {
    doc::SessionMessageEntry e;
    // Ids and times follow from the chat and the position: for `c1` and a count of 2 the messages
    // are `c1-m0` and `c1-m1`, created at 1 and 2, the first with the text "message c1-m0".
    e.id = std::string(id) + "-m" + std::to_string(n);
    e.role = doc::MessageRole::User;
    e.parts.emplace_back(doc::part::Text{e.id + "-t", "message " + e.id});
    e.created_at = 1 + n;
    e.device_id = "dev-L";
    EXPECT_TRUE((*doc)->append_message(e));
  }
  return *(*doc)->export_snapshot();
}

// The message ids of a stored chat document, space-separated; "-" when
// there is none.
inline std::string stored_messages(sync::DocsStore& store, std::string_view chat_id) {
  // The outer check is for a failed load, the inner one for a chat with no row; both read as "-".
  // A document without messages gives an empty string instead, so the two cases stay apart.
  auto row = store.load_snapshot(chat_id);
  if (!row || !*row) return "-";
  auto doc = doc::ChatDoc::load(**row);
  if (!doc) return "unreadable";
  auto messages = (*doc)->read_messages();
  if (!messages) return "unreadable";
  std::string out;
  for (const auto& m : *messages) out += (out.empty() ? "" : " ") + m.id;
  return out;
}

// The chat's id is inside the text, so a journal that ended up under the wrong chat shows in a
// comparison.
inline std::string journal_text(std::string_view chat_id) { return "{\"journal\":\"" + std::string(chat_id) + "\"}\n"; }

inline std::filesystem::path local_dir(const std::filesystem::path& data) { return data / "profiles" / "local"; }

// The contents of one local profile; a list left out stays empty.
struct LocalSeed {
  std::vector<registry::Space> spaces;
  std::vector<LocalChat> chats;
  std::vector<sync::ProcessedCommand> commands;
};

// The local profile's store, journals and uploads folder as an earlier run
// of the local profile left them.
inline void seed_local_profile(const std::filesystem::path& data, const LocalSeed& seed) {
  // The store is opened through the same class the account uses, which creates the real file
  // layout. The handle is local to this function.
  auto store = sync::DocsStore::open(local_dir(data), {.clock = rt::system_clock()});
  ASSERT_TRUE(store) << store.error().text();
  registry::RegistryDoc doc("dev-L", rt::system_clock());
  doc.set_local_only(true);
  for (const auto& s : seed.spaces) registry::write_space_row(doc, s);
  for (const auto& c : seed.chats) {
    registry::write_chat_row(doc, chat_row(c));
    ASSERT_TRUE((*store)->save_snapshot(c.id, chat_snapshot(c.id, c.messages)));
    // The marker's path derives from the journal's path, not from the file, so a chat with
    // `resume` but without `journal` gets a marker standing alone.
    const auto journal = journal::run_journal_path(local_dir(data) / "journals", c.id);
    if (c.journal) write_text(journal, journal_text(c.id));
    if (c.resume) write_text(journal::journal_marker_path(journal, ".resume"), "resume " + c.id);
  }
  // Taken after both loops, or the rows would be missing from it. The text needs a name of its own
  // because the span below only borrows its bytes. The registry shares the snapshot table with the
  // chat documents, under the key `registry1`, so no seeded chat may use that id.
  const auto text = doc.snapshot_text();
  ASSERT_TRUE((*store)->save_snapshot("registry1", std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                             text.size())));
  ASSERT_TRUE((*store)->merge_processed_commands(seed.commands));
  std::filesystem::create_directories(local_dir(data) / "uploads");
}

// The signed-in account: its store in its own profile folder, its registry
// and the context the arms hand to the import.
struct Account {
  // `EXPECT_TRUE` is used because the `ASSERT` macros return from their function, which a
  // constructor does not allow.
  explicit Account(const std::filesystem::path& data) {
    auto opened = sync::DocsStore::open(data / "profiles" / "account", {.clock = rt::system_clock()});
    EXPECT_TRUE(opened) << opened.error().text();
    store = *opened;
    workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
    o.device_id = std::string(test_device);
    o.device_name = "Test machine";
    o.platform = "linux";
    o.registry_scope = "account";
    o.org_id = "org-1";
    o.local_only = true;
    // The host loads its registry from the same store object that the context gets below, so both
    // see one database.
    auto loaded = workspace::load_workspace_host(
        std::make_shared<workspace::DocsSnapshotStore>(store, data / "profiles" / "account"), std::move(o));
    EXPECT_TRUE(loaded) << loaded.error().message();
    host = *loaded;
    context.data_dir = data;
    context.device_id = std::string(test_device);
    context.org_id = "org-1";
    context.user_id = "user-1";
    // Directly under the data folder, while the seeded journals lie under
    // `profiles/local/journals`. Copied journals therefore never meet their sources.
    context.journal_dir = data / "journals";
    context.store = store;
    context.host = host;
    // The callback keeps `this`, and the tests copy the context, so the account must outlive each
    // copy. The lock is there because an import may call it from a runtime thread.
    context.add_upload_root = [this](const std::filesystem::path& root) {
      std::lock_guard lock(roots_mutex);
      roots.push_back(root);
    };
  }

  // The row is looked up inside `read` and returned as a value, so the caller holds nothing of the
  // registry afterwards.
  std::optional<registry::Chat> chat(std::string_view id) const {
    return host->read([&](const registry::RegistryDoc& d) { return registry::chat_row(d, id); });
  }
  std::optional<registry::Space> space(std::string_view id) const {
    return host->read([&](const registry::RegistryDoc& d) { return registry::space_row(d, id); });
  }
  std::size_t chat_count() const {
    return host->read([](const registry::RegistryDoc& d) { return registry::chat_rows(d).size(); });
  }

  std::shared_ptr<sync::DocsStore> store;
  std::shared_ptr<workspace::WorkspaceHost> host;
  LocalImportContext context;
  std::mutex roots_mutex;
  // In the order of the calls, with repeated roots kept, so a test can also count how often one
  // was given.
  std::vector<std::filesystem::path> roots;
};

}  // namespace tessarin::engine::local_import::testing
