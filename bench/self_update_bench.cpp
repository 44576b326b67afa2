// Staging a 64 MiB release archive from a loopback feed, as the self-update
// does it (streamed download with its SHA-256, verification, `tar`, the
// program's version check), beside the same work done by the usual tools in
// the same run: `curl -o`, `sha256sum` and `tar -xzf --strip-components=1`
// of the same archive.
//
// Figures (best of --runs, default 5), printed last as one JSON line:
//   stage_ms     our staging
//   peer_ms      curl + sha256sum + tar
//   stage_ratio  stage_ms / peer_ms        (target <= 1.2)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/updater/staging.hpp"
#include "support/fake_http_server.hpp"
#include "support/release_archive.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessarin;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--runs=")) runs = std::max(1, std::atoi(argv[i] + 7));

  std::string pattern = (std::filesystem::temp_directory_path() / "self-update-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir(pattern);
  const auto marker = dir / "marker";
  auto archive = test::make_release_archive(dir, "0.5.0",
                                            test::release_program("tessarin 0.5.0", marker), true,
                                            64u * 1024 * 1024);
  test::FakeHttpServer feed;
  const auto name = engine::updater::archive_name("0.5.0");
  feed.set("/releases/" + name, test::FakeHttpServer::Reply{200, {}, archive.bytes});
  const auto url = feed.base() + "/releases/" + name;

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  engine::updater::ReleaseInfo release{.version = "0.5.0", .files = {}};
  release.files[name] = api::ReleaseFile{archive.sha256};

  double stage_ms = 1e18;
  double peer_ms = 1e18;
  for (int run = 0; run < runs; ++run) {
    const auto root = dir / ("app-" + std::to_string(run));
    engine::updater::StageConfig config{
        .root = root,
        .feed = engine::updater::FeedConfig{.default_base = feed.base(),
                                            .env = env::Environment::from({{"PATH", "/usr/bin:/bin"}}),
                                            .executor = runtime.executor(),
                                            .clock = rt::system_clock()},
        .pid = 1};
    auto t0 = Clock::now();
    auto staged = rt::block_on(runtime, engine::updater::stage_release(config, release));
    const double ours = ms_since(t0);
    if (!staged) {
      std::fprintf(stderr, "self_update_bench: %s\n", staged.error().chain_text().c_str());
      return 1;
    }
    stage_ms = std::min(stage_ms, ours);
    std::filesystem::remove_all(root);

    const auto peer = dir / ("peer-" + std::to_string(run));
    std::filesystem::create_directories(peer / "unpacked");
    const auto file = (peer / name).string();
    const auto command = "curl -s -o '" + file + "' '" + url + "' && sha256sum '" + file + "' > /dev/null && tar -xzf '" +
                         file + "' -C '" + (peer / "unpacked").string() + "' --strip-components=1";
    t0 = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "self_update_bench: the peer tools failed: %s\n", command.c_str());
      return 1;
    }
    const double theirs = ms_since(t0);
    peer_ms = std::min(peer_ms, theirs);
    std::filesystem::remove_all(peer);
    std::fprintf(stderr, "run %d: stage %.1f ms, peer %.1f ms\n", run, ours, theirs);
  }
  std::filesystem::remove_all(dir);
  std::printf("{\"bench\":\"self_update\",\"archive_bytes\":%zu,\"stage_ms\":%.1f,\"peer_ms\":%.1f,\"stage_ratio\":%.3f}\n",
              archive.bytes.size(), stage_ms, peer_ms, stage_ms / peer_ms);
  return 0;
}
