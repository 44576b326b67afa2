// The params of the chunked upload methods (`UploadChunk`, `UploadCommit`)
// and of `ReadAttachmentChunk`, and the reply of a commit. The attachment
// chunk reply is `AttachmentChunk` (replies/engine_info.hpp).
//
// Plain records, declared once with their JSON form; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

// One piece of a file's base64 text; `seq` absent: the index after the
// highest one the upload holds. `data` is not decoded until the commit.
struct UploadChunkParams {
  std::string upload_id;
  std::string data;
  std::optional<std::uint64_t> seq;
};
TESSARIN_JSON_RECORD(UploadChunkParams, "UploadChunkParams",
  (upload_id, "uploadId", required),
  (data, "data", required),
  (seq, "seq", default_absent));

struct UploadCommitParams {
  std::string upload_id;
  std::string file_name;
};
TESSARIN_JSON_RECORD(UploadCommitParams, "UploadCommitParams",
  (upload_id, "uploadId", required),
  (file_name, "fileName", required));

// The stored file's path on this device, what a queued message's
// attachment list names.
struct UploadCommitReply {
  std::string path;
};
TESSARIN_JSON_RECORD(UploadCommitReply, "UploadCommitReply", (path, "path", required));

// `path`: an absolute file path or a pending upload reference.
struct ReadAttachmentChunkParams {
  std::string path;
  std::uint64_t offset = 0;
};
TESSARIN_JSON_RECORD(ReadAttachmentChunkParams, "ReadAttachmentChunkParams",
  (path, "path", required),
  (offset, "offset", defaulted));

}  // namespace tessarin::api
