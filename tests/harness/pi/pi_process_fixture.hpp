// A fixture for tests that start the scripted fake Pi (fake_pi.mjs under
// the system's node) through the adapter's own launch.
#pragma once

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "harness/pi/process.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::pi::testing {

// Gives each test a temporary folder with a small script that starts the fake, and builds the
// environment, settings and launch that spawn_rpc takes. The fake's home, log and session folder
// all lie in that folder, so tests do not touch the user's own. A test may change the returned
// values before starting.
class FakePi : public ::testing::Test {
protected:
  // Writing to a child that has exited then returns an error instead of killing the test program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as in the engine

  harness::testing::TempDir dir;
  std::filesystem::path program = dir.script("bin/pi", std::string("exec node ") + FAKE_PI + " \"$@\"");
  std::filesystem::path log_path = dir / "pi-input.log";

  env::Environment environment(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"TMPDIR", dir.path().string()}};
    // Assigned after the defaults, so a caller's entry replaces one of the same name.
    for (auto& [k, v] : extra) vars[k] = v;
    return env::Environment::from(std::move(vars));
  }
  PiSettings settings(std::map<std::string, std::string> extra = {}) const {
    PiSettings s(environment(std::move(extra)), rt::system_clock());
    s.executable = program;
    return s;
  }
  PiLaunch launch(std::string mode = "turn") const {
    // A start fails if its working directory does not exist.
    std::filesystem::create_directories(dir / "repo");
    return PiLaunch{.cwd = dir / "repo",
                    .extra_args = {},
                    .mcp_server = std::nullopt,
                    .env = {{"FAKE_PI_MODE", std::move(mode)},
                            {"FAKE_PI_LOG", log_path.string()},
                            {"FAKE_PI_SESSION_DIR", (dir / "pi-sessions").string()}}};
  }
  // The lines the engine wrote to the fake, as JSON texts.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log_path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace tessarin::harness::pi::testing
