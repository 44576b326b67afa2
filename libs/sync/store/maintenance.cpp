/*
 * Empties SQLite's write-ahead log and, when enough of the file is free, rewrites it with VACUUM,
 * on a connection the caller passes in. Reclaiming checkpoints first, then reads three page
 * figures and decides from them whether the rewrite is worth it. Errors end in a warning and an
 * early return, so callers get no result to check.
 */
#include "sync/store/maintenance.hpp"

#include <cstdint>

#include "base/log/log.hpp"
#include "sync/store/connection.hpp"

namespace tessarin::sync {

namespace {

constexpr std::string_view log_target = "tessarin_sync::store";
constexpr std::int64_t reclaim_min_bytes = std::int64_t{32} << 20;

StoreResult<std::int64_t> pragma_int(Connection& conn, const char* sql) {
  auto q = conn.query(sql);
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? q->int64(0) : 0;
}

}  // namespace

void checkpoint_wal_of(Connection& conn, std::string_view reason) {
  auto q = conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!q) {
    LOG_WARN(log_target, "docs store: WAL checkpoint failed", {"reason", reason}, {"error", q.error().text()});
    return;
  }
  auto row = q->step();
  if (!row) {
    LOG_WARN(log_target, "docs store: WAL checkpoint failed", {"reason", reason}, {"error", row.error().text()});
    return;
  }
  // The row is (busy, log frames, checkpointed frames); busy means another
  // connection still reads an older snapshot of the log.
  if (*row && q->int64(0) != 0) {
    LOG_INFO(log_target, "docs store: WAL checkpoint busy (another connection is active); left for later",
             {"reason", reason});
    return;
  }
  LOG_INFO(log_target, "docs store: WAL checkpointed and truncated", {"reason", reason});
}

void reclaim_of(Connection& conn) {
  checkpoint_wal_of(conn, "reclaim");
  auto free_pages = pragma_int(conn, "PRAGMA freelist_count");
  auto pages = pragma_int(conn, "PRAGMA page_count");
  auto page_size = pragma_int(conn, "PRAGMA page_size");
  // All three results are checked here because the size test below dereferences them.
  for (const auto* r : {&free_pages, &pages, &page_size}) {
    if (!*r) {
      LOG_WARN(log_target, "docs store: reclaim skipped", {"error", r->error().text()});
      return;
    }
  }
  // With 4096-byte pages the first test needs 8192 free pages. 8192 free out of 40000 still
  // returns, as 32768 < 40000; 8192 out of 32768 goes on to VACUUM.
  if (*free_pages * *page_size < reclaim_min_bytes || *free_pages * 4 < *pages) return;
  if (auto r = conn.exec("VACUUM"); !r) {
    LOG_WARN(log_target, "docs store: VACUUM skipped", {"error", r.error().text()});
    return;
  }
  LOG_INFO(log_target, "docs store: reclaimed free pages", {"pages", *free_pages});
}

}  // namespace tessarin::sync
