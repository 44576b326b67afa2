#include "engine/files/data_folder_fence.hpp"

namespace tessarin::engine::files {

DataFolderFence DataFolderFence::of(const std::filesystem::path& data_dir) {
  DataFolderFence fence;
  fence.folder_ = repos::DataFolder::of(data_dir);
  fence.data_dir_text_ = fence.folder_.folder().string();
  return fence;
}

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
