// The folders that hold uploaded files: the profile's own uploads folder,
// and the older `uploads` in the data folder when a small owner file says
// it belongs to this account.
//
// The upload store is shared (std::shared_ptr); its extra roots are behind
// a reader-writer lock. The owner-file functions are blocking.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "engine/auth/profile.hpp"

namespace tessarin::engine {

struct LegacyUploadsOwner {
  std::string org_id;
  std::string user_id;
};
TESSARIN_JSON_RECORD(LegacyUploadsOwner, "LegacyUploadsOwner", (org_id, "orgId", required),
                     (user_id, "userId", required));

// Absent when the file does not exist.
Result<std::optional<LegacyUploadsOwner>> read_legacy_uploads_owner(const std::filesystem::path& path);

// The adopted legacy uploads folder for this profile, if any; claims an
// unowned folder for this account. Local profiles never look.
Result<std::optional<std::filesystem::path>> decide_legacy_uploads_root(const EngineProfile& profile);

class UploadStore {
public:
  UploadStore(std::filesystem::path primary, std::optional<std::filesystem::path> legacy);
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  const std::filesystem::path& primary() const noexcept { return primary_; }
  const std::filesystem::path& temp_dir() const noexcept { return temp_; }
  std::vector<std::filesystem::path> extra_roots() const;
  // Appends `root` unless an equal path is listed.
  void add_root(std::filesystem::path root);

private:
  std::filesystem::path primary_;
  std::filesystem::path temp_;
  mutable std::shared_mutex mutex_;
  std::vector<std::filesystem::path> extra_;
};

}  // namespace tessarin::engine
