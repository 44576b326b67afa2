// A long chat in a project with many others: the real engine program on
// loopback with the mock agent, one project (a space over a git checkout).
// In one run:
//
//   turns_alone_s        TURNS sequential mock turns (QueueMessage to the
//                        complete reply, the chat watched) in a project
//                        that holds no other chat
//   turns_with_chats_s   the same turns in a project that holds CHATS other
//                        chats, created first one `Mutate createChat` each
//                        (a few calls in flight, as fast as the engine
//                        answers)
//   turns_ratio          the second beside the first
//   warm_open_ms         with the engine still up: a new WatchDocMessages
//                        stream's first item, which holds every reply
//   restart_open_ms      the engine stopped and started again on that
//                        folder: WatchDocMessages sent as soon as the
//                        engine's socket accepts, to the first item that
//                        holds every reply (the call waits for the engine's
//                        start where the start holds it)
//   restart_open_from_start_ms   the same, from the start of the process
//   restart_open_once_ready_ms   started again once more: the same call
//                        made once EngineReady says ready
//
// Prints its figures last as one JSON line.
//
//   long_chat_bench [--turns=300] [--chats=10000] [--keep] [--reopen=FOLDER]
//                   [ENGINE_PROGRAM]
//
// --keep leaves the folders (their paths on standard error) for a profile
// of the engine started on them; --reopen=FOLDER runs only the restarts, on
// such a folder (with the --turns it was made with).
//
// Targets (Release, 10,000 other chats, 300 turns): turns_ratio at most 2,
// restart_open_ms at most 50.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
using tessarin::bench::slurp;
namespace json = tessarin::json;

constexpr std::string_view long_chat = "long-chat";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A checkout on branch main with one empty commit.
void make_checkout(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto at = " -C '" + folder.string() + "'";
  if (std::system(("git" + at + " init -q -b main").c_str()) != 0 ||
      std::system(("git" + at + " -c user.name=b -c user.email=b@e commit -q --allow-empty -m one").c_str()) != 0)
    die("git cannot make the project's checkout");
}

// What the watch items of one stream say of the assistant's replies: the
// ids seen complete, and the reply of the message sent last.
struct Replies {
  std::set<std::string> complete;
  std::set<std::string> known;  // replies of earlier turns
  std::string reply;
  bool reply_complete = false;

  void see(const json::Value& item) {
    for (const char* key : {"reset", "upsert", "append"}) {
      const auto* list = item.find(key);
      if (!list || !list->is_array()) continue;
      const bool whole = std::string_view(key) != "upsert";
      for (const auto& up : list->as_array()) {
        const auto* entry = whole ? &up : up.find("entry");
        if (!entry) continue;
        const auto* role = entry->find("role");
        if (!role || role->as_string() != "assistant") continue;
        const auto id = std::string(entry->find("id")->as_string());
        const auto* status = entry->find("status");
        const bool done = !status || status->as_string() == "complete";
        if (done) complete.insert(id);
        if (known.contains(id)) continue;
        reply = id;
        reply_complete = done;
      }
    }
  }
  void next_turn() {
    if (!reply.empty()) known.insert(reply);
    reply.clear();
    reply_complete = false;
  }
};

// Creates the project's space; its id is "bench-project".
void create_space(tessarin::test::RpcClient& client, std::uint64_t& id, Engine& engine,
                  const std::filesystem::path& project) {
  const auto device = slurp(engine.data() / "device-id");
  auto space = client.call(id++, "Mutate",
                           R"({"op":"createSpace","spaceId":"bench-project","deviceId":")" + device +
                               R"(","path":")" + project.string() + R"(","name":"project","gitDetected":true})");
  if (space.find("error") != std::string::npos || space.starts_with("err")) die("createSpace: " + space);
  // A window streaming a chat has focus: no desktop banner at each reply's end.
  auto focused = client.call(id++, "SetViewportFocus", R"({"viewportId":"bench","focused":true})");
  if (focused.empty() || focused[0] != '{' || focused.find("error") != std::string::npos)
    die("SetViewportFocus: " + focused);
}

std::string create_chat_params(std::string_view chat) {
  return std::string(R"({"op":"createChat","chatId":")") + std::string(chat) +
         R"(","spaceId":"bench-project","config":{"harness":"mock","sandbox":"workspace-write"}})";
}

