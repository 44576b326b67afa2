// The upload store: the folder that keeps uploaded and generated files, its
// "tmp" folder (chunks of uploads in transit and files being written, never
// served), and the extra roots: folders of other stores whose files stay
// readable as attachments.
//
// Shared by handle (std::shared_ptr). The folders never change; the extra
// roots only grow, behind a reader-writer lock held just for the copy or
// the append.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace tessarin::engine::uploads {

class UploadStore {
public:
  UploadStore(std::filesystem::path folder, std::optional<std::filesystem::path> first_root);
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  const std::filesystem::path& primary() const noexcept { return folder_; }
  const std::filesystem::path& temp_dir() const noexcept { return temp_; }
  // One folder per upload in transit, each holding its chunk files.
  std::filesystem::path staging_dir() const { return temp_ / "chunks"; }
  std::vector<std::filesystem::path> extra_roots() const;
  // Appends `root` unless an equal path (component by component) is listed.
  void add_root(std::filesystem::path root);

private:
  std::filesystem::path folder_;
  std::filesystem::path temp_;
  mutable std::shared_mutex mutex_;
  std::vector<std::filesystem::path> extra_;
};

}  // namespace tessarin::engine::uploads
