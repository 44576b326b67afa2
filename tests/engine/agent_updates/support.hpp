// Shared by the agent-update tests: agents that are `sh` scripts in a temp
// folder, a registry over them, a loopback fake of the npm registry, the
// GitHub API and download site and the ACP agent registry (Antigravity
// archives accepted from "downloads.example"), and the update service over
// all of it on a simulated clock.
#pragma once

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/task.hpp"
#include "engine/agent_updates/harness_updates.hpp"
#include "support/fake_http_server.hpp"
#include "support/stub_harness.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_updates::test_support {

// An agent whose program is a script (or missing).
class ScriptAgent final : public test::StubHarness {
public:
  ScriptAgent(HarnessKind kind, std::optional<std::filesystem::path> program)
      : StubHarness(kind), program_(std::move(program)) {}
  std::optional<std::filesystem::path> resolve_executable() const override { return program_; }

private:
  std::optional<std::filesystem::path> program_;
};

struct UpdatesFixture : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  rt::SimClock clock;
  test::TempDir dir;
  test::FakeHttpServer feeds;
  std::shared_ptr<harness::HarnessRegistry> registry = std::make_shared<harness::HarnessRegistry>();
  std::shared_ptr<http::Client> client =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  std::shared_ptr<HarnessUpdates> updates;

  ~UpdatesFixture() override {
    if (updates) rt::block_on(runtime, updates->shutdown());
    client->shutdown();
  }

  std::filesystem::path script(std::string_view name, std::string_view body) {
    auto path = dir.path() / "bin" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  void agent(HarnessKind kind, std::optional<std::filesystem::path> program) {
    harness::HarnessFactory factory;
    factory.info.id = kind;
    factory.info.name = std::string(proto::harness_display_name(kind));
    factory.available = [] { return true; };
    factory.make = [kind, program] {
      return harness::HarnessResult<harness::HarnessPtr>(std::make_shared<ScriptAgent>(kind, program));
    };
    registry->register_factory(kind, std::move(factory));
  }
  env::Environment environment() const {
    // The login shell's PATH is captured once per process: no test here
    // lets the machine's shell into the searches of later ones.
    return env::Environment::from({{"PATH", "/usr/bin:/bin"},
                                   {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                   {"TESSARIN_AGENT_NPM_REGISTRY", feeds.base()},
                                   {"TESSARIN_AGENT_GITHUB_API", feeds.base()},
                                   {"TESSARIN_AGENT_GITHUB_WEB", feeds.base()},
                                   {"TESSARIN_AGENT_ACP_REGISTRY", feeds.base()},
                                   {"TESSARIN_AGENT_ANTIGRAVITY_DOWNLOAD_HOST", "downloads.example"},
                                   {"TESSARIN_AGENT_HOMEBREW_API", feeds.base()}});
  }
  // Opens the service over the registered agents, all of them enabled.
  void open() {
    updates = HarnessUpdates::open({.data_dir = dir.path() / "data",
                                    .registry = registry,
                                    .enabled = registry->kinds(),
                                    .executor = runtime.executor(),
                                    .env = environment(),
                                    .clock = clock,
                                    .http = client});
  }
  // The work's value; a failure of the task itself fails the test.
  template <class T>
  auto run(rt::Awaitable<T> work) {
    auto done = rt::block_on(runtime, std::move(work));
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
    if constexpr (!std::is_void_v<typename decltype(done)::value_type>) return std::move(*done);
  }
  api::HarnessUpdate state(HarnessKind kind) { return updates->state_of(kind); }
  // Waits (real time, bounded) until `done` holds.
  template <class P>
  static bool eventually(P done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
};

}  // namespace tessarin::engine::agent_updates::test_support
