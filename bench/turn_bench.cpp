// A chat's turn through the session runtime: an agent that streams EVENTS
// agent events as fast as it can (text deltas, a tool call and its result
// every 50), folded into the chat document of a real chat document host and
// handed to the journal link; then, in a second chat, a turn in which the
// agent sends one event every PACE_US microseconds for PACED events, to see
// how long an event takes from the agent to the turn's fold and write, with
// a second turn of the same chat on the parked runtime. Prints its figures
// last as one JSON line.
//
//   turn_bench [--events=200000] [--paced=2000] [--pace_us=500]
//
// events_per_s: EVENTS over the time from the turn's start to its end (its
// status idle again); baseline_events_per_s: the same events folded and
// written straight into a chat document, without the runtime. p50_ms and
// p99_ms: from an event's send by the agent to its fold by the turn task,
// which writes the parts before it waits for more. Targets (Release):
// events_per_s at least 50,000, p99_ms at most 5.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env/environment.hpp"
#include "bench_flags.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/turn_message.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "harness/mock/mock_script.hpp"
#include "support/stub_harness.hpp"

using namespace tessarin;
using Clock = std::chrono::steady_clock;
namespace ev = doc::event;

namespace {


[[noreturn]] void die(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "turn_bench: %.*s: %s\n", static_cast<int>(what.size()), what.data(), why.c_str());
  std::exit(1);
}

// The events of one flood turn, numbered in their texts ("e<k> ...").
std::vector<doc::AgentEvent> flood(long events) {
  std::vector<doc::AgentEvent> out;
  out.reserve(static_cast<std::size_t>(events) + 1);
  for (long k = 0; k < events; ++k) {
    if (k % 50 == 48) out.push_back(harness::mock::exec_call("t" + std::to_string(k), "make test"));
    else if (k % 50 == 49) out.push_back(harness::mock::tool_ok("t" + std::to_string(k - 1)));
    else out.push_back(ev::TextDelta{"e" + std::to_string(k) + " reads the file. "});
  }
  return out;
}

// When each paced event was sent, by its number.
struct Stamps {
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  std::vector<double> latency_ms;
};

// The agent: a flood turn for the prompt "flood", else a paced one; then
// parked, and a paced turn for each further message.
class BenchAgent final : public test::StubHarness {
public:
  BenchAgent(long events, long paced, long pace_us, std::shared_ptr<Stamps> stamps)
      : StubHarness(doc::HarnessKind::Mock), events_(events), paced_(paced), pace_us_(pace_us),
        stamps_(std::move(stamps)) {}

  std::string display_name() const override { return "Bench"; }
  rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> run(harness::SessionStart start,
                                                                     harness::EventSink sink) override {
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = rt::channel<doc::AgentEvent>(256);
    auto work = session(std::move(start.prompt), std::move(sink), std::move(out.sender));
    [[maybe_unused]] auto task = rt::spawn(ex, std::move(work));
    co_return harness::stream_from(std::move(out.receiver));
  }

private:
  rt::Awaitable<void> session(std::string prompt, harness::EventSink sink, rt::Sender<doc::AgentEvent> out) {
    if (prompt == "flood") {
      auto list = flood(events_);  // named: GCC 12 ends a range's temporary at a co_await
      for (auto& e : list) {
        auto sent = co_await out.send(std::move(e));
        if (!sent) co_return;
      }
      auto finished = harness::mock::done();
      auto done = co_await out.send(std::move(finished));
      if (!done) co_return;
    } else {
      auto paced = co_await pace(out);
      if (!paced) co_return;
    }
    for (;;) {
      auto next = co_await sink.commands.recv();
      if (!next) co_return;
      auto paced = co_await pace(out);
      if (!paced) co_return;
    }
  }

  // PACED text deltas, one every PACE_US, each stamped as it is sent; then done.
  rt::Awaitable<bool> pace(rt::Sender<doc::AgentEvent>& out) {
    for (long k = 0; k < paced_; ++k) {
      co_await rt::sleep(rt::system_clock(), std::chrono::microseconds(pace_us_));
      std::size_t slot = 0;
      {
        std::lock_guard lock(stamps_->mutex);
        slot = stamps_->sent.size();
        stamps_->sent.push_back(Clock::now());
      }
      // Named: GCC 12 relocates a string built in the call's arguments bytewise.
      doc::AgentEvent delta = ev::TextDelta{"p" + std::to_string(slot) + " "};
      auto sent = co_await out.send(std::move(delta));
      if (!sent) co_return false;
    }
    auto last = harness::mock::done();
    auto done = co_await out.send(std::move(last));
    co_return done.has_value();
  }

  long events_;
  long paced_;
  long pace_us_;
  std::shared_ptr<Stamps> stamps_;
};

// Sees each event as the turn task folds it: the paced ones are timed.
class TimingJournal final : public engine::sessions::TurnJournal {
public:
  explicit TimingJournal(std::shared_ptr<Stamps> stamps) : stamps_(std::move(stamps)) {}
  void append(std::string_view, const doc::AgentEvent& event) override {
    const auto* delta = std::get_if<ev::TextDelta>(&event);
    if (!delta || delta->text.empty() || delta->text[0] != 'p') return;
    auto k = std::strtoul(delta->text.c_str() + 1, nullptr, 10);
    auto now = Clock::now();
    std::lock_guard lock(stamps_->mutex);
    if (k < stamps_->sent.size())
      stamps_->latency_ms.push_back(std::chrono::duration<double, std::milli>(now - stamps_->sent[k]).count());
  }

private:
  std::shared_ptr<Stamps> stamps_;
};

