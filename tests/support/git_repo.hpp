// Temporary git repositories for tests: a fresh repository with a local
// identity, files and commits, and a blocking way to run git while a test
// sets things up (the code under test runs git its own way).
//
// Header-only. A GitRepo belongs to the thread that made it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tessarin::test {

struct GitResult {
  int status = -1;  // exit code; -1 when git did not run or did not exit
  std::string out;
  std::string err;
};

// Runs git in `folder` with output gathered through files (no pipe can
// fill up), standard input from the null device.
inline GitResult run_git_sync(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  TempDir scratch;
  auto out_file = scratch / "out";
  auto err_file = scratch / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> store = {"git"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  GitResult result;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

// The trimmed standard output; fails the test when git fails.
inline std::string git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = run_git_sync(folder, args);
  EXPECT_EQ(r.status, 0) << "git failed: " << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// A new checkout in `folder` on branch main with one empty commit.
inline std::filesystem::path committed_checkout(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git_ok(folder, {"init", "-q", "-b", "main"});
  git_ok(folder, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  return folder;
}

// Everything in `repo`'s work tree committed on its branch.
inline void commit_all(const std::filesystem::path& repo, const std::string& message) {
  git_ok(repo, {"add", "-A"});
  git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", message});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A checkout in `folder` on branch main whose git folder is kept apart at
// `git_dir` (its `.git` is a file naming it), with `file` holding `text`
// committed.
inline void separate_git_checkout(const std::filesystem::path& folder, const std::filesystem::path& git_dir,
                                  const std::string& file, const std::string& text) {
  std::filesystem::create_directories(folder);
  git_ok(folder, {"init", "-q", "-b", "main", "--separate-git-dir=" + git_dir.string()});
  write_file(folder / file, text);
  git_ok(folder, {"add", "--", file});
  git_ok(folder, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "one"});
}

// A repository on branch main in a fresh temporary folder (`root`, named
// `name` inside it), with a local user name and e-mail.
class GitRepo {
public:
  explicit GitRepo(const std::string& name = "repo") : root_(dir_ / name) {
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.com"});
    git({"config", "commit.gpgsign", "false"});
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The temporary folder that holds the repository (free for siblings).
  const std::filesystem::path& parent() const { return dir_.path(); }

  std::string git(const std::vector<std::string>& args) const { return git_ok(root_, args); }

  // Writes `file` and commits everything; the new commit's id.
  std::string commit(const std::string& file, const std::string& text, const std::string& message = "change") {
    write_file(root_ / file, text);
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
  }

private:
  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace tessarin::test
