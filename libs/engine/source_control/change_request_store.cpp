/*
 * Keeps fetched list pages in SQLite as one row per list in `queries`, its ordered URLs in
 * `query_results`, and the item texts in `pull_requests`, which lists of one account share. `read`
 * and `write` lock the mutex before they ask for the connection, which is opened when first
 * needed. A write is one transaction that stores the items, replaces the list unless a newer one
 * is there, and then prunes from lists down to items. A read joins the tables back into page
 * order.
 */
#include "engine/source_control/change_request_store.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <system_error>

#include "base/fs/private_folder.hpp"
#include "sync/store/connection.hpp"

namespace tessarin::engine::source_control {

namespace {

constexpr std::int64_t prune_age_ms = 2'592'000'000;  // 30 days
constexpr std::int64_t kept_lists = 200;

// Has to name each table that `schema` creates: a table left over from another version would keep
// its old columns, since CREATE TABLE IF NOT EXISTS skips it.
constexpr const char* drop_tables =
    "DROP TABLE IF EXISTS change_request_pages; DROP TABLE IF EXISTS query_results; DROP TABLE IF EXISTS queries; "
    "DROP TABLE IF EXISTS pull_requests;";
// No foreign keys link the tables, so `write_page` itself has to delete rows whose list is gone.
// The index on (account, url) serves its last delete, which looks items up by these two columns.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS pull_requests ( account TEXT NOT NULL, url TEXT NOT NULL, fetched_at INTEGER NOT "
    "NULL, item TEXT NOT NULL, PRIMARY KEY (account, url) ); CREATE TABLE IF NOT EXISTS queries ( account TEXT NOT "
    "NULL, repository TEXT NOT NULL, filter TEXT NOT NULL, fetched_at INTEGER NOT NULL, next_cursor TEXT, "
    "total_count INTEGER, PRIMARY KEY (account, repository, filter) ); CREATE TABLE IF NOT EXISTS query_results ( "
    "account TEXT NOT NULL, repository TEXT NOT NULL, filter TEXT NOT NULL, position INTEGER NOT NULL, url TEXT NOT "
    "NULL, PRIMARY KEY (account, repository, filter, position) ); CREATE INDEX IF NOT EXISTS "
    "query_results_by_pull_request ON query_results (account, url);";

std::unique_ptr<sync::Connection> open_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) (void)fs::create_private_folders(path.parent_path());
  // The connection makes the file 0600 (its WAL files follow it).
  auto conn = sync::Connection::open(path);
  if (!conn) return nullptr;
  auto& c = **conn;
  if (!c.exec("PRAGMA journal_mode = WAL;")) return nullptr;
  if (!c.set_busy_timeout(2000)) return nullptr;
  // A new file reports user_version 0, which differs from 3, so it takes the drop path too; IF
  // EXISTS makes that harmless.
  std::int64_t found = 0;
  {
    // Reset before the drops: an open statement keeps the tables locked.
    auto version = c.query("PRAGMA user_version;");
    if (!version) return nullptr;
    auto row = version->step();
    if (!row) return nullptr;
    if (*row) found = version->int64(0);
  }
  if (found != change_request_store_version) {
    if (!c.exec(drop_tables)) return nullptr;
  }
  if (!c.exec(schema)) return nullptr;
  // Set last, so a failed create after the drops leaves the old number and the next open starts
  // over. The literal has to equal change_request_store_version, or each open would empty the
  // cache.
  if (!c.exec("PRAGMA user_version = 3;")) return nullptr;
  return std::move(*conn);
}

