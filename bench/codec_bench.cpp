// Cost of reading and writing records against Boost.JSON's plain parse of the
// same text: a typical 300-byte params record, and a record carrying a 1 MiB
// string (read with one copy of its bytes: text -> value -> moved into the
// record). Prints the figures last as one JSON line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/json/codec.hpp"

namespace bench {

// Nested in QueueMessage as agentOrigin, so reading the small record also measures one record
// inside another. The member names and the JSON keys are tied together only by the macro below: a
// field added here and not listed there takes no part in reading or writing.
struct Origin {
  std::string device_id;
  std::optional<std::string> chat_id;
};
TESSARIN_JSON_RECORD(Origin, "AgentOrigin", (device_id, "deviceId", required), (chat_id, "chatId", default_absent));

// Travels as a string, not a number: "claude-code" in small_text becomes ClaudeCode. An enumerator
// needs its own pair in the list below to have a name in the JSON.
enum class Harness { ClaudeCode, Codex, Cursor, Mock };
TESSARIN_JSON_ENUM(Harness, (ClaudeCode, "claude-code"), (Codex, "codex"), (Cursor, "cursor"), (Mock, "mock"));

// The small workload's target. small_text fills all seven fields, so one read covers plain
// strings, an array, a bool, an enum and a nested record.
struct QueueMessage {
  std::string chat_id;
  std::string text;
  std::vector<std::string> attachments;
  bool wait_for_turn = false;
  std::optional<std::string> client_message_id;
  std::optional<Harness> harness;
  std::optional<Origin> agent_origin;
};
TESSARIN_JSON_RECORD(QueueMessage, "QueueMessageParams",
                     (chat_id, "chatId", required),
                     (text, "text", required),
                     (attachments, "attachments", defaulted),
                     (wait_for_turn, "waitForTurn", defaulted),
                     (client_message_id, "clientMessageId", default_absent),
                     (harness, "harness", default_absent),
                     (agent_origin, "agentOrigin", default_absent));

// The big workload's target. Nearly all of its cost lies in content, so the time mostly reflects
// how the string's bytes are handled rather than the field lookup.
struct Upload {
  std::string chat_id;
  std::string content;
};
TESSARIN_JSON_RECORD(Upload, "UploadChunkParams", (chat_id, "chatId", required), (content, "content", required));

// Holds every key of QueueMessage. Dropping an optional one would still give a readable record,
// but the timed read would do less work and no longer compare with earlier figures.
const std::string small_text =
    R"({"chatId":"chat-6f1c2a9e-4b7d-4e21-9c3a-1d5e8f0b2a7c","text":"Please make the retries use the )"
    R"(injectable clock.","attachments":["/uploads/2026/12/diagram.png"],"waitForTurn":true,)"
    R"("clientMessageId":"m-000187","harness":"claude-code","agentOrigin":{"deviceId":"dev-1",)"
    R"("chatId":"chat-2"}})";

// The fill is 1 << 20 = 1,048,576 letters with nothing to unescape; big_read checks for exactly
// this length, so the two must change together.
const std::string big_text = R"({"chatId":"chat-1","content":")" + std::string(1 << 20, 'a') + R"("})";

void small_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(small_text));
}

// Parses and fills the record on each pass, whereas small_parse stops at the Boost.JSON value. The
// difference between the two is the cost of the typed layer.
void small_read(benchmark::State& state) {
  for (auto _ : state) {
    auto params = tessarin::json::read<QueueMessage>(std::string_view(small_text));
    if (!params) state.SkipWithError(params.error().message().c_str());
    benchmark::DoNotOptimize(params);
  }
}

// The record is read once before the loop, so only the writing is timed.
void small_write(benchmark::State& state) {
  auto params = tessarin::json::read<QueueMessage>(std::string_view(small_text));
  for (auto _ : state) benchmark::DoNotOptimize(tessarin::json::write(*params));
}

void big_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(big_text));
}

