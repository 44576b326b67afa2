// The engine's peak resident memory while a terminal prints as fast as it
// can (`base64 /dev/urandom`) for a while with one SubscribeTerminal viewer
// that never reads its socket (a hung window, a sleeping laptop), beside the
// same run with no viewer at all, each in an engine of its own, one after
// the other.
//
// The viewer reads its stream until the shell's first answer, then stops
// reading. After the printing time the program is interrupted and a reading
// subscriber counts the events the terminal made, so both runs show they
// printed alike.
//
// Prints its figures last as one JSON line: seconds, peak_rss_mb_stalled,
// peak_rss_mb_none (the peer), ratio, events_stalled, events_none.
//
//   stalled_viewer_bench [--seconds=60] [ENGINE_PROGRAM]
//
// Target (Release): ratio at most 1.2 (a viewer that stops reading holds
// about the terminal's event buffer, not what was printed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "support/raw_websocket.hpp"
#include "support/resident_memory.hpp"

namespace {

using namespace tessarin;
using namespace std::chrono_literals;

struct Run {
  double peak_mb = 0;
  std::uint64_t events = 0;
};

std::string terminal_params(const std::string& id, const std::string& rest = {}) {
  return R"({"terminalId":")" + id + "\"" + rest + "}";
}

Run run(const std::filesystem::path& program, bool stalled_viewer, std::chrono::seconds printing) {
  auto folder = bench::temp_folder("stalled-viewer-bench");
  Run result;
  {
    bench::Engine engine(program, folder, {{"SHELL", "/bin/sh"}});
    std::uint64_t next_id = 1;
    auto client = engine.connect(next_id);
    const auto id = bench::open_terminal(*client, next_id, folder);
    auto write = [&](std::string_view text) {
      auto answer = client->call(next_id++, "WriteTerminal",
                                 terminal_params(id, R"(,"data":")" + bytes::base64_encode(text) + "\""));
      if (answer != R"({"ok":true})") bench::die("WriteTerminal: " + answer);
    };

    std::unique_ptr<test::RawWebSocket> viewer;
    if (stalled_viewer) {
      auto token = bench::slurp(engine.data() / "ipc-token");
      while (!token.empty() && token.back() == '\n') token.pop_back();
      viewer = std::make_unique<test::RawWebSocket>(engine.port(), token);
      viewer->send_text(R"({"id":7,"method":"SubscribeTerminal","params":)" + terminal_params(id) + "}");
    }
    write("echo ready-$((6*7))\r");
    // The viewer reads until it saw the answer, then never again.
    for (std::string seen; viewer && seen.find("ready-42") == std::string::npos;) {
      auto frame = json::parse(viewer->read_message());
      const auto* item = frame && frame->is_object() ? frame->find("item") : nullptr;
      if (!item) bench::die("the viewer got no item before it stopped reading");
      seen += bytes::base64_decode(item->find("data")->as_string()).value_or("");
    }

    write("base64 /dev/urandom\r");
    const auto until = std::chrono::steady_clock::now() + printing;
    const pid_t pid = engine.process.pid();
    while (std::chrono::steady_clock::now() < until) {
      result.peak_mb = std::max(result.peak_mb, test::resident_mib(pid));
      std::this_thread::sleep_for(100ms);
    }
    result.peak_mb = std::max(result.peak_mb, test::peak_resident_mib(pid));

    // Interrupted, then a reading subscriber finds the last event.
    write("\x03");
    write("echo __$((6*8))__\r");
    const auto counter = next_id++;
    client->send(counter, "SubscribeTerminal", terminal_params(id));
    for (std::string tail;;) {
      auto item = client->next_item(counter, 60s);
      if (item.is_null()) bench::die("the terminal went quiet after the interrupt");
      result.events = item.find("seq")->as_uint();
      const auto* data = item.find("data");
      if (!data) bench::die("the terminal exited");
      tail += bytes::base64_decode(data->as_string()).value_or("");
      if (tail.find("__48__") != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    client->send(next_id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = bench::flag(argc, argv, "--seconds", 60);
  const auto program = bench::engine_program(argc, argv);
  const auto none = run(program, false, std::chrono::seconds(seconds));
  const auto stalled = run(program, true, std::chrono::seconds(seconds));
  std::printf(
      "{\"bench\":\"stalled_viewer_bench\",\"seconds\":%ld,\"peak_rss_mb_stalled\":%.1f,\"peak_rss_mb_none\":%.1f,"
      "\"ratio\":%.3f,\"events_stalled\":%llu,\"events_none\":%llu}\n",
      seconds, stalled.peak_mb, none.peak_mb, stalled.peak_mb / none.peak_mb,
      static_cast<unsigned long long>(stalled.events), static_cast<unsigned long long>(none.events));
  return 0;
}
