// `SessionMock`: the mock agent's scripts served by an adapter that keeps
// its session between turns, as the real agents do (the mock adapter itself
// ends its run with every turn and never parks). One run takes its first
// prompt from the request and every further one from the sink's commands; a
// few prompts script what the tests need:
//
//   /hold      "holding", then waits: a further message is steered in
//              ("steered: <text>"), a cancel ends the turn interrupted
//   /quiet     "thinking quietly", then nothing until a message or a cancel
//   /tool      an exec tool call without result, then nothing
//   /limit     the first time: a usage limit resetting a minute later,
//              ending the turn errored; later like any prompt
//   /limit-untimed  the same, the limit saying nothing of its reset
//   /error m   the mock's error turn
//   /image p   a generated image at path p, then "drawn"
//   else       the mock agent's own reply script
//
// With `stubborn` set a run ignores its cancel and keeps its handles until
// `release()`. With `keeps_session` set a stop (the sink's `stop`) ends the
// turn interrupted and the run goes on, as OpenCode's does, after
// `stop_settles_after` (none: at once; the maximum: never). Counts its runs,
// the runs alive and the stops that reached it. Used from the test's one
// thread (the runtime has no workers).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"

namespace tessarin::engine::sessions::testing {

namespace ev = doc::event;
using doc::AgentEvent;

class SessionMock final : public harness::Harness {
public:
  explicit SessionMock(const rt::Clock& clock, doc::HarnessKind kind = doc::HarnessKind::Mock)
      : clock_(clock), kind_(kind) {}

  doc::HarnessKind kind() const override { return kind_; }
  std::string display_name() const override { return "Mock"; }
  bool is_available() const override { return true; }
  std::optional<std::filesystem::path> resolve_executable() const override { return program; }
  bool ends_turns_itself() const override { return false; }
  bool quiet_close_self_turns_only() const override { return false; }
  bool parkable_after_turn() const override { return true; }
  bool keeps_session_after_stop() const override { return keeps_session; }
  // Like an agent whose command line carries the approval mode: it keeps a
  // session for another prompt, applies a model or reasoning change itself,
  // and needs a new program for another folder or approval mode.
  bool same_launch_config(const harness::SessionStart& a, const harness::SessionStart& b) const override {
    return harness::Harness::same_launch_config(a, b) && a.auto_approve == b.auto_approve;
  }
  bool same_session_config(const harness::SessionStart& a, const harness::SessionStart& b) const override {
    return a.cwd == b.cwd && a.auto_approve == b.auto_approve;
  }
  rt::Awaitable<harness::HarnessResult<std::vector<harness::Model>>> discover_models() override {
    co_return std::vector<harness::Model>{};
  }
  harness::HarnessResult<std::optional<harness::ModelContext>> model_context() const override { return std::nullopt; }
  rt::Awaitable<harness::HarnessResult<harness::ModelCatalog>> refresh_model_catalog(bool) override {
    co_return harness::ModelCatalog{{}, "live"};
  }

  rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> run(harness::SessionStart start,
                                                                     harness::EventSink sink) override {
    ++runs;
    requests.push_back(start);
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = rt::channel<AgentEvent>(256);
    auto work = session(std::move(start), std::move(sink), std::move(out.sender));
    [[maybe_unused]] auto task = rt::spawn(ex, std::move(work));
    co_return harness::stream_from(std::move(out.receiver));
  }

  // Lets a stubborn run go.
  void release() { released_.notify_one(); }

