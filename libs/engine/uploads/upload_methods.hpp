// The arms of the upload methods: `UploadChunk`, `UploadCommit` (which
// wakes the chats waiting for upload bytes once the file is stored) and
// `ReadAttachmentChunk` (which reads the chats' working folders first; a
// failed read counts as none; a caller with bounds reads beneath the folder
// its door found alone). File work runs on the blocking pool, chunks in
// batches per upload (`ChunkQueue`).
//
// The services are shared by the arms and called concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/uploads/chunked_upload.hpp"

namespace tessarin::engine::uploads {

struct UploadServices {
  std::shared_ptr<ChunkedUploads> uploads;
  // The working folders of the chats (blocking); empty when unknown.
  std::function<std::vector<std::string>()> chat_folders;
  // Chat folders at or above it never serve files.
  std::filesystem::path home;
  // After every commit.
  std::function<void()> committed;
};

Result<void> register_upload_methods(dispatch::MethodTableBuilder& table, UploadServices services);

}  // namespace tessarin::engine::uploads
