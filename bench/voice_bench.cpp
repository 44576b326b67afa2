// Codex realtime voice on one core: a writer thread plays the app server
// over a pipe. Two figures, printed last as one JSON line:
//
//   translate_mb_per_s  output-audio notifications (24 kHz mono PCM chunks
//                       of 100 ms, Base64) read by the JSON-RPC client, routed
//                       to the voice router and translated, in megabytes of
//                       notification text per second of the worker's CPU
//   partial_p99_ms      a transcript delta from the moment the fake writes it
//                       to its partial event on the realtime link's bus
//                       (through the JSON-RPC client, the Codex voice task and
//                       the voice router), 99th percentile; the hub's queue and
//                       the WebSocket hop to the window are not in this figure
//
//   voice_bench [--chunks=20000] [--partials=2000]
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "bench_flags.hpp"
#include "engine/voice/codex_link.hpp"
#include "harness/codex/realtime_session.hpp"

using namespace tessarin;
namespace cv = harness::codex_voice;

namespace {

// Counts only the CPU time of the calling thread: other threads' work and time spent blocked are
// left out.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A pipe may take only part of a large text, so this goes on from where the last write stopped. It
// gives up silently on an error, and callers notice through missing events.
void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The closing newline ends the message, as each message takes one line. Base64 needs no JSON
// escaping.
std::string audio_line(const std::string& base64) {
  return R"({"jsonrpc":"2.0","method":"thread/realtime/outputAudio/delta","params":{"threadId":"th","audio":{"data":")" +
         base64 + R"(","sampleRate":24000,"numChannels":1,"itemId":"item-1"}}})" "\n";
}

// In each pair, [0] is the read end and [1] the write end. There is no destructor: the client's
// two ends pass to UniqueFd, and the functions below close the others by hand.
struct Pipes {
  int to_client[2];
  int from_client[2];
  Pipes() {
    if (::pipe2(to_client, O_CLOEXEC) != 0 || ::pipe2(from_client, O_CLOEXEC) != 0) std::abort();
  }
};

// Output audio through the client and the translator.
double translate_mb_per_s(long chunks) {
  Pipes p;
  // No worker threads, so the coroutines are left to the thread that calls block_on, which is the
  // thread whose CPU time is read.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  // The client writes into from_client and reads from to_client. UniqueFd takes over both ends, so
  // they must not be closed here again.
  auto started = harness::JsonRpcClient::start(runtime.executor(), fs::UniqueFd(p.from_client[1]),
                                               fs::UniqueFd(p.to_client[0]));
  auto router = rt::channel<harness::JsonRpcIncoming>(1024);
  auto guard = started.client.set_voice_router({std::move(router.sender)});
  // 100 ms of sound: 24,000 samples a second * 0.1 s * 2 bytes = 4800 bytes.
  std::string pcm(4800, '\0');
  // A repeating pattern instead of silence, so the Base64 text varies: i = 7 gives 259 & 255 = 3.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 37) & 0xff);
  const std::string line = audio_line(bytes::base64_encode(pcm));
  // Needs its own thread: a pipe holds a limited amount, so writing it all before anyone reads
  // would block for good.
  std::thread writer([&] {
    std::string batch;
    for (long i = 0; i < chunks; ++i) {
      batch += line;
      // Lines are gathered into batches just over 64 KiB, about ten at a time, to save system
      // calls.
      if (batch.size() > (1 << 16)) {
        write_all(p.to_client[1], batch);
        batch.clear();
      }
    }
    // Sends the last, partly filled batch; closing the write end afterwards lets the client see
    // the end of its input.
    write_all(p.to_client[1], batch);
    ::close(p.to_client[1]);
  });
  auto reading = [&]() -> rt::Awaitable<long> {
    long events = 0;
    std::uint64_t sequence = 0;
    while (events < chunks) {
      auto next = router.receiver.recv();
      auto message = co_await std::move(next);
      if (!message) break;
      const auto* note = std::get_if<harness::JsonRpcNotification>(&*message);
      if (!note) continue;
      // Only notifications that really translate are counted, so one that doesn't leaves the total
      // short and the function returns 0.
      if (cv::translate_notification("th", note->method, note->params, 1, sequence)) ++events;
    }
    co_return events;
  };
  // Read right around block_on, so building the line and setting up the client don't count.
  const double cpu_before = thread_cpu_seconds();
  auto counted = rt::block_on(runtime, reading());
  const double cpu = thread_cpu_seconds() - cpu_before;
  writer.join();
  ::close(p.from_client[0]);
  if (!counted || *counted != chunks) return 0;
  // The whole line counts, JSON envelope and Base64 included, not the decoded sound.
  return static_cast<double>(line.size()) * static_cast<double>(chunks) / 1e6 / cpu;
}

