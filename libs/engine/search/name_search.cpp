/*
 * Ranks the live rows of a path table against a query and returns the best ones. The rows are cut
 * into even shares, one per worker; each worker filters and scores its share into a private list,
 * then appends that to a merged list under a mutex. One ordering serves both the trimming in the
 * workers and the final sort, so the two agree on what is better.
 */
#include "engine/search/name_search.hpp"

#include <algorithm>
#include <mutex>

#include "engine/search/fuzzy.hpp"
#include "engine/search/parallel.hpp"

namespace tessarin::engine::search {

namespace {

// Rows per worker below which another thread costs more than it saves.
constexpr std::size_t rows_per_thread = 8192;

// Refers to a row by index, so sorting moves small values and paths are copied only for the hits
// returned.
struct Scored {
  std::uint32_t row;
  int score;
};

bool wanted(FileMatchKind kind, EntryKind entry) {
  switch (kind) {
    case FileMatchKind::Any: return true;
    case FileMatchKind::FilesOnly: return entry != EntryKind::Directory;
    case FileMatchKind::Directories: return entry == EntryKind::Directory;
  }
  return false;
}

std::size_t depth(std::string_view p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')); }

}  // namespace

std::vector<NameHit> search_names(const PathTable& table, std::string_view query, FileMatchKind kind,
                                  std::size_t limit) {
  if (limit == 0) return {};
  FuzzyQuery q = parse_fuzzy_query(query);
  if (q.empty() && kind == FileMatchKind::Directories) return {};
  const auto& rows = table.rows();

  // Better first: higher score; for an empty query shallower; then shorter, then bytes.
  auto better = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    auto pa = table.path(rows[a.row]);
    auto pb = table.path(rows[b.row]);
    if (q.empty()) {
      auto da = depth(pa), db = depth(pb);
      if (da != db) return da < db;
    }
    if (pa.size() != pb.size()) return pa.size() < pb.size();
    return pa < pb;
  };

  unsigned threads = static_cast<unsigned>(std::min<std::size_t>(search_threads(), rows.size() / rows_per_thread + 1));
  // Rounded up so that the shares cover all rows: 20000 rows allow 3 workers with 6667 rows each,
  // the last share ending early at 20000.
  std::size_t per = (rows.size() + threads - 1) / threads;
  std::vector<Scored> merged;
  std::mutex merged_mu;
  // A row among the best overall is also among the best of its own share, so a worker may drop the
  // rest before merging.
  run_on_threads(threads, [&](unsigned w) {
    std::size_t begin = std::min(rows.size(), w * per);
    std::size_t end = std::min(rows.size(), begin + per);
    std::vector<Scored> best;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& r = rows[i];
      if (!r.live) continue;
      // Without a query, Any lists no directories either and so gives the same rows as FilesOnly.
      if (q.empty() ? r.kind == EntryKind::Directory : !wanted(kind, r.kind)) continue;
      int score = 0;
      if (!q.empty()) {
        auto s = fuzzy_score(q, table.path(r), table.lower(r), r.name);
        if (!s) continue;
        score = *s;
      }
      best.push_back({static_cast<std::uint32_t>(i), score});
      // Keep the list short: cut it back to the best `limit` when it doubles.
      if (best.size() >= 2 * limit + 64) {
        std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(limit), best.end(), better);
        best.resize(limit);
      }
    }
    std::lock_guard lock(merged_mu);
    merged.insert(merged.end(), best.begin(), best.end());
  });

  std::size_t keep = std::min(limit, merged.size());
  std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(keep), merged.end(), better);
  std::vector<NameHit> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto& r = rows[merged[i].row];
    out.push_back(NameHit{std::string(table.path(r)), merged[i].score, r.kind});
  }
  return out;
}

}  // namespace tessarin::engine::search
