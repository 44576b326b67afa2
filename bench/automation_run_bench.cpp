// Scheduled automation runs end to end: the real engine program on loopback
// with the mock agent, AUTOMATIONS automations with once-schedules, each
// messaging a chat of its own that the benchmark watches with
// WatchDocMessages. Each schedule's `at` is set from its automation's jitter
// so that the due instants fall 100 ms apart, starting about 95 s after the
// saves (the jitter is up to 90 s). For each run it times the due instant to
// the first transcript item of its prompt in the watched chat: the
// scheduler's wake-up, the event's admission and the start pass (a few
// SQLite writes) and the QueueMessage path. Prints its figures last as one
// JSON line.
//
//   automation_run_bench [--automations=20] [ENGINE_PROGRAM]
//
// Target (Release): tick_to_first_item_p99_ms at most 50.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/time/rfc3339.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "engine/automations/schedules.hpp"
#include "support/rpc_client.hpp"

namespace {

using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
using tessarin::bench::slurp;
namespace json = tessarin::json;
using namespace std::chrono_literals;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Whether a watch item shows a user message (the run's prompt).
bool shows_user_message(const json::Value& item) {
  for (const char* key : {"reset", "upsert"}) {
    const auto* list = item.find(key);
    if (!list || !list->is_array()) continue;
    for (const auto& up : list->as_array()) {
      const auto* entry = key == std::string_view("reset") ? &up : up.find("entry");
      if (!entry) continue;
      const auto* role = entry->find("role");
      if (role && role->is_string() && role->as_string() == "user") return true;
    }
  }
  return false;
}

std::string automation_json(const std::string& id, const std::string& name, const std::string& chat,
                            const std::string& at) {
  std::string out = R"({"name":")" + name + R"(","projectId":"s1",)";
  if (!id.empty()) out += R"("id":")" + id + R"(",)";
  out += R"("triggers":[{"kind":"schedule","preset":"once","at":")" + at + R"("}],)";
  out += R"("action":{"kind":"message_chat","chat":")" + chat +
         R"(","harness":"mock","sandbox":"danger-full-access","prompt":"ping"},"delivery":{"notify":"never"}})";
  return out;
}

std::string id_of(const std::string& reply) {
  auto v = json::parse(reply);
  const auto* id = v ? v->find("id") : nullptr;
  if (!id || !id->is_string()) die("SaveAutomation: " + reply);
  return std::string(id->as_string());
}

}  // namespace

int main(int argc, char** argv) {
  const long count = std::clamp(flag(argc, argv, "--automations", 20), 1L, 100L);
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("automation-run-bench");
  std::vector<double> ticks;
  {
    Engine engine(program, folder);
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    const auto device = slurp(engine.data() / "device-id");
    const auto project = folder / "project";
    std::filesystem::create_directories(project);
    auto space = client.call(id++, "Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device +
                                                 R"(","path":")" + project.string() + R"("})");
    if (space != R"({"ok":true})") die("createSpace: " + space);
    (void)client.call(id++, "ConfigureAutomations", R"({"maxConcurrentRuns":10})");

    // Every chat watched before anything is due.
    std::map<std::uint64_t, long> watch_of;
    for (long i = 0; i < count; ++i) {
      const std::string chat = "bench-" + std::to_string(i);
      auto made = client.call(id++, "Mutate",
                              R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                  R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})");
      if (made != R"({"ok":true})") die("createChat: " + made);
      const auto watch = id++;
      client.send(watch, "WatchDocMessages", R"({"chatId":")" + chat + R"("})");
      watch_of[watch] = i;
    }

    // Saved with a far `at` to learn each id's jitter, then moved so that
    // the due instants (at + jitter) fall 100 ms apart.
    const auto base = std::chrono::time_point_cast<std::chrono::milliseconds>(tessarin::now_timestamp()) + 95s;
    const std::string far = tessarin::format_rfc3339(base + 1h);
    std::vector<tessarin::Timestamp> due(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
      const std::string chat = "bench-" + std::to_string(i);
      const std::string name = "Bench " + std::to_string(i);
      const std::string first = client.call(
          id++, "SaveAutomation", R"({"confirmFullAccess":true,"automation":)" + automation_json("", name, chat, far) + "}");
      const std::string aid = id_of(first);
      due[static_cast<std::size_t>(i)] = base + i * 100ms;
      const auto at = due[static_cast<std::size_t>(i)] - std::chrono::seconds{tessarin::engine::automations::jitter(aid)};
      const std::string moved =
          client.call(id++, "SaveAutomation",
                      R"({"confirmFullAccess":true,"automation":)" +
                          automation_json(aid, name, chat, tessarin::format_rfc3339(at)) + "}");
      (void)id_of(moved);
    }

    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    long remaining = count;
    const auto give_up = std::chrono::steady_clock::now() + 180s;
    while (remaining > 0 && std::chrono::steady_clock::now() < give_up) {
      auto item = client.item_within(1s);
      if (!item) continue;
      const auto arrived = tessarin::now_timestamp();
      const auto found = watch_of.find(item->first);
      if (found == watch_of.end()) continue;
      const auto i = static_cast<std::size_t>(found->second);
      if (seen[i] || !shows_user_message(item->second)) continue;
      seen[i] = true;
      --remaining;
      ticks.push_back(std::chrono::duration<double, std::milli>(arrived - due[i]).count());
    }
    if (remaining > 0) die(std::to_string(remaining) + " runs never reached their chat:\n" + slurp(folder / "engine.out"));
    client.send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("{\"automations\":%ld,\"tick_to_first_item_p50_ms\":%.3f,\"tick_to_first_item_p99_ms\":%.3f}\n", count,
              percentile(ticks, 0.50), percentile(ticks, 0.99));
  return 0;
}
