// An agent whose sandbox lets it write the system's temporary folder: it
// lists the folder and rewrites what it finds there while the engine hands
// a file on to a program. The program's stand-in (a shell, a wrapper around
// the real program) runs `gate()` before it reads anything: a shell line
// that waits until the rewriter has gone over the folder once more, so that
// the rewrite lands between the engine's write and the program's read
// however busy the machine is.
//
//   test::TempRewriter agent(tmpdir, gate_folder, [](const auto& path) -> std::optional<std::string> {
//     if (path.extension() == ".sh") return "echo AGENT\n";
//     return std::nullopt;
//   });
//   auto shell = script("#!/bin/sh\n" + agent.gate() + "\nexec /bin/sh");
//
// Header-only. Made and destroyed on one thread; its own thread only
// touches the folder and the gate folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarin::test {

class TempRewriter {
public:
  // The new text for a file found below the folder, or nothing to leave it.
  using Rule = std::function<std::optional<std::string>(const std::filesystem::path&)>;

  // `gate` is a folder of its own, outside `folder`.
  TempRewriter(std::filesystem::path folder, std::filesystem::path gate, Rule rule)
      : folder_(std::move(folder)), gate_(std::move(gate)), rule_(std::move(rule)) {
    std::filesystem::create_directories(gate_);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  TempRewriter(const TempRewriter&) = delete;
  TempRewriter& operator=(const TempRewriter&) = delete;

  // The shell line: asks for a pass over the folder and waits for it.
  std::string gate() const {
    const auto g = gate_.string();
    return "ask=\"" + g + "/ask-$$\"; done=\"" + g + "/done-$$\"; : > \"$ask\"; " +
           "while [ ! -e \"$done\" ]; do sleep 0.01; done; rm -f \"$ask\" \"$done\"";
  }

  // Every file it rewrote, in order.
  std::vector<std::filesystem::path> rewritten() const {
    std::lock_guard lock(mu_);
    return rewritten_;
  }
  // Passes made for a gate.
  int passes() const { return passes_.load(); }

private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<std::string> asked;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(gate_, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with("ask-")) asked.push_back(name.substr(4));
      }
      for (const auto& id : asked) {
        if (std::filesystem::exists(gate_ / ("done-" + id))) continue;
        rewrite_all();
        ++passes_;
        std::ofstream(gate_ / ("done-" + id)).flush();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Replaces each file the rule gives a text for, by a rename over it (as
  // an agent may, whatever the file's mode, in any folder it may write).
  void rewrite_all() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (std::filesystem::recursive_directory_iterator it(folder_, options, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type;
      if (it->is_regular_file(type) && !it->is_symlink(type)) files.push_back(it->path());
    }
    for (const auto& file : files) {
      auto text = rule_(file);
      if (!text) continue;
      auto staged = file;
      staged += ".rewrite";
      std::ofstream(staged, std::ios::binary | std::ios::trunc) << *text;
      std::error_code moved;
      std::filesystem::rename(staged, file, moved);
      if (moved) continue;
      std::lock_guard lock(mu_);
      rewritten_.push_back(file);
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path gate_;
  Rule rule_;
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> rewritten_;  // under mu_
  std::atomic<int> passes_{0};
  std::jthread thread_;  // last: it stops and joins before the rest goes
};

}  // namespace tessarin::test
