// Shared pieces of the Cursor adapter's tests: a pre-seeded install of the
// fake SDK (the real shim then runs against it), an adapter over a private
// home, adapters folder and state folder, and a started session with its
// channels.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "harness/cursor/cursor_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::cursor::testing {

// The test's side of one session: it sends prompts through inputs and reads events from stream.
// The two tokens are the ones that start() also puts into the sink given to the adapter.
struct Running {
  rt::Sender<SessionInput> inputs;
  rt::CancellationToken cancel;
  rt::CancellationToken shutdown;
  EventStreamPtr stream;
};

// Each test gets its own folder for home, adapters, state and logs. The usual order is seed_sdk(),
// then script(), whose result goes through environment() into the settings, then start() and
// until_done(), and at the end calls() to see what reached the SDK.
class CursorFixture : public ::testing::Test {
protected:
  // Writing to the pipe of a child that has already exited raises SIGPIPE, which by default would
  // kill the whole test program; ignored, the write fails with an error instead.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Must stay the first member: the paths below are initialized from it, and members are
  // initialized in the order of declaration.
  harness::testing::TempDir dir;
  std::filesystem::path adapters = dir / "adapters";
  std::filesystem::path state = dir / "state";
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path calls_log = dir / "fake-sdk-calls.jsonl";
  std::filesystem::path shim_log = dir / "fake-shim.log";

  // The pinned package folder with its marker and the fake SDK in place of
  // the real one.
  std::filesystem::path seed_sdk() const {
    // The same folder is spelled out in the relative paths below, so a new version has to be
    // changed in all of them and in the marker's content.
    auto package = adapters / "@cursor__sdk" / "1.0.32";
    dir.write("adapters/@cursor__sdk/1.0.32/.tessarin-install-ok", "1.0.32");
    std::ifstream in(FAKE_CURSOR_SDK, std::ios::binary);
    std::stringstream sdk;
    sdk << in.rdbuf();
    dir.write("adapters/@cursor__sdk/1.0.32/node_modules/@cursor/sdk/index.mjs", sdk.str());
    // Lets Node resolve an import of "@cursor/sdk" to the copied index.mjs and treat it as an ES
    // module.
    dir.write("adapters/@cursor__sdk/1.0.32/node_modules/@cursor/sdk/package.json",
              R"({"name":"@cursor/sdk","type":"module","exports":"./index.mjs"})");
    return package;
  }

  // Built from scratch and not from the process environment, so keys and settings of the developer
  // do not reach the adapter.
  env::Environment environment(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"TMPDIR", dir.path().string()},
                                            {"TESSARIN_ADAPTERS_DIR", adapters.string()},
                                            {"TESSARIN_CURSOR_STATE_DIR", state.string()}};
    // Applied last, so a test can replace one of the standard values as well as add to them.
    for (auto& [k, v] : extra) vars[k] = v;
    return env::Environment::from(std::move(vars));
  }

  // An adapter that runs the fake shim in `mode` instead of the real one.
  CursorSettings fake_shim_settings(const std::string& mode) const {
    CursorSettings s(environment(), rt::system_clock());
    // The mode is part of the script's name, so several modes can exist side by side. exec
    // replaces the shell with node, so signals sent to the child's process id reach the shim
    // itself, and "$@" passes the arguments on unchanged.
    s.executable_override = dir.script("bin/fake-shim-" + mode, "FAKE_SHIM_MODE=" + mode + " FAKE_SHIM_LOG=" +
                                                                    shim_log.string() + " exec node " +
                                                                    FAKE_CURSOR_SHIM + " \"$@\"");
    return s;
  }

  // The fake SDK's script for the next runs.
  std::map<std::string, std::string> script(const std::string& json_text) const {
    // The counter gives each script a new file, script-1.json and then script-2.json, so an
    // earlier one stays valid for a harness that still uses it.
    auto path = dir.write("script-" + std::to_string(++scripts_) + ".json", json_text);
    return {{"FAKE_CURSOR_SCRIPT", path.string()}, {"FAKE_CURSOR_LOG", calls_log.string()}};
  }

  SessionStart request(std::string prompt, std::map<std::string, std::string> env = {}) const {
    // The session's working folder has to exist before a process can be started in it.
    std::filesystem::create_directories(repo);
    SessionStart start;
    start.prompt = std::move(prompt);
    start.cwd = repo.string();
    start.env = std::move(env);
    return start;
  }

  // Splits one channel: the sender stays with the test, the receiver goes to the adapter. The
  // harness is taken by reference and must outlive the session.
  static rt::Awaitable<HarnessResult<Running>> start(CursorHarness& harness, SessionStart request) {
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    Running r;
    r.inputs = std::move(inputs.sender);
    EventSink sink;
    sink.commands = std::move(inputs.receiver);
    sink.cancel = r.cancel;
    sink.shutdown = r.shutdown;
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
      // Looks at the stored event, since e has been moved from by now.
      if (std::holds_alternative<doc::event::Done>(out.back())) break;
    }
    co_return out;
  }

  // Sends a prompt without images or new settings. The result of the send is dropped, so a test
  // has to notice a closed session from its events.
  static rt::Awaitable<void> say(Running& r, const char* text) {
    SessionInput input{text, {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(input));
    (void)co_await std::move(sending);
  }

  // Goes through JSON to get the type names as they are written out, which keeps the expected
  // lists readable.
  static std::vector<std::string> types(const std::vector<doc::AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      auto v = json::to_value(e);
      out.push_back(v.find("type")->as_string());
    }
    return out;
  }

  // The list must not be empty and must end with Done, otherwise std::get throws. The reference
  // points into the list, so the list has to outlive it.
  static const doc::event::Done& done(const std::vector<doc::AgentEvent>& events) {
    return std::get<doc::event::Done>(events.back());
  }

  // The fake SDK's record of calls, one JSON value each.
  std::vector<json::Value> calls(std::string_view name = {}) const {
    std::vector<json::Value> out;
    std::istringstream in(tessarin::test::read_file(calls_log));
    for (std::string line; std::getline(in, line);) {
      auto v = *json::parse(line);
      // An empty name returns all calls in the order of the log, and is tested first so that the
      // "call" field is then not looked up.
      if (name.empty() || v.find("call")->as_string() == name) out.push_back(std::move(v));
    }
    return out;
  }

  std::vector<std::string> shim_lines() const {
    std::vector<std::string> out;
    std::istringstream in(tessarin::test::read_file(shim_log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

private:
  // Mutable because script() is const, like the other helpers that write only to disk.
  mutable int scripts_ = 0;
};

}  // namespace tessarin::harness::cursor::testing
