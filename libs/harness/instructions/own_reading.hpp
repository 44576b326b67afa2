// A program that reads a project's instruction files itself (an ACP agent,
// Cursor), which no switch tells to leave them to the engine, starts only
// where what it will read was judged to stay within the chat's checkout,
// and reads only what was judged.
//
// The judging (`judge_own_files`) runs under a watch of every folder that
// holds a name it looked at, armed before it reads anything: the chat's
// folder and each one above it up to the checkout's top, the folders of
// rules, and the folders that links and imports lead to within the
// checkout, each watched through the descriptor it was judged beneath. A
// folder first met while judging is watched and the whole judging done
// again, until one judging met no folder unwatched. From then on any of
// those names that appears, goes, is written or is replaced (a folder on
// the way included), and any loss of the watch, is a change; the start
// asks the watch once the program has read its files (an ACP agent: its
// session made, loaded or resumed; Cursor: its agent made) and before it
// is sent anything to hand its model, and a change ends the start with
// the refusal. The kernel queues each event before the call that made it
// returns, so a change made before the program's own reading is queued
// before the program answers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::instructions {

struct OwnReading;

class OwnReadingWatch {
public:
  OwnReadingWatch(fs::UniqueFd inotify, std::filesystem::path top) : inotify_(std::move(inotify)), top_(std::move(top)) {}

  // The first name judged that changed since the watch was armed (the
  // checkout's top where the watch lost track); none while all is as it
  // was judged. Never blocks.
  std::optional<std::filesystem::path> changed();

private:
  friend Result<OwnReading> judge_own_reading(std::string_view, const std::filesystem::path&,
                                              const std::filesystem::path&);

  // Blocking. Watches the folder below the top that `folder_fd` is open
  // on, for the names given (every name where `every`); false where the
  // system refused the watch.
  bool watch(int folder_fd, const std::filesystem::path& folder, std::unordered_set<std::string> names, bool every);
  bool watches(const std::filesystem::path& folder) const { return by_folder_.contains(folder.generic_string()); }
  // More names of a folder watched already.
  void also(const std::filesystem::path& folder, const std::set<std::string>& names, bool every);

  struct Folder {
    std::filesystem::path path;  // below the top
    std::unordered_set<std::string> names;
    bool every = false;
  };
  fs::UniqueFd inotify_;
  std::filesystem::path top_;
  std::unordered_map<int, Folder> folders_;  // by watch descriptor
  std::unordered_map<std::string, int> by_folder_;
  std::optional<std::filesystem::path> changed_;
};

struct OwnReading {
  // The start's refusal, naming the file; none where the program may start.
  std::optional<std::string> refusal;
  // Where it may: the watch to ask once the program has read its files.
  std::unique_ptr<OwnReadingWatch> watch;
};

// Judges the chat's folder `cwd` for `program` (its display name) under a
// watch. Blocking.
Result<OwnReading> judge_own_reading(std::string_view program, const std::filesystem::path& cwd,
                                     const std::filesystem::path& data_folder);

// The judging as an adapter's start awaits it, on the blocking pool, the
// data folder taken from `env`: the refusal as the start's failure, else
// the watch to ask once the program has read its files. A judging that
// fails on a folder that is not there fails as the program's start would
// ("working directory {cwd} does not exist").
rt::Awaitable<HarnessResult<std::unique_ptr<OwnReadingWatch>>> watch_own_reading(std::string program,
                                                                                 std::filesystem::path cwd,
                                                                                 const env::Environment& env);

// The refusal of a start whose instruction file `file` changed after it
// was judged, once the watch says so.
std::string changed_refusal(std::string_view program, const std::filesystem::path& file);

}  // namespace tessarin::harness::instructions
