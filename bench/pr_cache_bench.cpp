// The change-request board's disk cache: a stored 50-item page read through
// the store beside the same two SELECTs on a plain SQLite connection in the
// same run, then ListChangeRequestPage with `cached: true` over the real
// engine's WebSocket (gh is asked only for the signed-in account, which
// comes from its hosts.yml; nothing reaches GitHub).
//
//   pr_cache_bench [--reads=5000] [--calls=1000] [ENGINE_PROGRAM]
//
// Last line: {"store_read_us":…,"sqlite_read_us":…,"read_ratio":…,"cached_list_p50_ms":…,"cached_list_p99_ms":…}
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "api/change_requests/change_request_page.hpp"
#include "base/json/parse.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "engine/source_control/change_request_store.hpp"

namespace {

using tessarin::bench::die;
using Clock = std::chrono::steady_clock;
namespace sc = tessarin::engine::source_control;
namespace api = tessarin::api;

// The account, repository and filter set here are the same three strings that store.read() and
// PlainReader::read() look up below; change one alone and the reads find no page, so mean_us stops
// the run.
sc::ChangeRequestPageWrite fifty_items(std::int64_t now_ms) {
  sc::ChangeRequestPageWrite page{.account = "octo", .repository = "o/r", .filter = "authored",
                                  .fetched_at = now_ms, .next_cursor = "Y3Vyc29yOjUw", .total_count = 120,
                                  .items = {}};
  for (std::uint64_t n = 1; n <= 50; ++n) {
    api::ChangeRequestListItem item;
    item.provider = "github";
    item.author.login = "octo";
    item.repository = "o/r";
    item.head_ref_oid = std::string(40, 'a');
    item.ci = {{api::CiState::Passed}, 12};
    item.viewer_did_author = true;
    item.number = n;
    item.title = "Make the change-request board paint from its disk cache, part " + std::to_string(n);
    // Each item gets its own URL because the plain reader's join matches query_results to
    // pull_requests on account and url; repeated URLs would not give fifty separate pull requests.
    item.url = "https://github.com/o/r/pull/" + std::to_string(n);
    item.additions = 120 + n;
    item.deletions = 7;
    item.mergeability = api::Mergeability::Mergeable;
    // Fixed times rather than now_ms keep the item JSON identical from run to run. Item 1 is
    // created at 1,770,000,001 s and updated 100,000 s later.
    item.created_at.at = tessarin::Timestamp(std::chrono::seconds(1'770'000'000 + n));
    item.updated_at.at = tessarin::Timestamp(std::chrono::seconds(1'770'100'000 + n));
    // Items go in as JSON text, so serialization happens here, outside the timed reads.
    page.items.push_back(api::to_json_text(item));
  }
  return page;
}

// The store's two SELECTs on a connection of our own, prepared once.
struct PlainReader {
  sqlite3* db = nullptr;
  // Both statements live as long as the reader, so SQL compilation is paid once in the constructor
  // and stays out of the timings.
  sqlite3_stmt* query = nullptr;
  sqlite3_stmt* items = nullptr;
  explicit PlainReader(const std::filesystem::path& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so the store must have created it
    // first. NOMUTEX drops SQLite's own locking on the connection, which must then be used by one
    // thread at a time.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("cannot open the store file");
    sqlite3_prepare_v2(db,
                       "SELECT fetched_at, next_cursor, total_count FROM queries WHERE account = ?1 AND repository = "
                       "?2 AND filter = ?3",
                       -1, &query, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT p.item FROM query_results r JOIN pull_requests p ON p.account = r.account AND p.url = "
                       "r.url WHERE r.account = ?1 AND r.repository = ?2 AND r.filter = ?3 ORDER BY r.position",
                       -1, &items, nullptr);
    // A failed prepare leaves its statement null, so this one test stands in for both return
    // codes.
    if (!query || !items) die(sqlite3_errmsg(db));
  }
  ~PlainReader() {
    // Statements go before the connection: sqlite3_close refuses to close while one is still
    // unfinalized.
    sqlite3_finalize(query);
    sqlite3_finalize(items);
    sqlite3_close(db);
  }
  // Copies each selected column into a page object, so the figure covers building a result and not
  // just stepping rows. The item count goes back to mean_us, which insists on 50.
  std::size_t read() {
    for (auto* st : {query, items}) {
      // String literals outlive the statement, so SQLITE_STATIC spares SQLite a copy. Both queries
      // number their parameters alike, which lets one loop bind them.
      sqlite3_bind_text(st, 1, "octo", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, "o/r", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, "authored", -1, SQLITE_STATIC);
    }
    sc::CachedChangeRequestPage page;
    if (sqlite3_step(query) == SQLITE_ROW) {
      page.fetched_at = sqlite3_column_int64(query, 0);
      // For an SQL NULL the text pointer is null, and no string can be built from that; the type
      // test leaves the field at its default instead.
      if (sqlite3_column_type(query, 1) != SQLITE_NULL)
        page.next_cursor = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
      if (sqlite3_column_type(query, 2) != SQLITE_NULL) page.total_count = sqlite3_column_int64(query, 2);
    }
    // Stepped once, the query has not run to its end. The reset closes its read and allows the
    // next call to bind again; it also invalidates the column text, which has been copied by now.
    sqlite3_reset(query);
    while (sqlite3_step(items) == SQLITE_ROW)
      page.items.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(items, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(items, 0)));
    sqlite3_reset(items);
    return page.items.size();
  }
};

// Two clock readings bracket the whole loop, so timer cost is spread over all reads: 5,000 reads
// in 100 ms give 20 us. The check for 50 also keeps each result in use.
template <class F>
double mean_us(long reads, F&& read) {
  const auto start = Clock::now();
  for (long i = 0; i < reads; ++i)
    if (read() != 50) die("a read did not give 50 items");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(reads);
}

}  // namespace

int main(int argc, char** argv) {
  const long reads = tessarin::bench::flag(argc, argv, "--reads", 5000);
  const long calls = tessarin::bench::flag(argc, argv, "--calls", 1000);
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("pr-cache-bench");
  const auto& clock = tessarin::rt::system_clock();

  // The store beside plain SQLite, alternating rounds so both see the same
  // machine; the best round of each.
  double store_us = 1e9, sqlite_us = 1e9;
  {
    sc::ChangeRequestStore store(folder / "bench.sqlite3", clock);
    // Writing comes before PlainReader opens the file, since its prepares need the tables and its
    // reads need the rows.
    if (!store.write(fifty_items(clock.wall_ms()))) die("cannot write the page");
    PlainReader plain(folder / "bench.sqlite3");
    for (int round = 0; round < 5; ++round) {
      // Interference from other processes mostly adds time, so the lowest of five means is the
      // steadiest figure; 1e9 is just a start value that the first round replaces.
      store_us = std::min(store_us, mean_us(reads, [&] {
                            auto page = store.read("octo", "o/r", "authored");
                            // A missing page counts as 0 items, which mean_us reports as a
                            // failure.
                            return page ? page->items.size() : 0;
                          }));
      sqlite_us = std::min(sqlite_us, mean_us(reads, [&] { return plain.read(); }));
    }
  }

  // The engine, its disk cache holding the page, gh signed in as octo
  // through a config that points it at no network at all.
  const auto engine_dir = folder / "engine";
  const auto data = engine_dir / "home" / ".tessarin";
  std::filesystem::create_directories(data);
  {
    // This store lives in its own block, so its connection is closed before the engine opens the
    // same file.
    sc::ChangeRequestStore store(data / "pull-requests.sqlite3", clock);
    if (!store.write(fifty_items(clock.wall_ms()))) die("cannot seed the engine's page");
  }
  const auto gh_dir = folder / "gh";
  std::filesystem::create_directories(gh_dir);
  // gh sends its HTTP requests through this socket path, and nothing here creates the socket, so a
  // request fails at connect.
  std::ofstream(gh_dir / "config.yml") << "http_unix_socket: " << (folder / "no-github.sock").string() << "\n";
  // The user must equal the account in fifty_items.
  std::ofstream(gh_dir / "hosts.yml") << "github.com:\n    user: octo\n    oauth_token: gho_bench\n";
  std::vector<double> latencies_ms;
  {
    tessarin::bench::Engine engine(program, engine_dir,
                                   {{"GH_CONFIG_DIR", gh_dir.string()}, {"GH_NO_UPDATE_NOTIFIER", "1"}});
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    // No account or filter is named, so the 50 seeded items come back only if the engine settles
    // on octo and authored by itself.
    const std::string params = R"({"repository":"o/r","cached":true})";
    for (long i = 0; i < calls + 20; ++i) {
      const auto start = Clock::now();
      auto reply = client.call(id++, "ListChangeRequestPage", params);
      // Taken before the reply is parsed, so the parse and the check below are not part of the
      // latency.
      const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      auto value = tessarin::json::parse(reply);
      if (!value || !value->find("items") || value->find("items")->as_array().size() != 50)
        die("ListChangeRequestPage: " + reply.substr(0, 300));
      if (i >= 20) latencies_ms.push_back(ms);  // the first calls warm up (and ask gh for the account)
    }
    client.send(id++, "StopEngine", "null");
    // The engine has to be gone before its folder is removed further down.
    engine.wait_stopped();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Expects sorted input and rounds the rank down: with 1,000 samples p99 is index 989 (0.99 * 999
  // = 989.01) and p50 is index 499.
  auto percentile = [&](double p) {
    return latencies_ms[static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1))];
  };
  const double p50 = percentile(0.5);
  const double p99 = percentile(0.99);
  // With an error code, a failed cleanup does not throw and cost the run its figures.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf(
      "{\"store_read_us\":%.1f,\"sqlite_read_us\":%.1f,\"read_ratio\":%.2f,\"cached_list_p50_ms\":%.2f,"
      "\"cached_list_p99_ms\":%.2f}\n",
      store_us, sqlite_us, store_us / sqlite_us, p50, p99);
  return 0;
}
