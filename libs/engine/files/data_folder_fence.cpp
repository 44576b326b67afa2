#include "engine/files/data_folder_fence.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tessarin::engine::files {

namespace {

// The folders of the data folder that chats work in.
constexpr std::array<std::string_view, 3> work_folders = {"scratch", "worktrees", "repos"};

}  // namespace

DataFolderFence DataFolderFence::of(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(data_dir, ec);
  DataFolderFence fence;
  fence.data_dir_ = ec ? data_dir.lexically_normal() : canonical;
  if (!fence.data_dir_.has_filename()) fence.data_dir_ = fence.data_dir_.parent_path();
  fence.data_dir_text_ = fence.data_dir_.string();
  for (auto name : work_folders) fence.open_folders_.push_back(fence.data_dir_ / std::string(name));
  return fence;
}

bool DataFolderFence::fences(const std::filesystem::path& path) const {
  if (!path_is_under(path, data_dir_)) return false;
  return std::none_of(open_folders_.begin(), open_folders_.end(),
                      [&](const auto& open) { return path_is_under(path, open); });
}

bool DataFolderFence::lies_below(const std::filesystem::path& root) const { return path_is_under(data_dir_, root); }

FileResult<void> DataFolderFence::check(const std::filesystem::path& path) const {
  if (fences(path)) return file_fail(FileErrorKind::Outside, std::string(data_folder_refusal));
  return {};
}

FileResult<void> DataFolderFence::check(const std::filesystem::path& root, const WorkspacePath& path,
                                        bool whole_tree) const {
  // The names below the root hold no link (the requests open them one by
  // one without following any), so the joined path is where they lead.
  if (!lies_below(root)) return {};
  auto full = root;
  for (const auto& name : path.names()) full /= name;
  if (whole_tree && lies_below(full)) return file_fail(FileErrorKind::Outside, std::string(data_folder_refusal));
  return check(full);
}

}  // namespace tessarin::engine::files