// A transcript delta from the pipe to the realtime link's bus.
double partial_p99_ms(long partials) {
  Pipes p;
  // One worker thread runs the client and the voice task while this thread writes deltas and
  // waits.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto ex = runtime.executor();
  auto started = harness::JsonRpcClient::start(ex, fs::UniqueFd(p.from_client[1]), fs::UniqueFd(p.to_client[0]));
  auto router = rt::channel<harness::JsonRpcIncoming>(1024);
  auto guard = started.client.set_voice_router({std::move(router.sender)});
  auto commands = rt::channel<cv::VoiceCommand>(8);
  rt::CancellationToken stop;
  cv::VoiceTaskInputs in{.client = started.client,
                         .incoming = std::move(router.receiver),
                         .thread_id = "th",
                         .context = {"/work", "openai"},
                         .commands = std::move(commands.receiver),
                         .clock = rt::system_clock(),
                         .stop = stop};
  // Subscribed before the inputs are moved into the task: afterwards in.events is gone from here,
  // and the task may already be sending.
  auto codex_events = in.events.subscribe();
  rt::TaskTracker tasks;
  (void)tasks.spawn(ex, cv::voice_session_task(std::move(in)));
  auto link = engine::voice::bridge_codex_voice(ex, tasks, commands.sender, std::move(codex_events));
  auto bus = link->events.subscribe();

  // The voice task passes realtime traffic on once media is up: start it
  // with a scripted answer first.
  std::thread server([&] {
    std::string line;
    char c = 0;
    // Reads up to the newline byte by byte, so nothing of the next request is swallowed. At the
    // end of the pipe the line is empty, doesn't parse, and the loop below returns.
    auto read_line = [&] {
      line.clear();
      while (::read(p.from_client[0], &c, 1) == 1 && c != '\n') line += c;
      return json::parse(line);
    };
    for (;;) {
      auto request = read_line();
      if (!request || !request->find("method")) return;
      const std::string method = request->find("method")->as_string();
      // Written back as JSON, so a numeric id stays a number and a text id keeps its quotes.
      const std::string id = json::write(*request->find("id"));
      auto reply = [&](const std::string& result) {
        write_all(p.to_client[1], R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n");
      };
      if (method == "account/read") reply(R"({"account":{"type":"chatgpt"}})");
      else if (method == "config/read") reply(R"({"config":{}})");
      else if (method == "thread/realtime/listVoices") reply(R"({"voices":{"v1":["cove"]}})");
      else if (method == "thread/realtime/start") {
        // The request is answered first; the started and sdp notifications follow, and the sdp
        // text carries the answer to the offer. The script is then done and the thread ends.
        reply("{}");
        write_all(p.to_client[1],
                  R"({"jsonrpc":"2.0","method":"thread/realtime/started","params":{"threadId":"th","version":"v3","realtimeSessionId":"s1"}})" "\n"
                  R"({"jsonrpc":"2.0","method":"thread/realtime/sdp","params":{"threadId":"th","sdp":"v=0 answer"}})" "\n");
        return;
      }
    }
  });
  // Sends the offer with a one-shot sender inside it and waits for the reply there. True only if
  // the reply holds a string; any other outcome makes the caller return -1.
  auto negotiate = [&]() -> rt::Awaitable<bool> {
    auto reply = rt::oneshot<engine::voice::NegotiateReply>();
    engine::voice::RealtimeCommand command =
        engine::voice::RealtimeNegotiate{std::move(reply.sender), "s1", 1, "v=0 offer", std::nullopt};
    auto sending = link->commands.send(std::move(command));
    if (!(co_await std::move(sending))) co_return false;
    auto answer = co_await reply.receiver.recv();
    co_return answer && std::holds_alternative<std::string>(*answer);
  };
  auto negotiated = rt::block_on(runtime, negotiate());
  server.join();
  if (!negotiated || !*negotiated) return -1;

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(partials));
  // The next delta is written only after the last one's partial has arrived, so each time is for a
  // single message with none queued ahead of it.
  for (long i = 0; i < partials; ++i) {
    const std::string note = R"({"jsonrpc":"2.0","method":"thread/realtime/item/transcript/delta","params":{"threadId":"th","delta":"word )" +
                             std::to_string(i) + R"( ","itemId":"item-1"}})" "\n";
    // Taken before the write, so the system call counts as part of the delay.
    const auto began = std::chrono::steady_clock::now();
    write_all(p.to_client[1], note);
    auto waiting = [&]() -> rt::Awaitable<bool> {
      for (;;) {
        auto item = co_await bus.recv();
        // Anything but an event in the first slot ends the wait as a failure; other kinds of event
        // are passed over until a partial comes.
        if (item.index() != 0) co_return false;
        if (std::holds_alternative<api::VoicePartial>(std::get<0>(item))) co_return true;
      }
    };
    auto got = rt::block_on(runtime, waiting());
    if (!got || !*got) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  // The shutdown order matters: the token, the pipe, the command sender and the link are all let
  // go before the wait for the tasks, since a task still waiting on one of them could keep that
  // wait from ending.
  stop.cancel();
  ::close(p.to_client[1]);
  { [[maybe_unused]] auto gone = std::move(commands.sender); }
  link.reset();
  (void)rt::block_on(runtime, tasks.wait());
  ::close(p.from_client[0]);
  std::sort(ms.begin(), ms.end());
  // The index is rounded down: 2000 samples give 1999 * 0.99 = 1979.01, so index 1979, with 20
  // slower ones above it. Needs at least one sample.
  return ms[static_cast<std::size_t>(static_cast<double>(ms.size() - 1) * 0.99)];
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader is gone then returns an error, which write_all handles, instead
  // of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const long chunks = tessarin::bench::flag(argc, argv, "--chunks", 20'000);
  const long partials = tessarin::bench::flag(argc, argv, "--partials", 2'000);
  const double mb = translate_mb_per_s(chunks);
  const double p99 = partial_p99_ms(partials);
  fmt::print("{} output-audio chunks translated; {} partials timed\n", chunks, partials);
  fmt::print(R"({{"translate_mb_per_s":{:.1f},"partial_p99_ms":{:.3f}}})" "\n", mb, p99);
  // The JSON line is printed even for a failed measurement, which shows as 0 or -1; the exit code
  // is what tells a calling script.
  return mb > 0 && p99 >= 0 ? 0 : 1;
}
