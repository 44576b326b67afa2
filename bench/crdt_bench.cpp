// Streaming-transcript workload of the CRDT library: MSGS messages, each a
// map in the "messages" list whose "parts" list holds one map with a text
// container; every text grows by DELTA characters per commit up to CHARS,
// the way an agent's reply streams in. Prints its figures last as one JSON
// line.
//
//   crdt_bench [--msgs=200] [--chars=2000] [--delta=10] [--import-runs=5]
//
// us_per_commit covers the edit, the commit and the update's encoding (the
// local-update subscriber receives every commit's bytes). ms_export,
// ms_import (a fresh document from the snapshot, whose state is built when
// first read), ms_load_and_read (the import and the first read, which
// builds the state) and ms_to_json (the deep value and its text) are
// medians of five runs (the import figures of --import-runs, more of them
// for profiling). rss_mb is the resident memory a document loaded from the
// snapshot and read adds to the process.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_flags.hpp"
#include "crdt/document.hpp"

using namespace tessarin::crdt;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * 4096 : 0;
}

// `run` is timed; `after` (freeing what the run built) is not.
template <class F, class G>
double median_ms(F&& run, long runs, G&& after) {
  std::vector<double> times;
  for (long i = 0; i < std::max(runs, 1L); ++i) {
    auto start = Clock::now();
    run();
    times.push_back(ms_since(start));
    after();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double median_ms(F&& run) {
  return median_ms(run, 5, [] {});
}

// Prose cycled from a fixed paragraph, so every run streams the same text.
std::string chunk(std::size_t at, std::size_t n) {
  static const std::string_view prose =
      "The build finished without errors. I updated the parser to accept trailing commas, added "
      "tests for the empty input case and the nested arrays, and ran the whole suite again. ";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prose[(at + i) % prose.size()]);
  return out;
}

}  // namespace

using tessarin::bench::flag;

int main(int argc, char** argv) {
  const long msgs = flag(argc, argv, "--msgs", 200);
  const long chars = flag(argc, argv, "--chars", 2000);
  const long delta = std::max(1L, flag(argc, argv, "--delta", 10));
  const long import_runs = flag(argc, argv, "--import-runs", 5);

  auto doc = std::make_unique<Document>(0x5EED'C0DE'1234'5678ULL);
  std::size_t update_bytes = 0, commits = 0;
  auto sub = doc->subscribe_local_update([&](std::span<const std::uint8_t> bytes) {
    update_bytes += bytes.size();
    ++commits;
  });
  const ContainerId messages = Document::root("messages", ContainerType::list);

  auto start = Clock::now();
  for (long m = 0; m < msgs; ++m) {
    auto msg = doc->list_insert_container(messages, static_cast<std::size_t>(m), ContainerType::map);
    auto parts = doc->map_set_container(*msg, "parts", ContainerType::list);
    auto part = doc->list_insert_container(*parts, 0, ContainerType::map);
    auto text = doc->map_set_container(*part, "text", ContainerType::text);
    if (!msg || !parts || !part || !text) {
      std::fprintf(stderr, "crdt_bench: building message %ld failed\n", m);
      return 1;
    }
    doc->commit();
    for (long len = 0; len < chars; len += delta) {
      long n = std::min(delta, chars - len);
      if (!doc->text_insert(*text, static_cast<std::size_t>(len),
                            chunk(static_cast<std::size_t>(len), static_cast<std::size_t>(n)))) {
        std::fprintf(stderr, "crdt_bench: insert failed\n");
        return 1;
      }
      doc->commit();
    }
  }
  double us_per_commit = ms_since(start) * 1000.0 / static_cast<double>(std::max<std::size_t>(commits, 1));

  std::vector<std::uint8_t> snapshot;
  double ms_export = median_ms([&] { snapshot = doc->export_snapshot(); });
  Value expected = doc->deep_value();
  sub.reset();
  doc.reset();

  // The time to load, not to free the document loaded.
  tessarin::Result<std::unique_ptr<Document>> imported;
  bool import_failed = false;
  auto free_imported = [&] {
    import_failed |= !imported;
    imported = nullptr;
  };
  double ms_import =
      median_ms([&] { imported = Document::from_blobs(1, snapshot, {}); }, import_runs, free_imported);
  double ms_load_and_read = median_ms(
      [&] {
        imported = Document::from_blobs(1, snapshot, {});
        if (imported) (void)(*imported)->length(messages);
      },
      import_runs, free_imported);
  if (import_failed) {
    std::fprintf(stderr, "crdt_bench: import failed\n");
    return 1;
  }
  malloc_trim(0);
  std::size_t rss_before = rss_bytes();
  auto loaded = Document::from_blobs(1, snapshot, {});
  (void)(*loaded)->length(messages);
  std::size_t snapshot_bytes = snapshot.size();
  snapshot = {};
  malloc_trim(0);
  double rss_mb = static_cast<double>(rss_bytes() - std::min(rss_bytes(), rss_before)) / (1024.0 * 1024.0);

  std::string json;
  double ms_to_json = median_ms([&] { json = (*loaded)->deep_value().debug_string(); });
  if ((*loaded)->deep_value() != expected) {
    std::fprintf(stderr, "crdt_bench: the loaded document differs from the original\n");
    return 1;
  }

  std::printf(
      "{\"msgs\":%ld,\"chars\":%ld,\"delta\":%ld,\"commits\":%zu,\"us_per_commit\":%.3f,"
      "\"upd_bytes_per_commit\":%.2f,\"snapshot_bytes\":%zu,\"ms_export\":%.3f,\"ms_import\":%.3f,"
      "\"ms_load_and_read\":%.3f,\"ms_to_json\":%.3f,\"doc_bytes_estimate\":%zu,\"rss_mb\":%.2f}\n",
      msgs, chars, delta, commits, us_per_commit,
      static_cast<double>(update_bytes) / static_cast<double>(std::max<std::size_t>(commits, 1)), snapshot_bytes,
      ms_export, ms_import, ms_load_and_read, ms_to_json, (*loaded)->memory_estimate(), rss_mb);
  return json.empty() ? 1 : 0;
}
