// Pieces the chat document host's tests share: messages and chat documents
// to fill, a docs store in a temporary folder, and a host on a runtime the
// test drives in simulated time (one blocking thread, so a barrier through
// the blocking pool lets everything queued before it finish).
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/blocking.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/support.hpp"

namespace tessarin::engine::dochost::testing {

using engine::testing::TempDir;

inline doc::MessagePart text(std::string id, std::string body) {
  return doc::MessagePart(doc::part::Text{std::move(id), std::move(body)});
}

inline doc::SessionMessageEntry message(std::string id, std::vector<doc::MessagePart> parts) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = doc::MessageRole::Assistant;
  e.parts = std::move(parts);
  e.created_at = 1;
  e.device_id = "dev";
  return e;
}

inline std::shared_ptr<doc::ChatDoc> chat_doc(std::string_view chat_id) {
  auto doc = doc::ChatDoc::init_meta(chat_id);
  EXPECT_TRUE(doc);
  return *doc;
}

inline void append(doc::ChatDoc& doc, const doc::SessionMessageEntry& entry) {
  auto r = doc.append_message(entry);
  EXPECT_TRUE(r) << r.error().message();
}

inline doc::SessionCommandEntry command(std::string id, std::string issued_by, doc::CommandStatus status) {
  doc::SessionCommandEntry c;
  c.id = std::move(id);
  c.payload = doc::SessionCommandPayload(doc::command::Interrupt{});
  c.issued_by = std::move(issued_by);
  c.issued_at = 1;
  c.status = status;
  return c;
}

inline std::vector<std::string> command_ids(const doc::ChatDoc& doc) {
  std::vector<std::string> out;
  auto commands = doc.read_commands();
  for (const auto& c : *commands) out.push_back(c.id);
  return out;
}

// A stored snapshot of a new chat holding `messages`.
inline std::vector<std::uint8_t> snapshot_of(const std::vector<doc::SessionMessageEntry>& messages,
                                             std::string_view chat_id = "c") {
  auto doc = chat_doc(chat_id);
  for (const auto& m : messages) append(*doc, m);
  return *doc->export_snapshot();
}

// The message ids of a document, space-separated.
inline std::string message_ids(const doc::ChatDoc& doc) {
  std::string out;
  auto messages = doc.read_messages();
  if (!messages) return "unreadable";
  for (const auto& m : *messages) out += (out.empty() ? "" : " ") + m.id;
  return out;
}

// The messages a stored snapshot holds, by id ("-" when there is none).
inline std::string stored_messages(sync::DocsStore& store, std::string_view chat_id) {
  auto row = store.load_snapshot(chat_id);
  if (!row || !*row) return "-";
  auto doc = doc::ChatDoc::load(**row);
  if (!doc) return "unreadable";
  return message_ids(**doc);
}

// The stored snapshot with the chat's outbox rows replayed over it: what a
// load after a crash would find. `read` gives its text; "-" when there is
// no snapshot, else what is unreadable.
template <class Read>
std::string read_durable(sync::DocsStore& store, std::string_view chat_id, Read read) {
  auto row = store.load_snapshot(chat_id);
  if (!row || !*row) return "-";
  auto doc = doc::ChatDoc::load(**row);
  if (!doc) return "unreadable";
  auto rows = store.load_outbox(chat_id);
  if (!rows) return "outbox unreadable";
  for (const auto& batch : *rows)
    if (!(*doc)->document().import(batch.bytes)) return "outbox unreadable";
  return read(**doc);
}

// Its messages, by id.
inline std::string durable_messages(sync::DocsStore& store, std::string_view chat_id) {
  return read_durable(store, chat_id, [](doc::ChatDoc& doc) { return message_ids(doc); });
}

// The account's registry as the host sees it: rows by chat id, an
// unreadable replica on request, and the flips it was asked for.
struct FakeRegistry final : ChatRegistry {
  mutable std::mutex mutex;
  std::map<std::string, ChatRowView, std::less<>> rows;
  bool unreadable = false;
  std::vector<std::string> flips;

  Result<std::optional<ChatRowView>> chat_row(std::string_view chat_id) const override {
    std::lock_guard lock(mutex);
    if (unreadable) return fail("registry replica unreadable");
    auto it = rows.find(chat_id);
    if (it == rows.end()) return std::optional<ChatRowView>{};
    return std::optional<ChatRowView>(it->second);
  }
  bool flip_chat_to_chat2(std::string_view chat_id) override {
    std::lock_guard lock(mutex);
    flips.emplace_back(chat_id);
    auto it = rows.find(chat_id);
    if (it == rows.end()) return false;
    it->second.room_gen = 2;
    return true;
  }
  void set(std::string chat_id, std::optional<std::uint32_t> room_gen, std::optional<std::string> device = {}) {
    std::lock_guard lock(mutex);
    rows[std::move(chat_id)] = ChatRowView{room_gen, std::move(device)};
  }
};

