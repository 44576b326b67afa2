/*
 * Answers search requests by asking the host's index, or by walking the tree itself when ignored
 * files are wanted, and then filtering and ranking what comes back. A request is first checked and
 * its limits clamped, then the index is queried with a bounded wait, and its matches are tested
 * again before they enter the reply. The functions keep no state of their own: what lasts between
 * calls is in the host and its indexes. An index that is still being built is not an error; where
 * the reply has a field for it, it says so beside the partial matches.
 */
#include "engine/search/search_requests.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <queue>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/workspace_path.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/search/content_search.hpp"
#include "engine/search/leaves_tree.hpp"
#include "engine/search/tree_walk.hpp"

namespace tessarin::engine::search {

namespace {

using files::FileErrorKind;
using files::file_fail;

constexpr std::size_t max_name_limit = 200;
constexpr std::size_t max_content_limit = 200;
constexpr std::size_t default_content_limit = 100;
constexpr std::size_t default_per_file = 3;
constexpr std::size_t suggestion_count = 8;
// The waits on the index stay well below the 6 seconds the arms allow, leaving time to filter the
// matches.
constexpr auto name_wait = std::chrono::seconds(2);
constexpr auto content_wait = std::chrono::milliseconds(300);
constexpr auto home_wait = std::chrono::milliseconds(300);

std::string last_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool has_git_component(std::string_view path) { return files::path_has_git_component(std::filesystem::path(std::string(path))); }

// Compares whole components, byte for byte: "src/.git/config" is true, ".github/x" and
// ".gitignore" are false.
bool has_exact_git_component(std::string_view path) {
  std::size_t at = 0;
  while (true) {
    auto slash = path.find('/', at);
    if (path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at) == ".git") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// The walk mode of the name search: every entry, ignored or hidden, scored
// by its name against the lower-cased query, the best `limit` kept.
files::FileResult<std::vector<api::WorkspaceFileMatch>> walk_search(const std::string& root, std::string_view query,
                                                                   std::size_t limit, const std::atomic<bool>& cancel,
                                                                   const files::DataFolderFence* fence) {
  std::string q = text::ascii_lower(text::trim(query));
  struct Kept {
    int score;
    std::string path;
    api::EntryKind kind;
  };
  // Worst on top: lower score, then longer path, then later bytes.
  auto worse = [](const Kept& a, const Kept& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  };
  // The comparator says true when `a` is the better match. The queue keeps its greatest element on
  // top, so that is the worst one kept, ready to be dropped.
  std::priority_queue<Kept, std::vector<Kept>, decltype(worse)> heap(worse);
  std::optional<files::WorkspaceFileError> error;
  std::atomic<bool> stop{false};
  WalkOptions options;
  // Ignored entries are the reason for this walk; the index serves the search without them.
  options.git_ignore = false;
  options.stop = &stop;
  options.fence = fence;
  auto walked = walk_tree(root, options, [&](std::vector<WalkEntry>& batch) {
    for (auto& e : batch) {
      // Looked at for every entry, not once a batch. Setting `error` makes the whole search fail,
      // so matches found so far are not passed off as a full answer.
      if (cancel.load(std::memory_order_relaxed)) {
        error = files::WorkspaceFileError{FileErrorKind::Io, "workspace search cancelled"};
        return false;
      }
      if (has_git_component(e.path)) continue;
      // The lossy decoding serves the scoring only; the path that is answered comes from
      // workspace_path_text below.
      std::string name = text::ascii_lower(text::decode_lossy(last_name(e.path)));
      int score;
      // For the query "read", "README.md" scores 2, "thread.c" scores 1, and "reader/x.c" scores 0
      // because only its folder matches. A score of 0 is still a match.
      if (name.starts_with(q)) score = 2;
      else if (name.find(q) != std::string::npos) score = 1;
      else if (text::ascii_lower(e.path).find(q) != std::string::npos) score = 0;
      else continue;
      auto text = files::workspace_path_text(std::filesystem::path(e.path));
      // A matching path that cannot be given as text ends the walk and fails the search. Entries
      // that do not match never get this far.
      if (!text) {
        error = text.error();
        return false;
      }
      if (files::is_temp_save_file(*text)) continue;
      api::EntryKind kind = e.kind == EntryKind::Directory ? api::EntryKind::Directory
                            : e.kind == EntryKind::Symlink ? api::EntryKind::Symlink
                                                           : api::EntryKind::File;
      heap.push(Kept{score, std::move(*text), kind});
      // The heap holds at most one entry over `limit`, so memory stays bounded however large the
      // tree is. The caller has already answered a limit of 0.
      if (heap.size() > limit) heap.pop();
    }
    return true;
  });
  if (!walked) return file_fail(FileErrorKind::Io, walked.error().message());
  if (error) return std::unexpected(*error);
  std::vector<api::WorkspaceFileMatch> out(heap.size());
  // The heap gives up its worst entry first, so filling from the back leaves the best at index 0.
  // The pop runs after the body, which keeps `k` valid while it is copied.
  for (std::size_t i = out.size(); i-- > 0; heap.pop()) {
    const auto& k = heap.top();
    out[i] = api::WorkspaceFileMatch{k.path, last_name(k.path), k.kind, k.score};
  }
  return out;
}

}  // namespace

// Steps by the decoded size of each character, so a two-byte "é" counts once. The loop relies on
// that size being at least 1.
std::size_t query_chars(std::string_view query) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < query.size(); i += text::code_point_at(query, i).size) ++n;
  return n;
}

