// The history search's filter (`filter_history`: the match, then the parent
// rewriting with one memo per request) over merge-heavy histories of N and
// 4N commits in which many matches share long unshown runs: eight rounds of
// a main line with merged side branches, then fixes forked from the round's
// top and merged back one by one (tests/support/history_graph.hpp). Its peer
// is the same filter with a fresh walk per match, the rewriting before the
// memo. Prints one line per size, then its figures as one JSON line.
//
//   history_search_bench [--commits=5000] [--rounds=5] [--walks=1]
//
// filter_ms: the median time of the filter; walks_ms: the peer's; ratio:
// the time at 4N over the time at N (linear in the history: about 4; the
// peer grows with matches times shared ancestry: about 16). The filter's
// time is its hash lookups' (one a commit and parent), so a history whose
// maps outgrow the processor's caches costs more a commit at the larger size
// although the work per commit is the same. --walks=0 leaves the peer out
// (its figures 0), for larger histories than it can walk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_flags.hpp"
#include "engine/repos/git_history.hpp"
#include "support/history_graph.hpp"

using namespace tessarin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t epochs = 8;

struct Figures {
  std::size_t commits = 0;
  std::size_t matches = 0;
  double filter_ms = 0;
  double walks_ms = 0;
};

template <class F>
double median_ms(long rounds, F&& run) {
  std::vector<double> times;
  for (long i = 0; i < rounds; ++i) {
    const auto started = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

Figures measure(long commits, long rounds, bool walks) {
  // A round holds about 2.25 runs of commits: the run, its side branches
  // (one in four), and a fix and its merge per two commits of the run.
  const auto run = static_cast<std::size_t>(std::max(4L, commits / static_cast<long>(epochs * 9 / 4)));
  const auto all = test::merge_heavy_history(epochs, run, run / 2);
  const engine::repos::HistoryQuery query("fix");
  Figures f{.commits = all.size()};
  std::size_t kept = 0;
  f.filter_ms = median_ms(rounds, [&] { kept = engine::repos::filter_history(all, query).size(); });
  std::size_t walked = kept;
  if (walks) f.walks_ms = median_ms(rounds, [&] {
    std::unordered_set<std::string_view> shown;
    for (const auto& c : all)
      if (query.matches(c)) shown.insert(c.sha);
    walked = test::parents_by_fresh_walks(all, shown).size();
  });
  if (kept != walked) {
    std::fprintf(stderr, "history_search_bench: the filter kept %zu commits, the walks %zu\n", kept, walked);
    std::exit(1);
  }
  f.matches = kept;
  std::printf("%zu commits, %zu matches: filter %.2f ms (%.0f ns a commit), fresh walks %.2f ms\n", f.commits,
              f.matches, f.filter_ms, f.filter_ms * 1e6 / static_cast<double>(f.commits), f.walks_ms);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long commits = bench::flag(argc, argv, "--commits", 5000);
  const long rounds = std::max(1L, bench::flag(argc, argv, "--rounds", 5));
  const bool walks = bench::flag(argc, argv, "--walks", 1) != 0;
  const auto small = measure(commits, rounds, walks);
  const auto large = measure(commits * 4, rounds, walks);
  const double ratio = large.filter_ms / small.filter_ms;
  const double walks_ratio = walks ? large.walks_ms / small.walks_ms : 0;
  std::printf("4x the history: the filter takes %.2fx the time, fresh walks %.2fx\n", ratio, walks_ratio);
  std::printf("{\"bench\":\"history_search_bench\",\"commits\":%zu,\"large_commits\":%zu,\"matches\":%zu,"
              "\"large_matches\":%zu,\"filter_ms\":%.2f,\"large_filter_ms\":%.2f,\"ratio\":%.2f,\"walks_ms\":%.2f,"
              "\"large_walks_ms\":%.2f,\"walks_ratio\":%.2f}\n",
              small.commits, large.commits, small.matches, large.matches, small.filter_ms, large.filter_ms, ratio,
              small.walks_ms, large.walks_ms, walks_ratio);
  return 0;
}
