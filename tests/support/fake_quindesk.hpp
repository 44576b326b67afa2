// The fake desktop tool (fake_quindesk.py) for the computer-use tests: a
// scenario file it answers from and the log of its runs (argv, QUINDESK_
// variables, the home folder's mode), in a folder the object owns; the
// children its "linger" runs leave behind are killed when it goes.
//
// Header-only; one test thread.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::test {

class FakeQuindesk {
public:
  FakeQuindesk() { scenario("{}"); }
  ~FakeQuindesk() { end_lingering(); }
  FakeQuindesk(const FakeQuindesk&) = delete;
  FakeQuindesk& operator=(const FakeQuindesk&) = delete;

  std::filesystem::path program() const {
    return std::filesystem::path(TESSARIN_SOURCE_DIR) / "tests" / "support" / "fake_quindesk.py";
  }
  std::filesystem::path log_path() const { return dir_.path() / "runs.jsonl"; }
  std::filesystem::path scenario_path() const { return dir_.path() / "scenario.json"; }
  std::filesystem::path folder() const { return dir_.path(); }

  void scenario(const std::string& json) { std::ofstream(scenario_path(), std::ios::trunc) << json; }

  // The environment the tool needs beside the engine's own.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TESSARIN_QUINDESK", program().string()},
            {"FAKE_QUINDESK_LOG", log_path().string()},
            {"FAKE_QUINDESK_SCENARIO", scenario_path().string()}};
  }

  // Every run so far, oldest first.
  std::vector<json::Value> runs() const {
    std::vector<json::Value> out;
    auto text = fs::read_file(log_path()).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (auto v = json::parse(std::string_view(text).substr(at, end - at))) out.push_back(std::move(*v));
      at = end + 1;
    }
    return out;
  }
  // Each run's argv joined with spaces.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& run : runs()) {
      std::string line;
      if (const auto* argv = run.find("argv"); argv && argv->is_array())
        for (const auto& a : argv->as_array()) {
          if (!line.empty()) line += ' ';
          line += a.is_string() ? a.as_string() : json::write(a);
        }
      out.push_back(std::move(line));
    }
    return out;
  }
  void clear_log() { std::filesystem::remove(log_path()); }

  // Each "linger" run: the child it left holding its output, and its own pid.
  struct Lingering {
    pid_t child = 0;
    pid_t tool = 0;
  };
  std::vector<Lingering> lingering() const {
    std::vector<Lingering> out;
    std::istringstream lines(fs::read_file(dir_.path() / "lingering.pids").value_or(""));
    for (long child = 0, tool = 0; lines >> child >> tool;)
      out.push_back({static_cast<pid_t>(child), static_cast<pid_t>(tool)});
    return out;
  }
  void end_lingering() const {
    for (const auto& run : lingering())
      if (run.child > 0) ::kill(run.child, SIGKILL);
  }

private:
  TempDir dir_;
};

}  // namespace tessarin::test
