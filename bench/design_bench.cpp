// Design pages over the real engine. asset_ratio: ReadDesignAsset of a
// 25 MiB PNG through the engine program on loopback, the reply frame
// parsed, over `base64 -w0` of the same file in the same run (the peer: the
// encoding alone). screenshot_p99_ms: DesignScreenshot round trips with a
// window client that answers each at once with a 1 MiB PNG. prepare_ms: the
// MCP bridge's preparation of a 3 MiB page with 16 image assets (read,
// sniffed, inlined, scanned). Prints its figures last as one JSON line.
//
//   design_bench [--reads=5] [--shots=200] [--prepares=20] [ENGINE_PROGRAM]
//
// Targets (Release): asset_ratio at most 3.0, screenshot_p99_ms at most
// 20, prepare_ms at most 40.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/text.hpp"
#include "mcp/tools/html_page.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
namespace json = tessarin::json;

constexpr std::size_t mib = 1024 * 1024;
// The length is given because the literal holds zero bytes: without it the string would end at the
// first of them, after 8 of its 16 bytes.
const std::string png_head = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: index 2 of 4. The vector must hold at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : "";
}

// The time covers starting the shell and the program as well as reading and encoding the file. The
// output is thrown away, so no writing to disk is counted.
double base64_peer_ms(const std::filesystem::path& file) {
  const auto start = Clock::now();
  const std::string cmd = "base64 -w0 '" + file.string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) die("base64 failed");
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long reads = flag(argc, argv, "--reads", 5);
  const long shots = flag(argc, argv, "--shots", 200);
  const long prepares = flag(argc, argv, "--prepares", 20);
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("design-bench");
  const auto checkout = folder / "project";
  // Head and noise together make exactly 25 MiB, and the length check on each reply counts on
  // that. Each byte follows from its index alone, so every run encodes the same content.
  std::string noise(25 * mib - png_head.size(), '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto big = checkout / "designs/big.png";
  write(big, png_head + noise);
  write(checkout / "designs/home.html", "<h1>Home</h1>");

  double asset_ratio = 0, engine_read_ms = 0, peer_ms = 0, p99 = 0, p50 = 0;
  {
    Engine engine(program, folder / "engine");
    std::uint64_t id = 1;
    auto agent = engine.connect(id);
    // The asset reply carries 34,952,536 characters of base64, which 64 MiB leaves room for.
    agent->set_read_message_max(64 * mib);
    const auto device = tessarin::bench::slurp(engine.data() / "device-id");
    auto made = agent->call(id++, "Mutate",
                            R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":)" +
                                json::write(json::Value(checkout.string())) +
                                R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})");
    if (made != R"({"ok":true})") die("createChat: " + made);

    std::vector<double> engine_runs, peer_runs;
    // Each engine read is followed by one run of the peer, so a change in the machine's load falls
    // on both.
    for (long r = 0; r < reads; ++r) {
      const auto start = Clock::now();
      const auto call = id++;
      agent->send(call, "ReadDesignAsset", R"({"chatId":"c1","path":"designs/big.png"})");
      auto frame = agent->read(std::chrono::seconds(60));
      if (!frame || !frame->find("ok")) die("ReadDesignAsset: " + (frame ? json::write(*frame) : std::string("no answer")));
      // Looked at where it lies: a copy of the text is no part of the read.
      const auto* encoded = frame->find("ok")->find("base64");
      // Base64 turns every started group of 3 bytes into 4 characters: (26,214,400 + 2) / 3 =
      // 8,738,134 groups, times 4 is 34,952,536. The clock stops after this check, so receiving
      // and parsing the frame are in the figure.
      if (!encoded || !encoded->is_string() || encoded->as_string().size() != (25 * mib + 2) / 3 * 4)
        die("ReadDesignAsset: wrong size");
      engine_runs.push_back(ms_since(start));
      peer_runs.push_back(base64_peer_ms(big));
    }
    engine_read_ms = median(engine_runs);
    peer_ms = median(peer_runs);
    asset_ratio = engine_read_ms / peer_ms;

    // The window answers every screenshot at once with 1 MiB of PNG.
    const std::string image = tessarin::bytes::base64_encode(png_head + std::string(mib - png_head.size(), 'p'));
    std::atomic<bool> stop{false};
    std::uint64_t window_id = 1000000;
    auto window = engine.connect(window_id);
    // Sent without waiting for an answer, so the watch may not yet stand when the agent's
    // connection sends its next request. The DesignOpen loop below allows for that.
    window->send(1, "WatchDesignRequests", "null");
    std::thread answering([&] {
      std::uint64_t wid = 2000000;
      while (!stop) {
        // The short wait bounds how long the thread takes to notice stop when no item comes.
        auto item = window->item_within(std::chrono::milliseconds(20));
        if (!item) continue;
        // The request's own id goes back in the answer, tying it to the screenshot that asked.
        window->send(wid++, "DesignRespond",
                     R"({"requestId":")" + member(item->second, "requestId") +
                         R"(","ok":true,"width":1280,"height":800,"base64":")" + image + "\"}");
      }
    });
    // Tries again every 10 ms until the reply is an empty object, at most 300 times, about 3 s of
    // sleeping. It runs before the timed loop, so this wait is in no sample.
    for (int i = 0; i < 300 && agent->call(id++, "DesignOpen", R"({"chatId":"c1","canvas":true})") != "{}"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> times;
    for (long s = 0; s < shots; ++s) {
      const auto start = Clock::now();
      const auto call = id++;
      agent->send(call, "DesignScreenshot", R"({"chatId":"c1","path":"designs/home.html"})");
      for (;;) {
        auto frame = agent->read(std::chrono::seconds(30));
        if (!frame) die("DesignScreenshot: no answer");
        const auto* fid = frame->find("id");
        // Frames for other ids and stream items are passed over; only the final reply to this call
        // ends the wait. The 30 s limit holds for each read, not for the whole loop.
        if (!fid || fid->as_uint() != call || frame->find("item")) continue;
        if (!frame->find("ok")) die("DesignScreenshot: " + json::write(*frame));
        break;
      }
      times.push_back(ms_since(start));
    }
    // The thread uses window, stop and image by reference, so it must be joined before they go out
    // of scope.
    stop = true;
    answering.join();
    std::sort(times.begin(), times.end());
    // With 200 shots the index is 198, the second largest time. The std::min keeps the index
    // inside the vector.
    p99 = times[std::min(times.size() - 1, static_cast<std::size_t>(static_cast<double>(times.size()) * 0.99))];
    p50 = times[times.size() / 2];
    // The engine's data lies under folder, so the engine is stopped before that folder is removed.
    agent->send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }

  // A 3 MiB page with 16 image assets of 32 KiB each.
  tessarin::mcp::html::PageSource source;
  std::string page = "<!doctype html><html><body>";
  for (int i = 0; i < 16; ++i) {
    const auto name = "img" + std::to_string(i) + ".png";
    write(folder / "page" / name, png_head + std::string(32 * 1024, static_cast<char>(i)));
    // The page names an image as asset:img0.png; this map leads from the name after the colon to
    // the file, here of the same name beside the page.
    source.assets[name] = name;
    page += "<img src=\"asset:" + name + "\">";
  }
  while (page.size() < 3 * mib) page += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
  page += "</body></html>";
  write(folder / "page/page.html", page);
  source.path = "page.html";
  std::vector<double> prepare_runs;
  for (long p = 0; p < prepares; ++p) {
    const auto start = Clock::now();
    auto prepared = tessarin::mcp::html::prepare_page(source, folder / "page");
    if (!prepared) die("prepare_page: " + prepared.error());
    prepare_runs.push_back(ms_since(start));
  }
  const double prepare_ms = median(prepare_runs);
  std::filesystem::remove_all(folder);
  std::printf("{\"asset_ratio\":%.3f,\"asset_read_ms\":%.2f,\"base64_peer_ms\":%.2f,\"screenshot_p50_ms\":%.3f,"
              "\"screenshot_p99_ms\":%.3f,\"prepare_ms\":%.3f}\n",
              asset_ratio, engine_read_ms, peer_ms, p50, p99, prepare_ms);
  return 0;
}
