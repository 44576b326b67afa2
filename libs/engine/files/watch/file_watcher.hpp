// A file-change watcher on one folder (inotify): the folder alone, or the
// folder and every folder below it (new folders are added as they appear)
// but those left out, which are never entered (their own entry in the
// folder above them is still watched).
// Events name absolute paths; a kernel queue overflow arrives as an event
// with `rescan` set and no paths, telling the receiver that events were
// lost and it must read the folder again.
//
// Each watcher owns one inotify descriptor and one thread ("fs-watch") that
// calls the handler for every event, in order; the handler must not block
// for long and must not destroy the watcher. Destroying the watcher stops
// the thread and waits for it (never from inside the handler).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::engine::files {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };
// For a rename (ModifyKind::Name): the old name alone, the new name alone,
// or both (paths [from, to]).
enum class RenameMode { Any, To, From, Both, Other };

struct WatchEvent {
  EventKind kind = EventKind::Any;
  ModifyKind modify = ModifyKind::Any;
  RenameMode rename = RenameMode::Any;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;
};

struct WatchError {
  std::string message;
};

using WatchItem = std::variant<WatchEvent, WatchError>;
using WatchHandler = std::function<void(WatchItem)>;

class FileWatcher {
public:
  // Fails when the folder cannot be read or watched (it is missing, or the
  // system's limit of watches is reached while adding its folders).
  static Result<std::unique_ptr<FileWatcher>> start(const std::filesystem::path& root, bool recursive,
                                                   WatchHandler handler,
                                                   std::vector<std::filesystem::path> left_out = {});
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }

private:
  FileWatcher(std::filesystem::path root, bool recursive, WatchHandler handler,
              std::vector<std::filesystem::path> left_out);
  bool left_out(const std::filesystem::path& folder) const;
  Result<void> add_tree(const std::filesystem::path& folder, bool report_new);
  void run();
  void read_events();
  void rename_folders(const std::filesystem::path& from, const std::filesystem::path& to);

  std::filesystem::path root_;
  bool recursive_;
  WatchHandler handler_;
  std::vector<std::filesystem::path> left_out_;
  fs::UniqueFd inotify_;
  fs::UniqueFd wake_;  // eventfd that stops the thread
  int root_wd_ = -1;
  std::unordered_map<int, std::filesystem::path> folders_;  // the thread's own once it runs
  std::thread thread_;
};

}  // namespace tessarin::engine::files
