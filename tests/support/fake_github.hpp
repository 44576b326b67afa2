// A fake GitHub that the real gh talks to, offline: fake_github.py serving
// plain HTTP on a unix socket, and a gh configuration folder (GH_CONFIG_DIR)
// whose config.yml sends every REST and GraphQL call of gh to that socket
// and whose hosts.yml signs github.com in as the fixture's viewer. The
// fixture is a JSON file that the fake reads for every request; every
// request is logged, one JSON line each.
//
// Header-only; the fake is started by the constructor and killed (by its
// pid) by the destructor. Needs /usr/bin/python3 with graphql-core and the
// source tree's tests/support folder (TESSARIN_SOURCE_DIR). An object is
// used by one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tessarin::test {

class FakeGithub {
public:
  explicit FakeGithub(const std::string& fixture_json, std::string viewer = "octo") : viewer_(std::move(viewer)) {
    std::filesystem::create_directories(config_dir());
    set_fixture(fixture_json);
    std::ofstream(config_dir() / "config.yml") << "http_unix_socket: " << socket().string() << "\n";
    sign_in();
    std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_github.py";
    std::vector<std::string> argv_s = {"/usr/bin/python3", script, socket().string(), fixture().string(),
                                       log().string()};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = (dir_ / "fake.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it has written its first line (the socket is bound then).
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (read_file(dir_ / "fake.out").find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the fake GitHub did not start: " << read_file(dir_ / "fake.out");
  }
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;
  ~FakeGithub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // What GH_CONFIG_DIR names for gh.
  std::filesystem::path config_dir() const { return dir_ / "gh"; }
  std::filesystem::path socket() const { return dir_ / "github.sock"; }
  std::filesystem::path fixture() const { return dir_ / "fixture.json"; }
  std::filesystem::path log() const { return dir_ / "requests.jsonl"; }

  void set_fixture(const std::string& json) {
    auto next = dir_ / "fixture.json.next";
    std::ofstream(next) << json;
    std::filesystem::rename(next, fixture());
  }
  void sign_in() {
    std::ofstream(config_dir() / "hosts.yml") << "github.com:\n    user: " << viewer_
                                              << "\n    oauth_token: gho_fake_token_of_the_fixture\n"
                                                 "    git_protocol: https\n";
  }
  void sign_out() { std::filesystem::remove(config_dir() / "hosts.yml"); }

  // Points gh run by this process at the fake, with `home` as HOME. A token
  // variable would bypass hosts.yml (and turn the disk cache off).
  void point_gh_here(const std::filesystem::path& home) const {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GH_CONFIG_DIR", config_dir().c_str(), 1);
    ::setenv("GH_NO_UPDATE_NOTIFIER", "1", 1);
    ::unsetenv("GH_TOKEN");
    ::unsetenv("GITHUB_TOKEN");
  }

  // Every request so far, one JSON text each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  std::size_t graphql_requests() const {
    std::size_t n = 0;
    for (const auto& line : requests())
      if (line.find("\"path\": \"/graphql\"") != std::string::npos) ++n;
    return n;
  }

private:
  TempDir dir_;
  std::string viewer_;
  pid_t pid_ = -1;
};

// A fixture of `count` open pull requests of `repository`, the newest first
// by number, authored by `author`.
inline std::string pull_request_fixture(const std::string& repository, int count, const std::string& author = "octo",
                                        const std::string& aliases = "[]") {
  std::string prs;
  for (int i = 1; i <= count; ++i) {
    char updated[32];
    std::snprintf(updated, sizeof updated, "2026-01-%02dT%02d:%02d:00Z", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
    prs += (i > 1 ? "," : "") + std::string(R"({"number":)") + std::to_string(i) + R"(,"title":"Change )" +
           std::to_string(i) + R"(","state":"OPEN","author":")" + author + R"(","updatedAt":")" + updated + "\"}";
  }
  return R"({"viewer":"octo","fail":null,"repositories":[{"nameWithOwner":")" + repository +
         R"(","aliases":)" + aliases + R"(,"pullRequests":[)" + prs + "]}]}";
}

}  // namespace tessarin::test