void big_read(benchmark::State& state) {
  for (auto _ : state) {
    auto upload = tessarin::json::read<Upload>(std::string_view(big_text));
    // The length check catches a string that was cut short, which a successful result alone would
    // not show.
    if (!upload || upload->content.size() != (1u << 20)) state.SkipWithError("big record not read");
    benchmark::DoNotOptimize(upload);
  }
}

// The figures of the JSON line: each pair of workloads is timed in
// alternating rounds and the fastest round of each kept, so that load from
// other processes on the machine (which only ever slows a round down) falls
// on both sides alike and drops out of the ratio.
template <class A, class B>
std::pair<double, double> fastest_pair(A a, B b, std::size_t per_round, int rounds) {
  using clock = std::chrono::steady_clock;
  // Times a whole round and divides, since a single small call is too short for the clock. For
  // example, 2000 calls taking 3 ms in all give 1500 ns per call.
  auto time = [&](auto& f) {
    const auto start = clock::now();
    for (std::size_t i = 0; i < per_round; ++i) f();
    return std::chrono::duration<double, std::nano>(clock::now() - start).count() / static_cast<double>(per_round);
  };
  // Starts above any real timing, so the first round always replaces it. With rounds at 0 these
  // values would be returned as they are.
  double best_a = 1e300, best_b = 1e300;
  for (int r = 0; r < rounds; ++r) {
    best_a = std::min(best_a, time(a));
    best_b = std::min(best_b, time(b));
  }
  return {best_a, best_b};
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("small_parse", bench::small_parse);
  benchmark::RegisterBenchmark("small_read", bench::small_read);
  benchmark::RegisterBenchmark("small_write", bench::small_write);
  benchmark::RegisterBenchmark("big_parse", bench::big_parse)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("big_read", bench::big_read)->Unit(benchmark::kMillisecond);
  // Takes the library's own flags out of argv. A benchmark filter affects only the library's
  // table; the JSON figures below are timed separately and always printed.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  using namespace bench;
  // The same workloads again as plain callables, because fastest_pair has no benchmark::State to
  // give them. DoNotOptimize keeps the compiler from dropping results that nobody uses.
  auto parse_small = [] { benchmark::DoNotOptimize(boost::json::parse(small_text)); };
  auto read_small = [] { benchmark::DoNotOptimize(tessarin::json::read<QueueMessage>(std::string_view(small_text))); };
  const QueueMessage message = *tessarin::json::read<QueueMessage>(std::string_view(small_text));
  auto write_small = [&] { benchmark::DoNotOptimize(tessarin::json::write(message)); };
  auto parse_big = [] { benchmark::DoNotOptimize(boost::json::parse(big_text)); };
  auto read_big = [] { benchmark::DoNotOptimize(tessarin::json::read<Upload>(std::string_view(big_text))); };
  // The small pair makes 2000 x 40 = 80,000 calls of each workload. The big pair makes 10 x 40 =
  // 400, as each call handles a megabyte.
  const auto [small_parse_ns, small_read_ns] = fastest_pair(parse_small, read_small, 2000, 40);
  const auto [big_parse_ns, big_read_ns] = fastest_pair(parse_big, read_big, 10, 40);
  // Writing has no peer to compare with, so an empty callable fills the second place and its time
  // is thrown away.
  const auto [small_write_ns, unused] = fastest_pair(write_small, [] {}, 2000, 20);
  (void)unused;
  // read_ratio is reading over parsing: 1500 ns against 1000 ns prints 1.500. The big figures are
  // divided by 1e6 to turn nanoseconds into milliseconds.
  std::printf(
      "{\"small_parse_ns\":%.1f,\"small_read_ns\":%.1f,\"read_ratio\":%.3f,\"big_parse_ms\":%.4f,"
      "\"big_read_ms\":%.4f,\"small_write_ns\":%.1f}\n",
      small_parse_ns, small_read_ns, small_read_ns / small_parse_ns, big_parse_ns / 1e6, big_read_ns / 1e6,
      small_write_ns);
  return 0;
}
