// The chat document's streaming path: an agent reply arriving as TICKS text
// deltas of DELTA characters each, folded into the turn's parts and written
// through write_message_parts into one streaming message, one call per tick
// (the session runtime's pace). Prints its figures last as one JSON line.
//
//   chatdoc_bench [--ticks=10000] [--delta=10] [--peer=1]
//
// us_per_tick covers folding the event, finding what changed, the text insert,
// the commit and the update's encoding (a local-update subscriber receives
// each commit's bytes, as the document store does); upd_bytes_per_tick is
// the mean update size; doc_bytes_estimate is the document's own estimate of
// the memory it occupies when the reply is complete. yjs_us_per_tick is the
// same ticks on Yjs in the same run (bench/crdt_peers/tick.mjs, warmed, the
// median of five runs; needs node and the pinned Yjs in the build folder's
// crdt_peers, which bench/crdt_compare installs), ratio_vs_yjs ours over
// it; both null without them or with --peer=0 (for profiling). Targets: at
// most 3 us and 40 bytes per tick.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bench_flags.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/records/turn_message.hpp"

using namespace tessarin::doc;
using Clock = std::chrono::steady_clock;

using tessarin::bench::flag;

namespace {

// Yjs's microseconds per tick on the same workload, from the peer script
// beside this build; none when it cannot run.
std::optional<double> yjs_us_per_tick(long ticks, long delta) {
  std::error_code ec;
  auto peers = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "crdt_peers";
  if (ec || !std::filesystem::exists(peers / "node_modules" / "yjs") || !std::filesystem::exists(peers / "tick.mjs")) {
    std::fprintf(stderr, "chatdoc_bench: no Yjs in %s (bench/crdt_compare installs it); its figure is left out\n",
                 peers.c_str());
    return std::nullopt;
  }
  std::string command = "node '" + (peers / "tick.mjs").string() + "' --ticks=" + std::to_string(ticks) +
                        " --delta=" + std::to_string(delta);
  std::FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  if (::pclose(out) != 0) {
    std::fprintf(stderr, "chatdoc_bench: the Yjs peer failed: %s\n", text.c_str());
    return std::nullopt;
  }
  constexpr std::string_view key = "\"yjs_us_per_tick\":";
  auto at = text.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const long ticks = flag(argc, argv, "--ticks", 10000);
  const long delta = flag(argc, argv, "--delta", 10);
  const bool peer = flag(argc, argv, "--peer", 1) != 0;
  auto doc = ChatDoc::init_meta("bench-chat");
  if (!doc) {
    std::fprintf(stderr, "chatdoc_bench: %s\n", doc.error().message().c_str());
    return 1;
  }
  auto handle = (*doc)->begin_message("m1", "device", 1);
  if (!handle) {
    std::fprintf(stderr, "chatdoc_bench: %s\n", handle.error().message().c_str());
    return 1;
  }
  std::size_t update_bytes = 0;
  long updates = 0;
  auto sub = (*doc)->document().subscribe_local_update([&](std::span<const std::uint8_t> update) {
    update_bytes += update.size();
    ++updates;
  });

  // The deltas are made before the clock starts: an adapter hands them over.
  std::vector<AgentEvent> events;
  events.reserve(static_cast<std::size_t>(ticks));
  for (long i = 0; i < ticks; ++i) {
    std::string text(static_cast<std::size_t>(delta), static_cast<char>('a' + i % 26));
    events.emplace_back(event::TextDelta{std::move(text)});
  }

  TurnMessage turn;
  auto start = Clock::now();
  for (const auto& e : events) {
    turn.apply_event(e);
    if (auto r = write_message_parts(*handle, turn); !r) {
      std::fprintf(stderr, "chatdoc_bench: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

  auto messages = (*doc)->read_messages();
  const auto* text = messages && messages->size() == 1 && messages->front().parts.size() == 1
                         ? std::get_if<part::Text>(&messages->front().parts.front())
                         : nullptr;
  if (!text || text->text.size() != static_cast<std::size_t>(ticks * delta)) {
    std::fprintf(stderr, "chatdoc_bench: the stored reply differs from the streamed one\n");
    return 1;
  }
  const double us_per_tick = us / static_cast<double>(ticks);
  auto yjs = peer ? yjs_us_per_tick(ticks, delta) : std::nullopt;
  std::string yjs_figures = "\"yjs_us_per_tick\":null,\"ratio_vs_yjs\":null";
  if (yjs && *yjs > 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "\"yjs_us_per_tick\":%.3f,\"ratio_vs_yjs\":%.3f", *yjs, us_per_tick / *yjs);
    yjs_figures = buf;
  }
  std::printf(
      "{\"ticks\":%ld,\"delta_chars\":%ld,\"commits\":%ld,\"us_per_tick\":%.3f,\"upd_bytes_per_tick\":%.1f,"
      "\"doc_bytes_estimate\":%zu,%s}\n",
      ticks, delta, updates, us_per_tick, static_cast<double>(update_bytes) / static_cast<double>(ticks),
      (*doc)->document().memory_estimate(), yjs_figures.c_str());
  return 0;
}