// Waits until the chat's status has left `from` and is idle again.
void wait_idle(engine::sessions::Sessions& sessions, std::string_view chat) {
  for (;;) {
    auto record = sessions.status_of(chat);
    if (record && record->status == engine::sessions::SessionStatus::Idle && record->last_turn_outcome) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[i];
}

// The same events folded and written straight into a document, as fast as
// they come: what the runtime adds its cost to.
double baseline_events_per_s(long events) {
  auto doc = doc::ChatDoc::init_meta("baseline");
  if (!doc) die("baseline document", doc.error().message());
  auto handle = (*doc)->begin_message("m", "bench-device", 1'700'000'000'000);
  if (!handle) die("baseline message", handle.error().message());
  auto list = flood(events);
  auto start = Clock::now();
  doc::TurnMessage turn;
  std::size_t unwritten = 0;
  for (const auto& e : list) {
    turn.apply_event(e);
    if (++unwritten == 256) {
      if (auto r = doc::write_message_parts(*handle, turn); !r) die("baseline write", r.error().message());
      unwritten = 0;
    }
  }
  if (auto r = (*doc)->finish_message_at(std::move(*handle), turn.parts, doc::MessageStatus::Complete, 1); !r)
    die("baseline finish", r.error().message());
  return static_cast<double>(events) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

using tessarin::bench::flag;

int main(int argc, char** argv) {
  const long events = flag(argc, argv, "--events", 200'000);
  const long paced = flag(argc, argv, "--paced", 2000);
  const long pace_us = flag(argc, argv, "--pace_us", 500);

  char folder_template[] = "/tmp/turn-bench-XXXXXX";
  const char* tmp = mkdtemp(folder_template);
  if (!tmp) die("temp folder", "mkdtemp failed");
  const std::filesystem::path folder = tmp;
  std::filesystem::create_directories(folder / "journals");

  auto stamps = std::make_shared<Stamps>();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto store = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  if (!store) die("docs store", store.error().text());
  auto host = engine::dochost::DocHost::create({.device_id = "bench-device",
                                                .docs = *store,
                                                .edge = std::nullopt,
                                                .registry = nullptr,
                                                .standalone = 0,
                                                .executor = runtime.executor(),
                                                .clock = rt::system_clock()});
  auto harnesses = std::make_shared<harness::HarnessRegistry>();
  harnesses->insert_ready(doc::HarnessKind::Mock, std::make_shared<BenchAgent>(events, paced, pace_us, stamps));
  auto sessions = engine::sessions::Sessions::create({.device_id = "bench-device",
                                                      .journal_dir = folder / "journals",
                                                      .journals = nullptr,
                                                      .run_gate = nullptr,
                                                      .scratch_root = folder / "scratch",
                                                      .env = env::Environment::from_process(),
                                                      .harnesses = harnesses,
                                                      .doc_host = host,
                                                      .limit_resumes = nullptr,
                                                      .mcp = std::nullopt,
                                                      .timings = {},
                                                      .executor = runtime.executor(),
                                                      .clock = rt::system_clock(),
                                                      .mirror_to_registry = false,
                                                      .journal = std::make_shared<TimingJournal>(stamps)});

  auto start_turn = [&](std::string chat, std::string prompt, std::string message_id) {
    harness::SessionStart request;
    request.prompt = std::move(prompt);
    request.cwd = folder.string();
    auto started = rt::block_on(runtime, sessions->start_turn({.chat_id = std::move(chat),
                                                              .kind = doc::HarnessKind::Mock,
                                                              .request = std::move(request),
                                                              .message_id = std::move(message_id)}));
    if (!started) die("start", started.error().message());
  };

  auto start = Clock::now();
  start_turn("bench-flood", "flood", "m-1");
  wait_idle(*sessions, "bench-flood");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  start_turn("bench-paced", "paced", "m-2");
  wait_idle(*sessions, "bench-paced");
  start_turn("bench-paced", "paced again", "m-3");
  wait_idle(*sessions, "bench-paced");
  std::vector<double> latencies;
  {
    std::lock_guard lock(stamps->mutex);
    latencies = stamps->latency_ms;
  }

  (void)rt::block_on(runtime, sessions->shut_down_all());
  (void)rt::block_on(runtime, host->shutdown());
  sessions.reset();
  host.reset();
  store->reset();
  runtime.shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  std::printf(
      "{\"events\":%ld,\"seconds\":%.3f,\"events_per_s\":%.0f,\"baseline_events_per_s\":%.0f,\"paced\":%zu,"
      "\"p50_ms\":%.3f,\"p99_ms\":%.3f}\n",
      events, seconds, static_cast<double>(events) / seconds, baseline_events_per_s(events), latencies.size(),
      percentile(latencies, 0.5), percentile(latencies, 0.99));
  return 0;
}
