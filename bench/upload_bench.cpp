// Uploads over the real engine: UPLOADS files of the largest size an upload
// may have (33554430 bytes; 8 make 256 MiB) sent to the engine program on
// loopback with UploadChunk in chunks of 60000 base64 characters (45000
// bytes, the size senders use), WINDOW calls in flight, each file committed
// with UploadCommit. Figures: the upload rate over the whole transfer,
// commits included, and the engine's peak resident memory (the files are
// never held whole in memory). In the same run the same frames go to a bare
// WebSocket server that only decodes the chunks and writes them with the
// same flushes (bare_upload_server.hpp); upload_ratio is the engine's time
// over that one's. Prints its figures last as one JSON line.
//
//   upload_bench [--uploads=8] [--window=32] [ENGINE_PROGRAM]
//
// Targets (Release): upload_ratio at most 1.5 (upload_mb_per_s moves with
// the machine: 200 or more where it was set), rss_mb at most 64.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_upload_server.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "support/base64.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
using tessarin::bench::slurp;
namespace json = tessarin::json;

constexpr std::size_t file_bytes = 33'554'430;
constexpr std::size_t chunk_chars = 60'000;

struct Transfer {
  double seconds = 0;
  double commit_seconds = 0;
};

// `uploads` uploads of `text` through `client`, `window` chunks in flight.
Transfer send_uploads(tessarin::test::RpcClient& client, std::uint64_t& id, const std::string& text, long uploads,
                      long window) {
  Transfer out;
  const auto begin = Clock::now();
  for (long u = 0; u < uploads; ++u) {
    const std::string upload_id = "bench-" + std::to_string(u);
    long in_flight = 0;
    auto answer = [&] {
      auto frame = client.read(std::chrono::seconds(60));
      if (!frame || !frame->find("ok")) die("UploadChunk: " + (frame ? json::write(*frame) : std::string("no answer")));
      --in_flight;
    };
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < text.size(); at += chunk_chars, ++seq) {
      if (in_flight == window) answer();
      client.send(id++, "UploadChunk",
                  R"({"uploadId":")" + upload_id + R"(","seq":)" + std::to_string(seq) + R"(,"data":")" +
                      text.substr(at, chunk_chars) + "\"}");
      ++in_flight;
    }
    while (in_flight > 0) answer();
    const auto commit_start = Clock::now();
    auto committed = client.call(id++, "UploadCommit", R"({"uploadId":")" + upload_id + R"(","fileName":"f.bin"})",
                                 std::chrono::seconds(60));
    if (!committed.starts_with(R"({"path":)")) die("UploadCommit: " + committed);
    out.commit_seconds += std::chrono::duration<double>(Clock::now() - commit_start).count();
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  // The sender's own heap keeps its pages: with the allocator's defaults
  // each 60 KB frame text was faulted in afresh, and the sending side, not
  // the engine, set the pace.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const long uploads = std::max(1L, flag(argc, argv, "--uploads", 8));
  const long window = std::max(1L, flag(argc, argv, "--window", 32));
  const auto program = tessarin::bench::engine_program(argc, argv);

  std::string text;
  {
    std::mt19937_64 gen(5);
    std::string bytes(file_bytes, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
    text = tessarin::test::base64_of(bytes);
  }
  const auto folder = tessarin::bench::temp_folder("upload-bench");
  Transfer bare;
  {
    tessarin::bench::BareUploadServer server(folder / "bare");
    tessarin::test::RpcClient client(server.port(), "bare");
    std::uint64_t id = 1;
    bare = send_uploads(client, id, text, uploads, window);
  }
  Transfer engine_run;
  double rss_mb = 0;
  {
    Engine engine(program, folder / "engine");
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    engine_run = send_uploads(client, id, text, uploads, window);
    rss_mb = engine.process.peak_rss_mb();
    client.send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  const double mb = static_cast<double>(file_bytes) * static_cast<double>(uploads) / (1024.0 * 1024.0);
  std::printf(
      "{\"uploads\":%ld,\"upload_mb\":%.1f,\"seconds\":%.3f,\"commit_seconds\":%.3f,\"upload_mb_per_s\":%.1f,"
      "\"rss_mb\":%.1f,\"bare_seconds\":%.3f,\"bare_mb_per_s\":%.1f,\"upload_ratio\":%.2f}\n",
      uploads, mb, engine_run.seconds, engine_run.commit_seconds, mb / engine_run.seconds, rss_mb, bare.seconds,
      mb / bare.seconds, engine_run.seconds / bare.seconds);
  return 0;
}
