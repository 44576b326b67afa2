// The read tools' cost over the bare RPC channel, against the real engine
// with 5,000 chats made through Mutate and one chat of at least 2,000
// messages from mock-agent turns. In the same run, alternately: list_chats
// through the bridge beside a bare client's WatchChats, WatchSpaces and
// WatchSessions snapshots (what the tool reads), and read_chat beside the
// bare WatchChats and WatchDocMessages snapshots. Prints one JSON line:
// list_chats_ms, list_chats_bare_ms, list_chats_ratio, read_chat_ms,
// read_chat_bare_ms, read_chat_ratio (medians; targets: ratios at most 2.0).
//   mcp_reads_bench [ENGINE_PROGRAM] [--rounds=N] [--chats=N] [--messages=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_requests.hpp"
#include "support/transcript.hpp"

namespace {

using namespace tessarin;
using bench::median;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The name passed in includes the equals sign, so argv[i] + n points straight at the value:
// "--rounds=50" matches the nine characters of "--rounds=" and atoi reads 50. The first match
// wins, and text that is not a number gives 0, not the fallback.
int flag(int argc, char** argv, const char* name, int fallback) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, n) == 0) return std::atoi(argv[i] + n);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = flag(argc, argv, "--rounds=", 30);
  const int chat_count = flag(argc, argv, "--chats=", 5000);
  const std::size_t message_count = static_cast<std::size_t>(flag(argc, argv, "--messages=", 2000));
  auto program = bench::engine_program(argc, argv);
  auto folder = bench::temp_folder("mcp-reads-bench");
  bench::Engine engine(program, folder);
  // One counter numbers the requests on this window, and the lambdas below share it by reference,
  // so each call or stream they open has an id of its own.
  std::uint64_t id = 10;
  auto window = engine.connect(id);
  auto device = bench::slurp(engine.data() / "device-id");
  // The answer must match {"ok":true} to the character; any other text ends the run.
  auto create = [&](const std::string& chat) {
    if (window->call(id++, "Mutate",
                     R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                         R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})") != R"({"ok":true})")
      bench::die("createChat failed");
  };
  const std::string talker = "chat-long";
  create(talker);
  // Starts at 1 because chat-long already counts as one: 5,000 chats are chat-long and chat-1 to
  // chat-4999. The bridge is given chat-1 below, so the count must be at least 2.
  for (int n = 1; n < chat_count; ++n) create("chat-" + std::to_string(n));

  // Turns of the mock agent until the transcript holds enough messages.
  test::Transcript transcript;
  // The stream is opened and its first item applied before any turn is queued, so the transcript
  // has its starting state when the loop first reads its size.
  const auto watch = id++;
  window->send(watch, "WatchDocMessages", R"({"chatId":")" + talker + R"("})");
  transcript.apply(window->next_item(watch));
  // Written as JSON here, quotes and escapes included, so the request below splices it in without
  // quotes of its own.
  const std::string cwd = json::write(json::Value((folder / "home").string()));
  // A turn ends only with two or more new entries, so 2,000 messages take at most 1,000 turns. The
  // last turn may pass the target, which is why the output prints the transcript's real size.
  for (int turn = 0; transcript.order.size() < message_count; ++turn) {
    if (turn > static_cast<int>(message_count)) bench::die("the mock agent's turns add no messages");
    const std::size_t before = transcript.order.size();
    auto queued = window->call(id++, "QueueCommand",
                               R"({"chatId":")" + talker + R"(","command":{"kind":"run","messageId":"m-)" +
                                   std::to_string(turn) + R"(","request":{"prompt":"turn )" + std::to_string(turn) +
                                   R"(","cwd":)" + cwd + R"(,"sandbox":"workspace-write","harness":"mock"}}})");
    if (queued.find("commandId") == std::string::npos) bench::die("QueueCommand failed: " + queued);
    for (;;) {
      transcript.apply(window->next_item(watch));
      // A turn is over when two entries have been added and the newest has a status other than
      // "streaming". An entry with no status yet keeps the loop waiting.
      if (transcript.order.size() < before + 2) continue;
      const auto* last = transcript.entries.at(transcript.order.back()).find("status");
      if (last && last->is_string() && last->as_string() != "streaming") break;
    }
  }
  // Ends the long chat's stream so its items do not share the window with the timed snapshots.
  window->cancel(watch);

  bench::BridgeRequests bridge(program, folder, engine.port(), "chat-1");
  // Stops on a tool error, so a call that failed quickly cannot be counted as a fast one.
  auto request = [&](std::string_view method, std::string_view params) {
    auto line = bridge.request(method, params);
    if (line.find(R"("isError":true)") != std::string::npos) bench::die("tool error: " + line);
    return line;
  };
  // Opens a stream, takes its first item and cancels it. The cancel is inside the timed span, and
  // a stream left open would go on sending items into later rounds.
  auto bare_snapshot = [&](std::string_view method, std::string_view params) {
    auto w = id++;
    window->send(w, std::string(method), std::string(params));
    auto item = window->next_item(w);
    if (item.is_null()) bench::die("no snapshot of " + std::string(method));
    window->cancel(w);
  };
  request("initialize", R"({"protocolVersion":"2025-06-18"})");
  const std::string list_params = R"({"name":"list_chats","arguments":{"limit":500}})";
  const std::string read_params = R"({"name":"read_chat","arguments":{"chat":")" + talker + R"(","limit":500}})";
  request("tools/call", list_params);  // dials the engine; not measured

  std::vector<double> lists, bare_lists, reads, bare_reads;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    request("tools/call", list_params);
    lists.push_back(millis(Clock::now() - start));
    start = Clock::now();
    // The three snapshots are fetched one after the other, so the bare figure is the sum of three
    // round trips.
    bare_snapshot("WatchChats", "{}");
    bare_snapshot("WatchSpaces", "{}");
    bare_snapshot("WatchSessions", "{}");
    bare_lists.push_back(millis(Clock::now() - start));

    start = Clock::now();
    request("tools/call", read_params);
    reads.push_back(millis(Clock::now() - start));
    start = Clock::now();
    bare_snapshot("WatchChats", "{}");
    bare_snapshot("WatchDocMessages", R"({"chatId":")" + talker + R"("})");
    bare_reads.push_back(millis(Clock::now() - start));
  }

  // The bridge stops before the engine it talks to, and the folder goes only after the engine has
  // stopped using it.
  bridge.stop();
  window->send(id++, "StopEngine", "null");
  engine.wait_stopped();
  std::filesystem::remove_all(folder);

  const double list_ms = median(lists), list_bare = median(bare_lists);
  const double read_ms = median(reads), read_bare = median(bare_reads);
  // Each ratio divides two medians and is not a median of per-round ratios: 6 ms over 4 ms prints
  // 1.500. A bare median of zero prints 0.0 instead of dividing by it.
  std::printf("{\"rounds\":%d,\"chats\":%d,\"messages\":%zu,\"list_chats_ms\":%.2f,\"list_chats_bare_ms\":%.2f,"
              "\"list_chats_ratio\":%.3f,\"read_chat_ms\":%.2f,\"read_chat_bare_ms\":%.2f,\"read_chat_ratio\":%.3f}\n",
              rounds, chat_count, transcript.order.size(), list_ms, list_bare, list_bare > 0 ? list_ms / list_bare : 0.0,
              read_ms, read_bare, read_bare > 0 ? read_ms / read_bare : 0.0);
  return 0;
}
