// A file of a git folder that an agent keeps replacing by rename (its
// `config`, a worktree's `commondir`), alternating two texts, and the
// repository of the promisor attack: a branch `ghost` whose commit object
// is gone, and a configuration that makes origin a promisor remote, names an
// upload-pack program for it and turns the file transport on by its own
// name. A git that reads the hostile text and looks the commit up fetches
// it lazily, and so runs the program.
#pragma once

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/git_repo.hpp"
#include "support/planted_programs.hpp"

namespace tessarin::test {

// Swaps `path` between `first` and `second` (first comes first) every
// `period` from its construction to its destruction.
class AlternatingFile {
 public:
  AlternatingFile(std::filesystem::path path, std::string first, std::string second,
                 std::chrono::microseconds period)
      : path_(std::move(path)), first_(std::move(first)), second_(std::move(second)) {
    swapper_ = std::thread([this, period] {
      auto next = path_;
      next += ".next";
      for (bool one = true; !stop_; one = !one) {
        write_file(next, one ? first_ : second_);
        ::rename(next.c_str(), path_.c_str());
        std::this_thread::sleep_for(period);
      }
    });
  }
  AlternatingFile(const AlternatingFile&) = delete;
  AlternatingFile& operator=(const AlternatingFile&) = delete;
  ~AlternatingFile() {
    stop_ = true;
    swapper_.join();
  }

 private:
  std::filesystem::path path_;
  std::string first_, second_;
  std::atomic<bool> stop_{false};
  std::thread swapper_;
};

// The promisor attack's repository, cloned from a local upstream (the file
// transport) into `clone`: `ghost` names a commit whose object is removed.
struct PromisorPlant {
  std::string clean;    // the clone's configuration as git wrote it
  std::string hostile;  // the same with the plant
};

inline PromisorPlant plant_promisor(const std::filesystem::path& upstream, const std::filesystem::path& clone,
                                    Programs& programs, const std::string& program = "planted-uploadpack") {
  git_ok(clone.parent_path(), {"clone", "-q", upstream.string(), clone.string()});
  git_ok(clone, {"config", "user.email", "t@example.com"});
  git_ok(clone, {"config", "user.name", "T"});
  const auto head = git_ok(clone, {"rev-parse", "HEAD^{tree}"});
  // A loose commit, so that its object is one file to remove.
  const auto ghost = git_ok(clone, {"commit-tree", "-m", "ghost", "-p", "HEAD", head});
  git_ok(clone, {"update-ref", "refs/heads/ghost", ghost});
  std::filesystem::remove(clone / ".git" / "objects" / ghost.substr(0, 2) / ghost.substr(2));
  PromisorPlant out;
  out.clean = read_file(clone / ".git" / "config");
  out.hostile = out.clean + "[remote \"origin\"]\n\tpromisor = true\n\tuploadpack = \"" + programs.trap(program) +
                "; git-upload-pack\"\n[protocol \"file\"]\n\tallow = always\n";
  return out;
}

}  // namespace tessarin::test
