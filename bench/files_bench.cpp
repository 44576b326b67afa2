// The workspace file service on a plain folder space, through the same
// calls the RPC arms make (target resolution included). Prints its figures
// last as one JSON line:
//
//   list_ms        ListWorkspaceDirectory of a folder of 10,000 files (median;
//                  every page walks, sorts and fingerprints the whole folder)
//   list_git_ms    the same folder inside a git repository (ignore rules read)
//   list_bare_ms   the peer: readdir and lstat of the same folder, nothing else
//   read_mb_per_s  ReadWorkspaceFile of a 1 MiB text file
//   watch_p99_ms,  from a file written on disk to the WatchWorkspaceFiles item
//   watch_p50_ms   that shows it (the watcher's burst waits 100 ms of quiet)
//
//   files_bench [--entries=10000] [--lists=20] [--reads=200] [--changes=40]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/text.hpp"
#include "bench_flags.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "doc/registry/tables.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/workspace/load.hpp"

using SteadyClock = std::chrono::steady_clock;
using namespace tessarin;
using namespace tessarin::engine;

namespace {

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  const int entries = static_cast<int>(bench::flag(argc, argv, "--entries", 10000));
  const int lists = static_cast<int>(bench::flag(argc, argv, "--lists", 20));
  const int reads = static_cast<int>(bench::flag(argc, argv, "--reads", 200));
  const int changes = static_cast<int>(bench::flag(argc, argv, "--changes", 40));

  char pattern[] = "/tmp/files-bench-XXXXXX";
  const std::filesystem::path base = std::filesystem::canonical(::mkdtemp(pattern));
  const auto plain = base / "plain";
  const auto repo = base / "repo";
  for (const auto& folder : {plain, repo}) {
    std::filesystem::create_directories(folder / "big");
    for (int i = 0; i < entries; ++i) write(folder / "big" / ("file-" + std::to_string(i) + ".txt"), "x");
    std::string mib;
    for (int i = 0; mib.size() < 1024 * 1024; ++i) mib += "line " + std::to_string(i) + " of a text file\n";
    mib.resize(1024 * 1024);
    write(folder / "one-mib.txt", mib);
  }
  std::system(("git -C '" + repo.string() + "' init -q && printf 'node_modules/\\n*.log\\n' > '" + repo.string() +
               "/.gitignore'")
                  .c_str());

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
  o.device_id = "bench-device";
  o.device_name = "Bench";
  o.platform = "linux";
  o.registry_scope = "local";
  o.local_only = true;
  auto host = *workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(base / "profile"),
                                              std::move(o));
  for (auto [id, path] : {std::pair{"plain", plain}, std::pair{"repo", repo}}) {
    registry::Space space;
    space.id = id;
    space.device_id = "bench-device";
    space.path = path.string();
    host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
  }
  files::TargetContext targets;
  targets.registry = host;
  targets.repos = std::make_shared<repos::RepoContext>(
      base / "data", "bench-device", repos::WorktreeSettingsStore::open(base / "data", base / "home", std::nullopt),
      env::Environment::from_process(), rt::system_clock());
  auto service = files::WorkspaceFiles::create(
      {.targets = targets, .executor = runtime.executor(), .clock = rt::system_clock()});
  api::WorkspaceTarget plain_target{.chat_id = {}, .space_id = "plain", .checkout_path = {}};
  api::WorkspaceTarget repo_target{.chat_id = {}, .space_id = "repo", .checkout_path = {}};

  auto time_lists = [&](const api::WorkspaceTarget& target) {
    std::vector<double> times;
    for (int i = 0; i < lists; ++i) {
      auto start = SteadyClock::now();
      auto page = rt::block_on(runtime, service->list_directory({target, "big", std::nullopt, false}));
      times.push_back(ms_since(start));
      if (!page || !*page || (*page)->entries.size() != static_cast<std::size_t>(std::min(entries, 500))) {
        std::fprintf(stderr, "listing failed\n");
        std::exit(1);
      }
    }
    return percentile(times, 0.5);
  };
  const double list_ms = time_lists(plain_target);
  const double list_git_ms = time_lists(repo_target);

  std::vector<double> bare;
  for (int i = 0; i < lists; ++i) {
    auto start = SteadyClock::now();
    DIR* dir = ::opendir((plain / "big").c_str());
    std::size_t n = 0;
    while (auto* e = ::readdir(dir)) {
      struct stat st {};
      n += ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    ::closedir(dir);
    bare.push_back(ms_since(start));
    if (n == 0) return 1;
  }

  auto read_start = SteadyClock::now();
  for (int i = 0; i < reads; ++i) {
    auto text = rt::block_on(runtime, service->read_file({plain_target, "one-mib.txt"}));
    if (!text || !*text || !(*text)->text) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
  }
  const double read_mb_per_s = reads * 1.048576 / (ms_since(read_start) / 1000.0);

  auto stream = rt::block_on(runtime, service->watch({plain_target}));
  if (!stream || !*stream) return 1;
  auto& s = ***stream;
  (void)rt::block_on(runtime, s.next());  // the first item: a resync
  std::vector<double> latencies;
  for (int i = 0; i < changes; ++i) {
    const auto name = "changed-" + std::to_string(i) + ".txt";
    auto start = SteadyClock::now();
    write(plain / name, "x");
    for (;;) {
      auto step = rt::block_on(runtime, s.next());
      if (!step || !*step || !**step) return 1;
      if (json::write(***step).find(name) != std::string::npos) break;
    }
    latencies.push_back(ms_since(start));
  }
  (**stream).reset();
  service->shutdown();
  std::filesystem::remove_all(base);

  std::printf(
      "{\"entries\":%d,\"list_ms\":%.2f,\"list_git_ms\":%.2f,\"list_bare_ms\":%.2f,\"read_mb_per_s\":%.0f,"
      "\"watch_p50_ms\":%.1f,\"watch_p99_ms\":%.1f}\n",
      entries, list_ms, list_git_ms, percentile(bare, 0.5), read_mb_per_s, percentile(latencies, 0.5),
      percentile(latencies, 0.99));
  return 0;
}
