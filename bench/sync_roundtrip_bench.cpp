// Two engine programs of one account against the loopback fake sync
// service: a chat made on A, its mock turn held after the first message so
// that what follows stays queued. Each of MESSAGES messages queued on A is
// timed from the QueueMessage call to the WatchQueue item that shows it on
// A (the local commit) and to the one on B (after A's push, the service's
// write and broadcast, B's import), in the same run. Prints its figures last
// as one JSON line: local_p99_ms, roundtrip_p99_ms and sync_extra_p99_ms
// (the p99 of each message's difference between the two).
//
//   sync_roundtrip_bench [--messages=200] [ENGINE_PROGRAM]
//
// Five messages before those are sent and not counted (the first import on
// B after its join opens what the rest reuse).
//
// The program defaults to tessarin-engine beside this benchmark; each
// engine runs with a temporary HOME and data folder and an ephemeral port.
// Target (Release): sync_extra_p99_ms at most 15.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
using tessarin::bench::slurp;
namespace json = tessarin::json;

constexpr const char* token = "bench-sync-token";
constexpr const char* chat = "chat-bench";

// When each queued message id first showed in one engine's WatchQueue,
// read on a thread of its own so that the other side's reads never delay
// the stamp.
class QueueWatch {
public:
  QueueWatch(Engine& engine, std::uint64_t& id) : client_(engine.connect(id)), stream_(id++) {
    client_->send(stream_, "WatchQueue", std::string(R"({"chatId":")") + chat + R"("})");
    reader_ = std::thread([this] { read(); });
  }
  ~QueueWatch() { reader_.join(); }
  // The reader ends at the next item (see `last`).
  void finish() { stop_ = true; }
  // The time `message` first showed, once it did (`limit` at most).
  std::optional<Clock::time_point> wait(const std::string& message, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!seen_.wait_for(lock, limit, [&] { return shown_.contains(message) || failed_; })) return std::nullopt;
    auto it = shown_.find(message);
    if (it == shown_.end()) return std::nullopt;
    return it->second;
  }
  // Whether the queue is empty in the latest item.
  bool empty_now(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, limit, [&] { return last_empty_ || failed_; }) && last_empty_;
  }

private:
  void read() {
    while (!stop_) {
      // A read that times out leaves the client unusable: the limit is
      // long, and the bench ends its readers with one last message.
      auto item = client_->next_item(stream_, 60s);
      const auto at = Clock::now();
      if (item.is_null()) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        seen_.notify_all();
        return;
      }
      const auto* items = item.find("items");
      std::lock_guard lock(mutex_);
      last_empty_ = items && items->as_array().empty();
      if (items)
        for (const auto& entry : items->as_array())
          if (const auto* id = entry.find("id")) shown_.emplace(std::string(id->as_string()), at);
      seen_.notify_all();
    }
  }

  std::unique_ptr<tessarin::test::RpcClient> client_;
  std::uint64_t stream_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable seen_;
  std::map<std::string, Clock::time_point> shown_;
  bool last_empty_ = false;
  bool failed_ = false;
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = flag(argc, argv, "--messages", 200);
  const auto program = tessarin::bench::engine_program(argc, argv);
  tessarin::test::FakeSync fake;
  // The first message's turn holds after its user message for the whole
  // run, so every later message stays queued.
  const std::map<std::string, std::string> env{{"TESSARIN_EDGE_URL", fake.base()},
                                               {"TESSARIN_EDGE_TOKEN", token},
                                               {"TESSARIN_ORG_ID", "org-bench"},
                                               {"TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS", "600000"}};
  Engine a(program, tessarin::bench::temp_folder("sync-roundtrip-a"), env);
  Engine b(program, tessarin::bench::temp_folder("sync-roundtrip-b"), env);
  std::uint64_t id = 1;
  auto caller = a.connect(id);
  auto b_caller = b.connect(id);
  const auto device_a = trimmed(slurp(a.data() / "device-id"));
  auto made = caller->call(id++, "Mutate",
                           std::string(R"({"op":"createChat","chatId":")") + chat + R"(","deviceId":")" + device_a +
                               R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})");
  if (made != R"({"ok":true})") die("createChat: " + made);

  // B learns of the chat through the registry room before it watches it.
  const auto until = Clock::now() + 60s;
  for (;;) {
    b_caller->send(id, "WatchChats", "null");
    const auto listed = json::write(b_caller->next_item(id, 5s));
    b_caller->cancel(id++);
    if (listed.find(chat) != std::string::npos) break;
    if (Clock::now() > until) die("B never listed the chat:\n" + slurp(b.dir / "engine.out"));
    std::this_thread::sleep_for(50ms);
  }

  QueueWatch on_a(a, id);
  QueueWatch on_b(b, id);
  // The first message starts the turn, which then holds; it leaves the queue.
  auto queue = [&](const std::string& text) {
    auto queued = caller->call(id++, "QueueMessage", std::string(R"({"chatId":")") + chat + R"(","text":")" + text + "\"}");
    auto parsed = json::parse(queued);
    if (!parsed || !parsed->find("id")) die("QueueMessage: " + queued);
    return std::string(parsed->find("id")->as_string());
  };
  // A watch item is the queue's latest state: the first message may come
  // and go between two items (or before the first publication), so its
  // turn is seen by its user message in the chat, and then the queue as
  // empty.
  queue("hold");
  const auto turn = id++;
  caller->send(turn, "WatchDocMessages", std::string(R"({"chatId":")") + chat + R"("})");
  const auto started = caller->item_where(turn, [](const json::Value& item) {
    return json::write(item).find(R"("text":"hold")") != std::string::npos;
  });
  if (started.is_null()) die("the first message never started a turn on A");
  caller->cancel(turn);
  if (!on_a.empty_now(20s)) die("the first message never left A's queue");

  std::vector<double> local, roundtrip, extra;
  // The first few are not counted: B's first import of the chat's rows
  // after its join pays for opening what the rest reuse.
  constexpr long warm_up = 5;
  for (long i = 0; i < warm_up + messages; ++i) {
    const auto t0 = Clock::now();
    const auto message = queue("message " + std::to_string(i));
    const auto at_a = on_a.wait(message, 20s);
    if (!at_a) die("A's queue never showed " + message);
    const auto at_b = on_b.wait(message, 20s);
    if (!at_b) die("B's queue never showed " + message + ":\n" + slurp(b.dir / "engine.out").substr(0, 20000));
    if (i < warm_up) continue;
    local.push_back(ms(*at_a - t0));
    roundtrip.push_back(ms(*at_b - t0));
    extra.push_back(ms(*at_b - *at_a));
  }
  on_a.finish();
  on_b.finish();
  const auto last = queue("last");
  (void)on_a.wait(last, 20s);
  (void)on_b.wait(last, 20s);
  std::printf("{\"messages\":%ld,\"local_p99_ms\":%.2f,\"roundtrip_p99_ms\":%.2f,\"sync_extra_p99_ms\":%.2f}\n", messages,
              p99(local), p99(roundtrip), p99(extra));
  std::fflush(stdout);
  return 0;
}