// Blanks are trimmed for the emptiness test alone. They still count towards the length, so 250
// letters and 10 spaces are refused.
std::optional<files::WorkspaceFileError> check_search_query(std::string_view query) {
  if (text::trim(query).empty()) return files::WorkspaceFileError{FileErrorKind::Invalid, "query must not be empty"};
  if (query_chars(query) > max_query_chars)
    return files::WorkspaceFileError{FileErrorKind::Invalid, "query must not exceed 256 characters"};
  return std::nullopt;
}

files::FileResult<std::vector<api::WorkspaceFileMatch>> search_workspace_files(
    WorkspaceSearchHost& host, const std::string& root, std::string_view query, bool include_ignored,
    std::optional<std::uint16_t> limit_in, const std::atomic<bool>& cancel) {
  // The same rule as in the arm, kept here so that it holds for any caller of the worker.
  if (include_ignored || !text::trim(query).empty())
    if (auto bad = check_search_query(query)) return std::unexpected(*bad);
  // Absent or 500 both give 200. A limit of 0 is answered at once, without touching the index or
  // the disk.
  std::size_t limit = std::min<std::size_t>(limit_in.value_or(max_name_limit), max_name_limit);
  if (limit == 0) return std::vector<api::WorkspaceFileMatch>{};
  if (include_ignored) return walk_search(root, query, limit, cancel, host.fence());

  auto found = host.query_files(root, query, limit, FileMatchKind::Any, name_wait);
  if (!found) return file_fail(FileErrorKind::Io, "workspace search is unavailable: " + found.error().message());
  // The query is not given the flag, so a cancel that came during it is noticed here, before the
  // disk checks below.
  if (cancel.load()) return file_fail(FileErrorKind::Io, "workspace search cancelled");
  std::vector<api::WorkspaceFileMatch> out;
  for (auto& m : found->matches) {
    // Filtering comes after the index has applied `limit`, so a reply can hold fewer matches than
    // asked for even when more exist.
    if (files::is_temp_save_file(m.path) || has_git_component(m.path) || path_leaves_tree(root, m.path, false))
      continue;
    struct stat st {};
    // lstat looks at the entry itself, where stat would follow a link and report its target. If it
    // fails, the entry keeps the kind the index gave.
    bool link = ::lstat((root + "/" + m.path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    api::EntryKind kind = link ? api::EntryKind::Symlink : m.is_directory ? api::EntryKind::Directory : api::EntryKind::File;
    out.push_back(api::WorkspaceFileMatch{m.path, last_name(m.path), kind, m.score});
  }
  return out;
}

files::FileResult<api::ContentSearchResult> search_workspace_content(WorkspaceSearchHost& host,
                                                                     const std::string& root, std::string_view query,
                                                                     std::optional<std::uint16_t> limit_in,
                                                                     std::optional<std::uint16_t> per_file_in,
                                                                     const std::atomic<bool>* cancel) {
  if (auto bad = check_search_query(query)) return std::unexpected(*bad);
  api::ContentSearchResult out;
  // The home folder gets no content search: the answer is an empty result, not an error.
  if (host.is_home(root)) return out;
  auto index = host.index_for(root, false);
  if (!index) return file_fail(FileErrorKind::Io, "workspace search is unavailable: " + index.error().message());
  (*index)->catch_up();
  // True when the scan did not finish within 300 ms. The search goes on regardless, over the paths
  // known by then.
  out.indexing = !WorkspaceSearchHost::wait_for_scan(host.scan_clock(), *index, content_wait);
  std::size_t limit = std::min<std::size_t>(limit_in.value_or(default_content_limit), max_content_limit);
  // Never above `limit`: with a limit of 2 and nothing given per file, the default of 3 becomes 2.
  std::size_t per_file = std::min<std::size_t>(per_file_in.value_or(default_per_file), limit);
  // Placed after the wait, so a request for nothing still learns whether the index is being built.
  if (limit == 0 || per_file == 0 || text::trim(query).empty()) return out;

  ContentOptions options{.clock = host.scan_clock()};
  options.limit = limit;
  options.per_file = per_file;
  options.cancel = cancel;
  // Two layers: an empty optional means there was no finder to ask, while a failed Result inside
  // it comes from the search itself.
  std::optional<Result<ContentResult>> searched;
  (*index)->with_finder([&](Finder* f) {
    if (f == nullptr) return;
    searched = f->read([&](const PathTable& t) { return search_content(root, t, query, options); });
  });
  // Without a finder nothing was searched, so the reply says indexing and a client can tell it
  // from a search without matches.
  if (!searched) {
    out.indexing = true;
    return out;
  }
  if (!*searched) return file_fail(FileErrorKind::Invalid, searched->error().message());
  auto& result = **searched;
  out.truncated = result.truncated;
  for (auto& m : result.matches) {
    if (out.matches.size() >= limit) break;
    if (files::is_temp_save_file(m.path) || has_git_component(m.path) || path_leaves_tree(root, m.path, true))
      continue;
    std::vector<std::vector<std::uint32_t>> ranges;
    for (const auto& r : m.ranges) ranges.push_back({r[0], r[1]});
    out.matches.push_back(api::ContentMatch{std::move(m.path), m.line, m.column, std::move(m.preview), std::move(ranges)});
  }
  return out;
}

files::FileResult<api::WarmSearchReply> warm_workspace_search(WorkspaceSearchHost& host, const std::string& root) {
  if (host.is_home(root)) {
    // A wait of zero only asks for the state. No index yet means Building, so this branch has no
    // failure to report.
    auto index = host.home_index(root, true, std::chrono::milliseconds(0));
    return api::WarmSearchReply{index ? api::WarmSearchState::Ready : api::WarmSearchState::Building};
  }
  auto index = host.index_for(root, true);
  if (!index) return file_fail(FileErrorKind::Io, "workspace search is unavailable: " + index.error().message());
  bool ready = WorkspaceSearchHost::wait_for_scan(host.scan_clock(), *index, std::chrono::milliseconds(0));
  return api::WarmSearchReply{ready ? api::WarmSearchState::Ready : api::WarmSearchState::Building};
}

Result<std::vector<api::FileSearchHit>> file_suggestions(WorkspaceSearchHost& host, const std::string& folder,
                                                         std::string_view query,
                                                         const std::vector<std::string>& candidates) {
  std::error_code ec;
  // Candidates are compared with this path after they too are made canonical; if one side still
  // held links, the relative paths would be wrong.
  auto base_path = std::filesystem::canonical(folder, ec);
  if (ec) return fail("could not search workspace: " + ec.message());
  std::string base = base_path.string();
  std::vector<api::FileSearchHit> out;
  auto holds = [&](const std::string& p) {
    return std::any_of(out.begin(), out.end(), [&](const api::FileSearchHit& h) { return h.path == p; });
  };
  std::string q(text::trim(query));
  if (q.empty()) {
    for (const auto& c : candidates) {
      if (out.size() >= suggestion_count) break;
      std::filesystem::path abs = c.starts_with('/') ? std::filesystem::path(c) : base_path / c;
      // Resolves links and requires the file to exist, so a candidate deleted since is skipped
      // without failing the request.
      auto real = std::filesystem::canonical(abs, ec);
      if (ec) continue;
      auto rel = real.lexically_relative(base_path);
      // With the base "/w/app", the candidate "../lib/a.c" resolves to "/w/lib/a.c" and becomes
      // "../lib/a.c" again, so it is dropped. A link that leads out of the folder goes the same
      // way.
      if (rel.empty() || *rel.begin() == "..") continue;
      std::string text = rel.generic_string();
      std::replace(text.begin(), text.end(), '\\', '/');
      // "." is the folder itself. `holds` drops a second candidate that resolves to the same file,
      // for example through a link.
      if (text.empty() || text == "." || has_exact_git_component(text) || holds(text)) continue;
      out.push_back(api::FileSearchHit{text, std::filesystem::is_directory(real, ec)});
    }
  }
  // Asks for as many extra matches as there are hits, since the index may return those again. With
  // 3 candidates kept it fetches 11, so 8 remain for the 5 free places even if all 3 repeat.
  auto found = host.query_files(base, query, out.size() + suggestion_count, FileMatchKind::Any, name_wait);
  if (!found) return fail("workspace search is unavailable: " + found.error().message());
  for (const auto& m : found->matches) {
    if (out.size() >= suggestion_count) break;
    if (has_exact_git_component(m.path) || holds(m.path) || path_leaves_tree(base, m.path, false)) continue;
    out.push_back(api::FileSearchHit{m.path, m.is_directory});
  }
  return out;
}

Result<api::HomeFolderSearch> home_folder_suggestions(WorkspaceSearchHost& host, std::string_view query,
                                                      std::size_t limit, const env::Environment& env) {
  auto given = repos::user_home(env);
  if (!given) return fail(given.error().message());
  std::error_code ec;
  // The index is queried under the canonical path, while the reply is built on `given`, so the
  // user sees the home folder as it was spelled.
  auto home = std::filesystem::canonical(*given, ec);
  if (ec) return fail("could not search workspace: " + ec.message());
  std::string q(text::trim(query));
  std::string q2 = q;
  while (!q2.empty() && q2.back() == '/') q2.pop_back();
  std::string needle(query);
  std::size_t fetch = 300;
  if (auto slash = q2.rfind('/'); slash != std::string::npos && slash + 1 < q2.size()) {
    // For a query with a path, the index is asked only for the last part: "work/app/" looks for
    // "app". More is fetched because the earlier parts are compared only afterwards, which can
    // throw most matches away.
    needle = q2.substr(slash + 1);
    fetch = 2000;
  }
  auto found = host.query_files(home.string(), needle, fetch, FileMatchKind::Directories, home_wait);
  if (!found) return fail("workspace search is unavailable: " + found.error().message());

  std::string lq = text::ascii_lower(q);
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= lq.size();) {
    auto slash = lq.find('/', at);
    auto piece = lq.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Empty pieces are left out, so "a//b/" gives "a" and "b".
    if (!piece.empty()) parts.push_back(piece);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  struct Kept {
    std::string relative;
    bool is_repo;
    std::size_t depth;
    std::size_t order;
    int rank;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < found->matches.size(); ++i) {
    const auto& m = found->matches[i];
    if (has_exact_git_component(m.path)) continue;
    std::string lp = text::ascii_lower(m.path);
    std::vector<std::string> segs;
    for (std::size_t at = 0; at <= lp.size();) {
      auto slash = lp.find('/', at);
      segs.push_back(lp.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    int rank = 0;
    if (lq.find('/') != std::string::npos) {
      // The size test also keeps the subtraction below from wrapping round. A query of slashes
      // alone has no parts and so matches nothing.
      if (!parts.empty() && segs.size() >= parts.size()) {
        bool all = true;
        // Lines the parts up with the end of the path, each as a prefix. "wo/ap" against
        // "x/work/app" skips "x" and matches with rank 2; "wo/app" names the last folder in full
        // and gets 3.
        for (std::size_t k = 0; k < parts.size() && all; ++k)
          all = segs[segs.size() - parts.size() + k].starts_with(parts[k]);
        if (all) rank = parts.back() == segs.back() ? 3 : 2;
      }
    } else {
      const auto& last = segs.back();
      // For "app", the folder "app" gets 3, "apple" 2, "myapp" 1, and others 0. An empty query is
      // a prefix of any name, so those folders all get 2 and the later sort keys decide.
      rank = last == lq ? 3 : last.starts_with(lq) ? 2 : last.find(lq) != std::string::npos ? 1 : 0;
    }
    if (rank == 0) continue;
    // Done only for folders that matched, as it goes to the disk. Mere existence counts, so a
    // ".git" that is a file marks a repository too.
    bool repo = std::filesystem::exists(home / m.path / ".git", ec);
    kept.push_back(Kept{m.path, repo, static_cast<std::size_t>(std::count(m.path.begin(), m.path.end(), '/')), i, rank});
  }
  // Rank comes before repository: an exact name that is no repository stands above a repository
  // that matches by prefix. Within a rank, repositories lead, then shallower folders, then the
  // index's own order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.is_repo != b.is_repo) return a.is_repo;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.order < b.order;
  });
  api::HomeFolderSearch out;
  out.indexing = found->indexing;
  std::filesystem::path shown = *given;
  // The limit is applied after sorting, so it cuts off the weakest matches.
  for (std::size_t i = 0; i < std::min(limit, kept.size()); ++i)
    out.matches.push_back(api::HomeFolderMatch{(shown / kept[i].relative).string(), kept[i].relative, kept[i].is_repo});
  return out;
}

}  // namespace tessarin::engine::search
