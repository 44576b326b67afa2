// Shared pieces of the ACP adapter's tests: an adapter over the scripted
// fake agent (or a real agent program), a started run with its channels,
// a user stand-in for permission questions, and readers of the fake's log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"
#include "harness/acp/acp_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/proc_table.hpp"

namespace tessarin::harness::acp::testing {

namespace ev = doc::event;
using namespace std::chrono_literals;

// Answers every question with `label`, or leaves it unanswered when
// `label` is empty; records what it was asked.
class ScriptedUser final : public UserInputRequester {
public:
  explicit ScriptedUser(std::string label) : label_(std::move(label)) {}
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    auto [tx, rx] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    std::lock_guard lock(mutex_);
    asked_.insert(asked_.end(), questions.begin(), questions.end());
    if (!label_.empty()) tx.send({doc::UserInputAnswer{questions.front().id, {label_}}});
    // Without a label the sender is dropped: the question ends unanswered.
    return std::move(rx);
  }
  std::vector<doc::UserInputQuestion> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

private:
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<doc::UserInputQuestion> asked_;
};

struct Running {
  rt::Sender<SessionInput> inputs;
  rt::CancellationToken cancel;
  rt::CancellationToken shutdown;
  // The owner's stop of the running turn, the run going on.
  std::shared_ptr<rt::Notify> interrupt = std::make_shared<rt::Notify>();
  EventStreamPtr stream;
};

class AcpFixture : public ::testing::Test {
protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  harness::testing::TempDir dir;
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path log = dir / "agent-log.jsonl";

  env::Environment environment(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"TMPDIR", dir.path().string()},
                                            {"TESSARIN_ADAPTERS_DIR", (dir / "adapters").string()}};
    for (auto& [k, v] : extra) vars[k] = v;
    return env::Environment::from(std::move(vars));
  }

  // A definition whose program is the scripted fake, with short timings.
  AcpAgent fake_agent(AcpAgent agent = hermes_agent()) const {
    agent.executable = std::filesystem::path(FAKE_ACP_AGENT);
    agent.timings.handshake = 5s;
    agent.timings.stop_grace = 300ms;
    agent.timings.kill_grace = 300ms;
    return agent;
  }

  SessionStart request(std::string prompt, const std::string& scenario, bool auto_approve = false) const {
    std::filesystem::create_directories(repo);
    SessionStart start;
    start.prompt = std::move(prompt);
    start.cwd = repo.string();
    start.auto_approve = auto_approve;
    start.env = {{"FAKE_ACP_SCENARIO", scenario}, {"FAKE_ACP_LOG", log.string()}};
    return start;
  }

  static rt::Awaitable<HarnessResult<Running>> start(Harness& harness, SessionStart request,
                                                     std::shared_ptr<UserInputRequester> user = {}) {
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    Running r;
    r.inputs = std::move(inputs.sender);
    EventSink sink;
    sink.input = std::move(user);
    sink.commands = std::move(inputs.receiver);
    sink.cancel = r.cancel;
    sink.shutdown = r.shutdown;
    sink.stop = r.interrupt;
    auto running = harness.run(std::move(request), std::move(sink));
    auto stream = co_await std::move(running);
    if (!stream) co_return harness_fail(std::move(stream.error()));
    r.stream = std::move(*stream);
    co_return std::move(r);
  }

  // Events up to and including the next top-level `done` (or the end).
  static rt::Awaitable<std::vector<doc::AgentEvent>> until_done(Running& r) {
    std::vector<doc::AgentEvent> out;
    while (auto e = co_await r.stream->next()) {
      out.push_back(std::move(*e));
      if (std::holds_alternative<ev::Done>(out.back())) break;
    }
    co_return out;
  }
  // Events up to the first of type `type` (included).
  static rt::Awaitable<std::vector<doc::AgentEvent>> until(Running& r, std::string_view type) {
    std::vector<doc::AgentEvent> out;
    while (auto e = co_await r.stream->next()) {
      out.push_back(std::move(*e));
      if (json::to_value(out.back()).find("type")->as_string() == type) break;
    }
    co_return out;
  }
  static rt::Awaitable<std::vector<doc::AgentEvent>> rest(Running& r) {
    std::vector<doc::AgentEvent> out;
    while (auto e = co_await r.stream->next()) out.push_back(std::move(*e));
    co_return out;
  }
  // The rest of a run whose clock the test holds still: the run's end
  // waits on that clock (the agent's exit is looked for every few
  // milliseconds of it once the agent is signalled), so the clock moves on
  // in small steps until the stream ends.
  static rt::Awaitable<std::vector<doc::AgentEvent>> rest_moving(Running& r, rt::SimClock& clock) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    auto ticking = rt::spawn(ex, [&clock, ended]() -> rt::Awaitable<void> {
      while (!ended->load()) {
        clock.advance(10ms);
        co_await rt::sleep(rt::system_clock(), 1ms);
      }
    });
    auto out = co_await rest(r);
    ended->store(true);
    (void)co_await ticking.join();
    co_return out;
  }
  static rt::Awaitable<void> say(Running& r, std::string text) {
    SessionInput input{std::move(text), {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(input));
    (void)co_await std::move(sending);
  }

  // A message that also changes the run's settings.
  static rt::Awaitable<void> say_with(Running& r, std::string text, SessionStart settings) {
    SessionInput input{std::move(text), {}, std::nullopt, std::move(settings)};
    auto sending = r.inputs.send(std::move(input));
    (void)co_await std::move(sending);
  }

  static std::vector<std::string> types(const std::vector<doc::AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::to_value(e).find("type")->as_string());
    return out;
  }
  static std::string text_of(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events)
      if (auto* t = std::get_if<ev::TextDelta>(&e)) out += t->text;
    return out;
  }
  static const ev::Done& last_done(const std::vector<doc::AgentEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (auto* d = std::get_if<ev::Done>(&*it)) return *d;
    throw std::runtime_error("no done event");
  }

  // What the fake agent read, optionally only the messages of `method`.
  std::vector<json::Value> received(std::string_view method = {}) const {
    std::vector<json::Value> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (!v) continue;
      const auto* m = v->find("method");
      if (method.empty() || (m != nullptr && m->is_string() && m->as_string() == method)) out.push_back(std::move(*v));
    }
    return out;
  }
  std::optional<pid_t> agent_pid() const {
    for (const auto& v : received())
      if (const auto* pid = v.find("pid")) return static_cast<pid_t>(pid->as_uint());
    return std::nullopt;
  }
  // Whether the process is gone (a zombie counts as gone: nothing runs).
  static bool process_gone(pid_t pid) {
    const auto stat = test::proc_stat(pid);
    return !stat || stat->state == 'Z';
  }
};

}  // namespace tessarin::harness::acp::testing