// Has to run inside a transaction: an early return leaves the statements before it done, and only
// the caller's rollback undoes them.
sync::StoreResult<void> write_page(sync::Connection& c, const ChangeRequestPageWrite& page, std::int64_t now_ms) {
  for (const auto& [url, item] : page.items) {
    // The WHERE keeps the text with the later fetch time, since another list may have stored the
    // same pull request more recently. On equal times the new text wins, so for a URL that occurs
    // twice in one page the last text stays.
    auto q = c.query(
        "INSERT INTO pull_requests (account, url, fetched_at, item) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account, "
        "url) DO UPDATE SET fetched_at = excluded.fetched_at, item = excluded.item WHERE excluded.fetched_at >= "
        "pull_requests.fetched_at");
    if (!q) return std::unexpected(std::move(q.error()));
    if (auto r = q->bind(1, page.account).bind(2, url).bind(3, page.fetched_at).bind(4, item).run(); !r) return r;
  }
  // A slow fetch can be written after a later one. With 2000 stored, a page fetched at 1000 leaves
  // the list as it is, while another fetched at 2000 replaces it.
  bool newer_stored = false;
  {
    auto q = c.query(
        "SELECT fetched_at FROM queries WHERE account = ?1 AND repository = ?2 AND filter = ?3 AND fetched_at > ?4");
    if (!q) return std::unexpected(std::move(q.error()));
    auto row = q->bind(1, page.account).bind(2, page.repository).bind(3, page.filter).bind(4, page.fetched_at).step();
    if (!row) return std::unexpected(std::move(row.error()));
    newer_stored = *row;
  }
  if (!newer_stored) {
    auto upsert = c.query(
        "INSERT INTO queries (account, repository, filter, fetched_at, next_cursor, total_count) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6) ON CONFLICT (account, repository, filter) DO UPDATE SET fetched_at = excluded.fetched_at, "
        "next_cursor = excluded.next_cursor, total_count = excluded.total_count");
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    upsert->bind(1, page.account).bind(2, page.repository).bind(3, page.filter).bind(4, page.fetched_at);
    // Unbound parameters are NULL.
    if (page.next_cursor) upsert->bind(5, *page.next_cursor);
    if (page.total_count) upsert->bind(6, *page.total_count);
    if (auto r = upsert->run(); !r) return r;
    // Positions restart at 0, so the old rows go first: they would collide on the primary key or,
    // after a shorter page, trail behind it.
    auto clear = c.query("DELETE FROM query_results WHERE account = ?1 AND repository = ?2 AND filter = ?3");
    if (!clear) return std::unexpected(std::move(clear.error()));
    if (auto r = clear->bind(1, page.account).bind(2, page.repository).bind(3, page.filter).run(); !r) return r;
    std::int64_t position = 0;
    for (const auto& [url, item] : page.items) {
      auto q = c.query(
          "INSERT INTO query_results (account, repository, filter, position, url) VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!q) return std::unexpected(std::move(q.error()));
      auto r = q->bind(1, page.account).bind(2, page.repository).bind(3, page.filter).bind(4, position++).bind(5, url).run();
      if (!r) return r;
    }
  }
  {
    // With now at 1,700,000,000,000 the cutoff is 1,697,408,000,000, and a list fetched exactly
    // then stays. The list just written goes too if its fetch time is older.
    auto q = c.query("DELETE FROM queries WHERE fetched_at < ?1");
    if (!q) return std::unexpected(std::move(q.error()));
    if (auto r = q->bind(1, now_ms - prune_age_ms).run(); !r) return r;
  }
  {
    auto q = c.query(
        "DELETE FROM queries WHERE rowid NOT IN ( SELECT rowid FROM queries ORDER BY fetched_at DESC LIMIT ?1)");
    if (!q) return std::unexpected(std::move(q.error()));
    if (auto r = q->bind(1, kept_lists).run(); !r) return r;
  }
  // Rows of pruned lists have to go before the items, because the last delete keeps each item that
  // a row still names. That delete also removes items stored above for a page whose list was
  // skipped as out of date, unless a stored list names them.
  if (auto r = c.exec(
          "DELETE FROM query_results WHERE NOT EXISTS ( SELECT 1 FROM queries q WHERE q.account = "
          "query_results.account AND q.repository = query_results.repository AND q.filter = query_results.filter);");
      !r)
    return r;
  return c.exec(
      "DELETE FROM pull_requests WHERE NOT EXISTS ( SELECT 1 FROM query_results r WHERE r.account = "
      "pull_requests.account AND r.url = pull_requests.url);");
}

}  // namespace

std::string filter_key(api::ChangeRequestFilter filter, api::ChangeRequestStateFilter state) {
  std::string key;
  switch (filter) {
    case api::ChangeRequestFilter::Authored: key = "authored"; break;
    case api::ChangeRequestFilter::All: key = "all"; break;
    case api::ChangeRequestFilter::Reviewing: key = "reviewing"; break;
  }
  switch (state) {
    case api::ChangeRequestStateFilter::Open: break;
    case api::ChangeRequestStateFilter::Closed: key += ":closed"; break;
    case api::ChangeRequestStateFilter::All: key += ":any"; break;
  }
  return key;
}

// Closed is tested as "not open", which is how merged ones pass.
bool state_matches(api::ChangeRequestStateFilter filter, api::PullRequestState state) {
  switch (filter) {
    case api::ChangeRequestStateFilter::Open: return state == api::PullRequestState::Open;
    case api::ChangeRequestStateFilter::Closed: return state != api::PullRequestState::Open;
    case api::ChangeRequestStateFilter::All: break;
  }
  return true;
}

ChangeRequestStore::ChangeRequestStore(std::filesystem::path path, const rt::Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

// Defined here because the header only forward-declares sync::Connection, and unique_ptr needs the
// complete type to delete it.
ChangeRequestStore::~ChangeRequestStore() = default;

// A failed open leaves `connection_` null, so the next call tries again.
sync::Connection* ChangeRequestStore::connection() {
  if (!connection_) connection_ = open_store(path_);
  return connection_.get();
}

std::optional<CachedChangeRequestPage> ChangeRequestStore::read(const std::string& account,
                                                                const std::string& repository,
                                                                const std::string& filter) {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (c == nullptr) return std::nullopt;
  CachedChangeRequestPage page;
  {
    auto q = c->query("SELECT fetched_at, next_cursor, total_count FROM queries WHERE account = ?1 AND repository = ?2 "
                      "AND filter = ?3");
    if (!q) return std::nullopt;
    auto row = q->bind(1, account).bind(2, repository).bind(3, filter).step();
    if (!row || !*row) return std::nullopt;
    page.fetched_at = q->int64(0);
    if (!q->is_null(1)) page.next_cursor = q->text(1);
    if (!q->is_null(2)) page.total_count = q->int64(2);
  }
  // Item texts are shared between lists, so one can be newer than `page.fetched_at` if another
  // list fetched the same pull request later.
  auto q = c->query(
      "SELECT p.item FROM query_results r JOIN pull_requests p ON p.account = r.account AND p.url = r.url WHERE "
      "r.account = ?1 AND r.repository = ?2 AND r.filter = ?3 ORDER BY r.position");
  if (!q) return std::nullopt;
  q->bind(1, account).bind(2, repository).bind(3, filter);
  for (;;) {
    auto row = q->step();
    // A failure halfway discards the rows read so far, so a shortened page never passes for the
    // whole list.
    if (!row) return std::nullopt;
    if (!*row) break;
    page.items.push_back(q->text(0));
  }
  return page;
}

bool ChangeRequestStore::write(const ChangeRequestPageWrite& page) {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (c == nullptr) return false;
  auto done = sync::in_transaction(*c, clock_, [&] { return write_page(*c, page, clock_.wall_ms()); });
  return done.has_value();
}

}  // namespace tessarin::engine::source_control
