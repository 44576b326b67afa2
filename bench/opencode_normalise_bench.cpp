// OpenCode's event stream through the SSE framer, the JSON reader, the
// event decoder and the part normaliser, on one core: a scripted turn of
// `/global/event` events as the server sends them (each wrapped in
// "payload"), fed in 16 KiB chunks. Two shapes of the same reply:
//
//   events_per_s       2,000 one-token `message.part.delta` events a turn,
//                      events framed, parsed and decoded per second
//                      (target: at least 200,000)
//   snapshot_mb_per_s  the same reply as 2,000 growing
//                      `message.part.updated` snapshots, megabytes (10^6
//                      bytes) of stream per second (target: at least 200)
//   api_events_per_s   the same reply from a server of the newer route set
//                      (`/api/event`: 2,000 `session.text.delta` events),
//                      framed, parsed, translated and decoded per second
//   events             agent events produced (a check that the work happened)
//
//   opencode_normalise_bench [--turns=5] [--deltas=2000]
//
// Prints its figures last as one JSON line.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "bench_flags.hpp"
#include "harness/opencode/decoder.hpp"
#include "harness/opencode/event_translator.hpp"
#include "harness/opencode/sse_framer.hpp"

using namespace tessarin;
using namespace tessarin::harness::opencode;
using tessarin::bench::flag;

namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

void event(std::string& out, const std::string& type, const std::string& properties) {
  out += R"(data: {"directory":"/work/repo","payload":{"type":")" + type + R"(","properties":)" + properties + "}}\n\n";
}

// One turn: busy, the assistant message, the reply (as deltas or as
// snapshots), the message's tokens, idle.
std::string turn_stream(long deltas, bool snapshots) {
  std::string out;
  event(out, "session.status", R"({"sessionID":"ses_root","status":{"type":"busy"}})");
  event(out, "message.updated", R"({"info":{"id":"msg_a","sessionID":"ses_root","role":"assistant"}})");
  const std::string words[] = {"The ", "parser ", "reads ", "each ", "token, ", "then ", "folds ", "it. "};
  std::string partial;
  for (long i = 0; i < deltas; ++i) {
    const std::string& word = words[i % 8];
    partial += word;
    if (snapshots) {
      event(out, "message.part.updated",
            R"({"part":{"id":"prt_1","sessionID":"ses_root","messageID":"msg_a","type":"text","text":)" + json_quoted(partial) + "}}");
    } else {
      event(out, "message.part.delta",
            R"({"sessionID":"ses_root","messageID":"msg_a","partID":"prt_1","field":"text","delta":)" + json_quoted(word) + "}");
    }
  }
  event(out, "message.updated",
        R"({"info":{"id":"msg_a","sessionID":"ses_root","role":"assistant","tokens":{"input":1200,"output":400,"cache":{"read":0,"write":0}},"time":{"completed":1}}})");
  event(out, "session.idle", R"({"sessionID":"ses_root"})");
  return out;
}

void api_event(std::string& out, const std::string& type, const std::string& data) {
  out += R"(data: {"type":")" + type + R"(","data":)" + data + "}\n\n";
}

// The same turn as the newer route set tells it.
std::string api_turn_stream(long deltas) {
  std::string out;
  const std::string ids = R"("sessionID":"ses_root","assistantMessageID":"msg_a")";
  api_event(out, "session.execution.started", R"({"sessionID":"ses_root"})");
  api_event(out, "session.step.started", "{" + ids + R"(,"model":{"providerID":"fake","id":"fake-model"}})");
  api_event(out, "session.text.started", "{" + ids + R"(,"ordinal":0})");
  const std::string words[] = {"The ", "parser ", "reads ", "each ", "token, ", "then ", "folds ", "it. "};
  std::string whole;
  for (long i = 0; i < deltas; ++i) {
    whole += words[i % 8];
    api_event(out, "session.text.delta", "{" + ids + R"(,"ordinal":0,"delta":)" + json_quoted(words[i % 8]) + "}");
  }
  api_event(out, "session.text.ended", "{" + ids + R"(,"ordinal":0,"text":)" + json_quoted(whole) + "}");
  api_event(out, "session.step.ended", "{" + ids + R"(,"tokens":{"input":1200,"output":400}})");
  api_event(out, "session.execution.succeeded", R"({"sessionID":"ses_root"})");
  return out;
}

struct Figures {
  double seconds = 0;
  std::size_t events_in = 0;
  std::size_t events_out = 0;
  std::size_t bytes = 0;
};

Figures run(const std::string& stream, long turns, bool api = false) {
  constexpr std::size_t chunk = 16 * 1024;
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  for (long t = 0; t < turns; ++t) {
    SseFramer framer;
    DecodeContext ctx;
    ctx.root_session_id = "ses_root";
    OpenCodeTurnState turn;
    ToolNameTable tools;
    SessionModelTable models;
    std::vector<std::string> texts;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      texts.clear();
      framer.feed(std::string_view(stream).substr(at, chunk), texts);
      for (const auto& text : texts) {
        auto value = json::parse(text);
        if (!value) continue;
        ++f.events_in;
        if (!api) {
          auto decoded = decode_event(*value, ctx, turn, now);
          f.events_out += decoded.events.size();
          continue;
        }
        for (auto& translated : dispatch_event(std::move(*value), tools, models)) {
          auto decoded = decode_event(translated, ctx, turn, now);
          f.events_out += decoded.events.size();
        }
      }
    }
    f.bytes += stream.size();
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long turns = flag(argc, argv, "--turns", 5);
  const long deltas = flag(argc, argv, "--deltas", 2000);
  const auto delta_stream = turn_stream(deltas, false);
  const auto snapshot_stream = turn_stream(deltas, true);
  const auto api_stream = api_turn_stream(deltas);
  (void)run(delta_stream, 1);  // warm-up
  const auto d = run(delta_stream, turns);
  const auto s = run(snapshot_stream, turns);
  const auto a = run(api_stream, turns, true);
  const double events_per_s = static_cast<double>(d.events_in) / d.seconds;
  const double mb_per_s = static_cast<double>(s.bytes) / 1e6 / s.seconds;
  fmt::print("deltas: {} events in {:.3f} s; snapshots: {:.1f} MB in {:.3f} s\n", d.events_in, d.seconds,
             static_cast<double>(s.bytes) / 1e6, s.seconds);
  const double api_events_per_s = static_cast<double>(a.events_in) / a.seconds;
  fmt::print(R"({{"events_per_s": {:.0f}, "snapshot_mb_per_s": {:.1f}, "api_events_per_s": {:.0f}, "events": {}}})"
             "\n",
             events_per_s, mb_per_s, api_events_per_s, d.events_out + s.events_out + a.events_out);
  return 0;
}
