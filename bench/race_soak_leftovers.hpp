// What the race soak looks for in a repository and the engine's data folder
// once no engine runs and every git has ended: ref locks and staged files
// left in a git folder, notes left in the data folder, and settings that
// hold more than one value. Each finds a name at most once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/parse.hpp"
#include "bench_engine.hpp"
#include "support/git_repo.hpp"
#include "support/proc_table.hpp"

namespace tessarin::bench::race {

// The engine's staged files are named after the file they stand for, with
// ".carry-" and the carry's id: `config.carry-…`, `<ref>.carry-….lock`.
inline bool staged_name(const std::string& name) { return name.find(".carry-") != std::string::npos; }

// Every ref lock in the common git folder `common`: a `*.lock` under
// `refs/`, `packed-refs.lock`, and the lock of the main or a linked
// worktree's HEAD. Staged files are not locks (git reads no ref in them):
// left_staged_files finds those.
inline std::vector<std::filesystem::path> left_ref_locks(const std::filesystem::path& common) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(common / "refs", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(".lock") && !staged_name(name) && !it->is_directory(ec)) out.push_back(it->path());
  }
  std::vector<std::filesystem::path> named = {common / "packed-refs.lock", common / "HEAD.lock"};
  std::error_code listed;
  for (std::filesystem::directory_iterator it(common / "worktrees", listed), end; !listed && it != end;
       it.increment(listed))
    named.push_back(it->path() / "HEAD.lock");
  for (const auto& p : named) {
    std::error_code there;
    if (std::filesystem::symlink_status(p, there).type() != std::filesystem::file_type::not_found && !there)
      out.push_back(p);
  }
  return out;
}

// Every staged file anywhere in the common git folder (its objects aside).
inline std::vector<std::filesystem::path> left_staged_files(const std::filesystem::path& common) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(common, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == "objects") {
      it.disable_recursion_pending();
      continue;
    }
    if (staged_name(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// Whether the note's process runs still: its pid with the start it noted.
inline bool noted_process_runs(const json::Value& note) {
  const auto* pid = note.find("pid");
  const auto* ticks = note.find("startTicks");
  using json::Kind;
  if (!pid || !ticks || pid->kind() != Kind::UInt || ticks->kind() != Kind::UInt) return false;
  const auto stat = test::proc_stat(static_cast<pid_t>(pid->as_uint()));
  return stat && stat->state != 'Z' && stat->start_ticks == ticks->as_uint();
}

// The data folder's notes of the carries under way (a cut branch move's
// note is judged by what the move left, as a half move).
inline constexpr const char* carry_notes[] = {"ref-locks", "config-carries"};

// What stands in the data folder's `ref-locks/` and `config-carries/`: the
// notes of carries and what goes with them (a scratch, a note half
// written). A note of a process that still runs is its own and is left out.
inline std::vector<std::filesystem::path> left_notes(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> out;
  for (const auto* folder : carry_notes) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(data / folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") {
        const auto note = json::parse(slurp(it->path()));
        if (note && note->is_object() && noted_process_runs(*note)) continue;
      }
      out.push_back(it->path());
    }
  }
  return out;
}

// Whether a note of a process that still runs stands in the data folder: a
// carry at work.
inline bool notes_of_running(const std::filesystem::path& data) {
  for (const auto* folder : carry_notes) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(data / folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      const auto note = json::parse(slurp(it->path()));
      if (note && note->is_object() && noted_process_runs(*note)) return true;
    }
  }
  return false;
}

// The keys of the config file `config` that hold more than one value, with
// how many. The soak's repositories hold no key of many values of their
// own, so each is a setting carried more than once.
inline std::map<std::string, int> doubled_settings(const std::filesystem::path& config) {
  auto listed = test::run_git_sync(config.parent_path(), {"config", "--file", config.string(), "--null", "--list"});
  std::map<std::string, int> counts;
  for (std::size_t at = 0; at < listed.out.size();) {
    auto end = listed.out.find('\0', at);
    if (end == std::string::npos) end = listed.out.size();
    const auto entry = listed.out.substr(at, end - at);
    ++counts[entry.substr(0, entry.find('\n'))];
    at = end + 1;
  }
  std::erase_if(counts, [](const auto& kv) { return kv.second < 2; });
  return counts;
}

}  // namespace tessarin::bench::race
