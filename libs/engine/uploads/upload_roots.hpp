// The folders that hold uploaded files: the profile's own uploads folder,
// and the older `uploads` in the data folder when a small owner file says
// it belongs to this account.
//
// The owner-file functions are blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/replies/engine_info.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::uploads {

struct LegacyUploadsOwner {
  std::string org_id;
  std::string user_id;
};
TESSARIN_JSON_RECORD(LegacyUploadsOwner, "LegacyUploadsOwner", (org_id, "orgId", required),
                     (user_id, "userId", required));

// Absent when the file does not exist.
Result<std::optional<LegacyUploadsOwner>> read_legacy_uploads_owner(const std::filesystem::path& path);

// The adopted legacy uploads folder of `data_dir` for `account`, if any;
// claims an unowned folder for the account. Local profiles never look.
Result<std::optional<std::filesystem::path>> decide_legacy_uploads_root(const std::filesystem::path& data_dir,
                                                                        const LegacyUploadsOwner& account,
                                                                        api::WorkspaceScope scope);

}  // namespace tessarin::engine::uploads
