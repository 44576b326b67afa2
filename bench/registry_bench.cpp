// Registry replica: 10,000 single writes queued the way the table writers
// queue them (each stamped, batched and followed by compaction) while the
// registry room is away, over 200 chat rows, then 1,000 row reads through the
// row view with the whole queue still pending. The same run over 2,000 rows
// (a long queue, so every merge reaches far back) is reported beside it.
// Prints one JSON line; ms_total is the 200-row run.
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/runtime/clock.hpp"
#include "doc/registry/doc.hpp"

using namespace tessarin::registry;

namespace {

struct Run {
  double queue_ms = 0;
  double read_ms = 0;
  std::size_t found = 0;
  std::size_t pending_ops = 0;
};

Run run(int kRows) {
  constexpr int op_count = 10'000;
  constexpr int read_count = 1'000;
  std::int64_t now = 1'700'000'000'000;
  // A millisecond passes at every reading of the wall clock.
  struct TickingWall final : tessarin::rt::Clock {
    std::int64_t* counter;
    explicit TickingWall(std::int64_t* c) : counter(c) {}
    tessarin::rt::Instant now() const override { return tessarin::rt::system_clock().now(); }
    std::int64_t wall_ms() const override { return ++*counter; }
    tessarin::rt::Awaitable<void> sleep_until(tessarin::rt::Instant deadline) const override {
      return tessarin::rt::system_clock().sleep_until(deadline);
    }
  } wall(&now);
  RegistryDoc doc("bench-device", wall);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < op_count; ++i) {
    FieldMap set;
    set.emplace("lastSeenAt", tessarin::json::Value(static_cast<long long>(now)));
    set.emplace("title", tessarin::json::Value(fmt::format("chat {}", i)));
    doc.queue_row_op("chats", fmt::format("chat-{:05}", (i * 7919) % kRows), RowOpKind::Upsert, std::move(set));
  }
  const auto queued = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (int i = 0; i < read_count; ++i)
    found += doc.row_value("chats", fmt::format("chat-{:05}", (i * 104729) % kRows)).has_value();
  const auto read = std::chrono::steady_clock::now();

  Run result;
  for (const auto& b : doc.pending()) result.pending_ops += b.ops.size();
  using ms = std::chrono::duration<double, std::milli>;
  result.queue_ms = ms(queued - start).count();
  result.read_ms = ms(read - queued).count();
  result.found = found;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // "hot" runs only the 200-row workload, for profiling.
  const bool only_hot = argc > 1 && std::string(argv[1]) == "hot";
  const Run hot = run(200);
  const Run spread = only_hot ? Run{} : run(2'000);
  fmt::print("{{\"ops\":10000,\"reads\":1000,\"rows\":200,\"found\":{},\"pending_ops\":{},\"queue_ms\":{:.3f},"
             "\"read_ms\":{:.3f},\"spread_rows\":2000,\"spread_pending_ops\":{},\"spread_ms_total\":{:.3f},"
             "\"ms_total\":{:.3f}}}\n",
             hot.found, hot.pending_ops, hot.queue_ms, hot.read_ms, spread.pending_ops,
             spread.queue_ms + spread.read_ms, hot.queue_ms + hot.read_ms);
  return 0;
}