// A second connection to the store's file, as another process would have:
// counts the snapshot writes and can make them fail.
class StoreSpy {
public:
  explicit StoreSpy(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    exec("CREATE TABLE IF NOT EXISTS spy_writes(doc_id TEXT)");
    exec("CREATE TRIGGER IF NOT EXISTS spy_insert AFTER INSERT ON snapshots BEGIN "
         "INSERT INTO spy_writes VALUES (NEW.doc_id); END");
    exec("CREATE TRIGGER IF NOT EXISTS spy_update AFTER UPDATE ON snapshots BEGIN "
         "INSERT INTO spy_writes VALUES (NEW.doc_id); END");
  }
  ~StoreSpy() { sqlite3_close(db_); }
  StoreSpy(const StoreSpy&) = delete;
  StoreSpy& operator=(const StoreSpy&) = delete;

  // Snapshot rows written for the document since the spy was made.
  int writes(std::string_view doc_id) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM spy_writes WHERE doc_id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, doc_id.data(), static_cast<int>(doc_id.size()), SQLITE_TRANSIENT);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // Every snapshot write fails ("disk full") while set.
  void fail_snapshot_writes(bool on) {
    if (on) {
      exec("CREATE TRIGGER IF NOT EXISTS spy_fail_insert BEFORE INSERT ON snapshots BEGIN "
           "SELECT RAISE(ABORT, 'disk full'); END");
      exec("CREATE TRIGGER IF NOT EXISTS spy_fail_update BEFORE UPDATE ON snapshots BEGIN "
           "SELECT RAISE(ABORT, 'disk full'); END");
    } else {
      exec("DROP TRIGGER IF EXISTS spy_fail_insert");
      exec("DROP TRIGGER IF EXISTS spy_fail_update");
    }
  }
  // Every outbox write fails while set.
  void fail_outbox_writes(bool on) {
    if (on)
      exec("CREATE TRIGGER IF NOT EXISTS spy_fail_outbox BEFORE INSERT ON chat_outbox BEGIN "
           "SELECT RAISE(ABORT, 'disk full'); END");
    else
      exec("DROP TRIGGER IF EXISTS spy_fail_outbox");
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }

private:
  sqlite3* db_ = nullptr;
};

// A store in a temporary folder, a runtime without workers driven by the
// test thread, one blocking thread (so blocking work runs in the order it
// was queued) and simulated time.
struct HostTest : ::testing::Test {
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  rt::SimClock clock{[this] { runtime.run_ready(); }};
  std::shared_ptr<sync::DocsStore> store = open_store();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::optional<StoreSpy> spy;
  // The session port of the latest host.
  std::shared_ptr<SessionPort> port;

  std::shared_ptr<sync::DocsStore> open_store() {
    auto s = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    EXPECT_TRUE(s) << s.error().text();
    return *s;
  }
  std::filesystem::path store_file() const { return dir.path() / "docs.sqlite3"; }
  StoreSpy& watch_store() {
    if (!spy) spy.emplace(store_file());
    return *spy;
  }

  std::shared_ptr<DocHost> make_host(bool with_edge = false, bool with_registry = true) {
    return DocHost::create({.device_id = "dev-A",
                            .docs = store,
                            .edge = with_edge ? std::optional<EdgeSettings>(EdgeSettings{"https://sync.invalid"})
                                              : std::nullopt,
                            .registry = with_registry ? registry : nullptr,
                            .standalone = 0,
                            .executor = runtime.executor(),
                            .clock = clock,
                            .sessions = port = std::make_shared<SessionPort>(),
                            .uploads = nullptr});
  }

  // Lets every task and every piece of blocking work queued so far run to
  // its end; a few rounds, since a task resumed by blocking work may queue
  // more.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      (void)rt::block_on(runtime, rt::run_blocking([] {}));
      runtime.run_ready();
    }
  }
  // Time moves on once everything woken so far has run, as it would with
  // workers that are never late.
  void advance(std::chrono::milliseconds d) {
    settle();
    clock.advance(d);
    settle();
  }

  std::shared_ptr<OpenChat> open(DocHost& host, std::string_view chat_id) {
    auto chat = host.open_chat(chat_id);
    EXPECT_TRUE(chat) << chat.error().message();
    settle();
    return chat ? *chat : nullptr;
  }
};

}  // namespace tessarin::engine::dochost::testing