  bool stubborn = false;
  bool keeps_session = false;
  rt::Duration stop_settles_after{};
  int stops = 0;
  // How long a run takes to report its session; and whether a resumed run
  // reports the session it resumed (as the real agents do) rather than a
  // new one.
  rt::Duration session_report_after{};
  bool keeps_resumed_session = false;
  std::optional<std::filesystem::path> program;
  int runs = 0;
  int alive = 0;
  std::vector<harness::SessionStart> requests;
  std::vector<harness::SessionInput> inputs;

private:
  rt::Awaitable<void> session(harness::SessionStart start, harness::EventSink sink, rt::Sender<AgentEvent> out) {
    ++alive;
    struct Alive {
      int& n;
      ~Alive() { --n; }
    } alive_guard{alive};
    if (session_report_after > rt::Duration::zero()) co_await rt::sleep(clock_, session_report_after);
    auto session_id = keeps_resumed_session && start.resume ? *start.resume : "mock-session-" + std::to_string(runs);
    ev::SessionStarted started{kind_, "mock-1", {}, start.cwd, std::move(session_id), ""};
    auto opened = co_await out.send(std::move(started));
    std::string prompt = start.prompt;
    for (bool going = opened.has_value(); going;) {
      going = co_await turn(prompt, sink, out);
      if (!going || (sink.cancel.is_cancelled() && !stubborn)) break;
      auto input = co_await sink.commands.recv();
      if (!input) break;
      inputs.push_back(*input);
      prompt = input->text;
    }
    if (stubborn) co_await released_.notified();
  }

  static rt::Awaitable<bool> send_all(rt::Sender<AgentEvent>& out, std::vector<AgentEvent> events) {
    for (auto& e : events) {
      auto sent = co_await out.send(std::move(e));
      if (!sent) co_return false;
    }
    co_return true;
  }

  // Runs one turn; false once its events have nowhere to go.
  rt::Awaitable<bool> turn(const std::string& prompt, harness::EventSink& sink, rt::Sender<AgentEvent>& out) {
    std::vector<AgentEvent> events;
    if (auto message = harness::error_command(prompt)) {
      events = {ev::Error{*message}, harness::mock::done(doc::DoneStatus::Errored)};
    } else if ((prompt == "/limit" || prompt == "/limit-untimed") && !limit_hit_) {
      limit_hit_ = true;
      std::optional<proto::UtcTime> resets;
      if (prompt == "/limit") resets = proto::UtcTime{Timestamp(std::chrono::milliseconds(clock_.wall_ms() + 60'000))};
      events = {ev::LimitReached{resets}, ev::Error{"usage limit reached"}, harness::mock::done(doc::DoneStatus::Errored)};
    } else if (prompt.starts_with("/image ")) {
      events = {ev::GeneratedImage{"img-1", prompt.substr(7), "picture.png", "image/png"},
                harness::mock::text_delta("drawn"), harness::mock::done()};
    } else if (prompt == "/hold" || prompt == "/quiet" || prompt == "/tool") {
      std::vector<AgentEvent> opening;
      if (prompt == "/tool") opening.push_back(harness::mock::exec_call("t-1", "sleep 1000"));
      else opening.push_back(harness::mock::text_delta(prompt == "/hold" ? "holding" : "thinking quietly"));
      auto opened = co_await send_all(out, std::move(opening));
      if (!opened) co_return false;
      auto steered = co_await wait_for_input(sink);
      if (!steered) {
        events = {harness::mock::done(doc::DoneStatus::Interrupted)};
      } else {
        inputs.push_back(*steered);
        events = {ev::Steered{}, harness::mock::text_delta("steered: " + steered->text), harness::mock::done()};
      }
    } else {
      events = harness::mock::base_script();
    }
    co_return co_await send_all(out, std::move(events));
  }

  // The next message, or none when the run is cancelled (a stubborn run
  // does not hear the cancel) or its commands end.
  rt::Awaitable<std::optional<harness::SessionInput>> wait_for_input(harness::EventSink& sink) {
    if (stubborn) co_return co_await sink.commands.recv();
    if (sink.stop) {
      rt::Select select;
      auto which = co_await select.ready(sink.commands, *sink.stop);
      if (which == 1 && sink.stop->try_take()) {
        ++stops;
        if (stop_settles_after == rt::Duration::max()) co_await released_.notified();
        else if (stop_settles_after > rt::Duration::zero()) co_await rt::sleep(clock_, stop_settles_after);
        co_return std::nullopt;
      }
      co_return co_await sink.commands.recv();
    }
    auto next = sink.commands.recv();
    auto got = co_await rt::with_cancel(sink.cancel, std::move(next));
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  const rt::Clock& clock_;
  doc::HarnessKind kind_;
  bool limit_hit_ = false;
  rt::Notify released_;
};

}  // namespace tessarin::engine::sessions::testing
