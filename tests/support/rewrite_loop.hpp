// A build's churn in a checkout: files a thread keeps removing and writing
// back while the code under test reads the tree (a diff, a watch), as a
// build, a formatter or an agent does.
//
// Header-only. A RewriteLoop is made and destroyed on one thread; its own
// thread only writes the files it was given.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/git_repo.hpp"

namespace tessarin::test {

struct ChurnFile {
  std::filesystem::path path;
  std::string text;
};

// `small` text files and `large` ones of about 200 KB (which git maps whole
// when it hashes them), each committed with one text and then changed, so
// that every one of them is in the checkout's diff; their changed texts.
inline std::vector<ChurnFile> changed_files(GitRepo& repo, int small, int large) {
  std::vector<ChurnFile> files;
  for (int n = 0; n < small + large; ++n) {
    const bool big = n >= small;
    const auto name = big ? fmt::format("large/l{:03}.txt", n) : fmt::format("f{:04}.txt", n);
    std::string text;
    for (int line = 0; line < (big ? 2000 : 3); ++line) text += fmt::format("{} line {} {:>80}\n", name, line, "");
    std::filesystem::create_directories((repo.root() / name).parent_path());
    write_file(repo.root() / name, text);
    files.push_back(ChurnFile{repo.root() / name, text + "changed\n"});
  }
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "files"});
  for (const auto& file : files) write_file(file.path, file.text);
  return files;
}

// From construction to destruction its thread goes round `files`: a small
// one is removed and written again, a large one cut to nothing and written
// again in place. Each ends with its text.
class RewriteLoop {
public:
  explicit RewriteLoop(std::vector<ChurnFile> files)
      : files_(std::move(files)), thread_([this](std::stop_token stop) { churn(stop); }) {}
  RewriteLoop(const RewriteLoop&) = delete;
  RewriteLoop& operator=(const RewriteLoop&) = delete;

  // Rounds over every file done so far.
  int rounds() const { return rounds_.load(); }

private:
  void churn(std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& file : files_) {
        if (file.text.size() < 4096) std::filesystem::remove(file.path);
        std::ofstream(file.path, std::ios::binary | std::ios::trunc) << file.text;
      }
      ++rounds_;
    }
  }

  std::vector<ChurnFile> files_;
  std::atomic<int> rounds_{0};
  std::jthread thread_;  // last: it stops and joins before the files go
};

}  // namespace tessarin::test
