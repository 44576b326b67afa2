// A repository's index lock as the cut-git tests watch it: whether git
// holds it, the engine killed (SIGKILL) the moment it does, and the wait
// for the git the kill left to end.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/engine_process.hpp"

namespace tessarin::test {

inline bool index_locked(const std::filesystem::path& repo) {
  return std::filesystem::exists(repo / ".git" / "index.lock");
}

// Kills the engine as soon as git holds the repository's index lock (2
// minutes at most); whether it ever did.
inline bool kill_once_index_locked(EngineProcess& engine, const std::filesystem::path& repo) {
  bool locked = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!locked && std::chrono::steady_clock::now() < until) {
    locked = index_locked(repo);
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(engine.pid(), SIGKILL);
  engine.wait();
  return locked;
}

// Whether the lock is gone within `limit`.
inline bool unlocked_within(const std::filesystem::path& repo, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (index_locked(repo) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !index_locked(repo);
}

}  // namespace tessarin::test