// `count` chats in the project, a few calls in flight at a time.
void create_chats(tessarin::test::RpcClient& client, std::uint64_t& id, long count) {
  constexpr long in_flight = 16;
  const auto begin = Clock::now();
  for (long n = 1; n <= count;) {
    const long batch = std::min(in_flight, count - n + 1);
    const auto first = id;
    for (long k = 0; k < batch; ++k) {
      char chat[32];
      std::snprintf(chat, sizeof chat, "chat-%06ld", n + k);
      client.send(id++, "Mutate", create_chat_params(chat));
    }
    for (long answered = 0; answered < batch;) {
      auto frame = client.read(std::chrono::seconds(60));
      if (!frame) die("createChat: no answer");
      const auto* frame_id = frame->find("id");
      if (!frame_id || frame_id->as_uint() < first || frame->find("item")) continue;
      const auto* ok = frame->find("ok");
      if (!ok) die("createChat: " + json::write(*frame));
      ++answered;
    }
    n += batch;
    if (n % 1000 < in_flight)
      std::fprintf(stderr, "%ld chats created (%.1f s)\n", n - 1,
                   std::chrono::duration<double>(Clock::now() - begin).count());
  }
}

// The long chat created and TURNS mock turns run in it, one after another,
// each from QueueMessage to its complete reply: how long they took, in s.
double run_turns(tessarin::test::RpcClient& client, std::uint64_t& id, long turns) {
  auto made = client.call(id++, "Mutate", create_chat_params(long_chat), std::chrono::seconds(60));
  if (!made.starts_with(R"({"ok":true)")) die("createChat: " + made);
  const auto watch = id++;
  client.send(watch, "WatchDocMessages", std::string(R"({"chatId":")") + std::string(long_chat) + "\"}");
  Replies state;
  state.see(client.next_item(watch, std::chrono::seconds(60)));
  const auto queue = std::string(R"({"chatId":")") + std::string(long_chat) + R"(","text":"a short one"})";
  const auto begin = Clock::now();
  for (long t = 0; t < turns; ++t) {
    state.next_turn();
    auto queued = client.call(id++, "QueueMessage", queue, std::chrono::seconds(60));
    if (queued.empty() || queued[0] != '{') die("QueueMessage: " + queued);
    while (!state.reply_complete) {
      auto item = client.next_item(watch, std::chrono::seconds(60));
      if (item.is_null()) die("the watch went quiet");
      state.see(item);
    }
    if ((t + 1) % 50 == 0)
      std::fprintf(stderr, "  %ld turns (%.1f s)\n", t + 1, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  client.cancel(watch);
  return took;
}

// A new WatchDocMessages stream on the long chat: the time from the call to
// the first item after which the stream holds `turns` complete replies.
// With `one_more`, one more turn then runs and its reply must reach the same
// stream (a stream opened while the engine started goes on after it).
double open_long_chat(tessarin::test::RpcClient& client, std::uint64_t& id, long turns, bool one_more = false) {
  const auto watch = id++;
  const auto sent = Clock::now();
  client.send(watch, "WatchDocMessages", std::string(R"({"chatId":")") + std::string(long_chat) + "\"}");
  Replies state;
  while (state.complete.size() < static_cast<std::size_t>(turns)) {
    auto item = client.next_item(watch, std::chrono::seconds(60));
    if (item.is_null()) die("WatchDocMessages sent no item");
    state.see(item);
  }
  const double took = ms_since(sent);
  if (one_more) {
    const auto before = state.complete.size();
    const auto queue = std::string(R"({"chatId":")") + std::string(long_chat) + R"(","text":"one more"})";
    auto queued = client.call(id++, "QueueMessage", queue, std::chrono::seconds(60));
    if (queued.empty() || queued[0] != '{') die("QueueMessage: " + queued);
    while (state.complete.size() == before) {
      auto item = client.next_item(watch, std::chrono::seconds(60));
      if (item.is_null()) die("the reply after the restart never reached the stream");
      state.see(item);
    }
  }
  client.cancel(watch);
  return took;
}

void stop(tessarin::test::RpcClient& client, std::uint64_t& id, Engine& engine) {
  client.send(id++, "StopEngine", "null");
  engine.wait_stopped();
}

// A project with `others` chats and the long chat's turns: how long the
// turns took (s), and the warm open (ms).
struct Run {
  double turns_s = 0;
  double warm_open_ms = 0;
};

Run project_run(const std::filesystem::path& program, const std::filesystem::path& folder, long others, long turns) {
  const auto project = folder / "project";
  make_checkout(project);
  Engine engine(program, folder);
  std::uint64_t id = 1;
  auto connected = engine.connect(id);
  auto& client = *connected;
  create_space(client, id, engine, project);
  if (others > 0) create_chats(client, id, others);
  Run run;
  run.turns_s = run_turns(client, id, turns);
  std::fprintf(stderr, "%ld other chats: %ld turns in %.2f s\n", others, turns, run.turns_s);
  run.warm_open_ms = open_long_chat(client, id, turns);
  stop(client, id, engine);
  return run;
}

void remove_or_keep(const std::filesystem::path& folder, bool keep) {
  if (keep) {
    std::fprintf(stderr, "kept %s\n", folder.c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Started again on `folder`: the long chat's first transcript item holding
// every reply, asked as soon as the socket accepts (`after_ready` false) or
// once EngineReady says ready; ms from the call, and from the process's
// start.
struct Reopen {
  double open_ms = 0;
  double from_start_ms = 0;
};

Reopen reopen(const std::filesystem::path& program, const std::filesystem::path& folder, long turns,
              bool after_ready) {
  const auto start = Clock::now();
  Engine engine(program, folder);
  const auto port = engine.port();
  auto token = slurp(engine.data() / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  tessarin::test::RpcClient client(port, token);
  client.on_failure = [](const std::string& what) { die(what); };
  std::uint64_t id = 1;
  if (after_ready) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (client.call(id++, "EngineReady", "null") != R"({"ready":true})") {
      if (Clock::now() >= until) die("the engine never got ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto sent = Clock::now();
  Reopen out;
  out.open_ms = open_long_chat(client, id, turns, !after_ready);
  out.from_start_ms = out.open_ms + std::chrono::duration<double, std::milli>(sent - start).count();
  std::fprintf(stderr, "after a restart%s: open %.1f ms (%.1f ms from the process's start)\n",
               after_ready ? ", once ready" : "", out.open_ms, out.from_start_ms);
  stop(client, id, engine);
  return out;
}

// The value of "--name=TEXT" among the arguments; empty when absent.
std::string text_flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::string(arg.substr(name.size() + 1));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const long turns = std::max(1L, flag(argc, argv, "--turns", 300));
  const long chats = std::max(0L, flag(argc, argv, "--chats", 10000));
  const bool keep = std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--keep"; });
  const auto program = tessarin::bench::engine_program(argc, argv);

  // --reopen=FOLDER: only the restarts, on a folder an earlier run kept.
  const auto kept = text_flag(argc, argv, "--reopen");
  Run alone, crowded;
  std::filesystem::path folder = kept;
  if (kept.empty()) {
    const auto alone_folder = tessarin::bench::temp_folder("long-chat-alone");
    alone = project_run(program, alone_folder, 0, turns);
    remove_or_keep(alone_folder, keep);
    folder = tessarin::bench::temp_folder("long-chat-bench");
    crowded = project_run(program, folder, chats, turns);
  }
  const auto at_once = reopen(program, folder, turns, false);
  const auto once_ready = reopen(program, folder, turns, true);
  if (kept.empty()) remove_or_keep(folder, keep);

  const double ratio = alone.turns_s > 0 ? crowded.turns_s / alone.turns_s : 0;
  std::printf("{\"bench\":\"long_chat_bench\",\"turns\":%ld,\"other_chats\":%ld,\"turns_alone_s\":%.3f,"
              "\"turns_with_chats_s\":%.3f,\"turns_ratio\":%.2f,\"warm_open_alone_ms\":%.1f,\"warm_open_ms\":%.1f,"
              "\"restart_open_ms\":%.1f,\"restart_open_from_start_ms\":%.1f,\"restart_open_once_ready_ms\":%.1f}\n",
              turns, chats, alone.turns_s, crowded.turns_s, ratio, alone.warm_open_ms, crowded.warm_open_ms,
              at_once.open_ms, at_once.from_start_ms, once_ready.open_ms);
  return 0;
}
