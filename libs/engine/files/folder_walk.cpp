/*
 * Works through a first-in, first-out queue of folders, so one level is visited in full before the
 * entries below it.
 */
#include "engine/files/folder_walk.hpp"

#include <deque>
#include <system_error>

namespace tessarin::engine::files {

bool walk_breadth_first(const std::filesystem::path& root,
                        const std::function<WalkStep(const std::filesystem::path& path, bool is_folder)>& visit) {
  std::deque<std::filesystem::path> queue{root};
  while (!queue.empty()) {
    auto dir = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    // A folder refused for lack of permission becomes an empty range here; other failures to open
    // set ec and the folder is dropped from the walk.
    std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // The entry's own type (from the folder listing where it says).
      const bool folder = it->symlink_status(type_ec).type() == std::filesystem::file_type::directory;
      if (type_ec) continue;
      switch (visit(it->path(), folder)) {
        case WalkStep::Stop: return false;
        case WalkStep::Enter:
          // Enter on a file or a link queues nothing, so a visitor may answer Enter without
          // looking at is_folder.
          if (folder) queue.push_back(it->path());
          break;
        case WalkStep::Skip: break;
      }
    }
  }
  return true;
}

}  // namespace tessarin::engine::files
