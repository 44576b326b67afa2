// The forms of the checkout diff methods: the params of GetCheckoutDiff,
// GetCheckoutFileDiffText and DiscardWorkingTree, the changed-file record
// that diffs, their checksums and their replies share, and the items of the
// checkout streams (WatchCheckoutDiffs, WatchCheckoutDiffStats,
// WatchWorkspaceGitStatus).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/replies/embedded.hpp"
#include "base/json/record.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api {

// One changed file of a diff. Its JSON form (keys in this order, "oldPath"
// only when present) is also what a diff's checksum hashes.
struct DiffFile {
  std::string path;
  std::optional<std::string> old_path;  // the source of a rename or copy
  std::string status;                   // added, copied, deleted, renamed, unmerged, modified
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool binary = false;
  friend bool operator==(const DiffFile&, const DiffFile&) = default;
};
TESSARIN_JSON_RECORD(DiffFile, "DiffFile",
  (path, "path", required),
  (old_path, "oldPath", default_absent),
  (status, "status", required),
  (additions, "additions", required),
  (deletions, "deletions", required),
  (binary, "binary", required));

// ---- Params ----

struct GetCheckoutDiffParams {
  std::string cwd;
  std::string mode;  // "branch", "commit", "turn"; anything else: the working tree
  std::optional<std::string> base_ref;
  std::optional<std::string> chat_id;
  std::optional<std::string> commit_sha;
};
TESSARIN_JSON_RECORD(GetCheckoutDiffParams, "GetCheckoutDiffParams",
  (cwd, "cwd", required),
  (mode, "mode", defaulted),
  (base_ref, "baseRef", default_absent),
  (chat_id, "chatId", default_absent),
  (commit_sha, "commitSha", default_absent));

struct GetCheckoutFileDiffTextRequest {
  std::string checkout_id;
  std::string cwd;
  std::string path;
  std::string mode;
  std::optional<std::string> base_ref;
  std::optional<std::string> chat_id;
  std::optional<std::string> commit_sha;
  std::string diff_checksum;
};
TESSARIN_JSON_RECORD(GetCheckoutFileDiffTextRequest, "GetCheckoutFileDiffTextRequest",
  (checkout_id, "checkoutId", required),
  (cwd, "cwd", required),
  (path, "path", required),
  (mode, "mode", defaulted),
  (base_ref, "baseRef", default_absent),
  (chat_id, "chatId", default_absent),
  (commit_sha, "commitSha", default_absent),
  (diff_checksum, "diffChecksum", required));

struct DiscardWorkingTreeParams {
  std::string chat_id;
  std::string checkout_id;
  std::string expected_checksum;
};
TESSARIN_JSON_RECORD(DiscardWorkingTreeParams, "DiscardWorkingTreeParams",
  (chat_id, "chatId", required),
  (checkout_id, "checkoutId", required),
  (expected_checksum, "expectedChecksum", required));

// ---- Replies and items ----

// A checkout's diff as GetCheckoutDiff answers it and WatchCheckoutDiffs
// lists it.
struct CheckoutDiffReply {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::string patch;
  std::vector<DiffFile> files;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool truncated = false;
  std::string checksum;
  proto::UtcTime updated_at;
};
TESSARIN_JSON_RECORD(CheckoutDiffReply, "CheckoutDiffReply",
  (checkout_id, "checkoutId", required),
  (device_id, "deviceId", required),
  (cwd, "cwd", required),
  (patch, "patch", required),
  (files, "files", required),
  (additions, "additions", required),
  (deletions, "deletions", required),
  (truncated, "truncated", required),
  (checksum, "checksum", required),
  (updated_at, "updatedAt", required));

struct FileDiffTextReply {
  std::string diff_checksum;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<std::string> old_content_hash;
  std::optional<std::string> new_content_hash;
  bool binary = false;
  bool truncated = false;
  bool stale = false;
};
TESSARIN_JSON_RECORD(FileDiffTextReply, "FileDiffTextReply",
  (diff_checksum, "diffChecksum", required),
  (old_text, "oldText", default_absent),
  (new_text, "newText", default_absent),
  (old_content_hash, "oldContentHash", default_absent),
  (new_content_hash, "newContentHash", default_absent),
  (binary, "binary", required),
  (truncated, "truncated", required),
  (stale, "stale", required));

struct DiscardReply {
  bool ok = true;
  std::string checksum;  // of the diff that remains
};
TESSARIN_JSON_RECORD(DiscardReply, "DiscardReply",
  (ok, "ok", required),
  (checksum, "checksum", required));

// One checkout of a WatchCheckoutDiffStats item.
struct DiffStatsEntry {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::uint32_t files = 0;
  friend bool operator==(const DiffStatsEntry&, const DiffStatsEntry&) = default;
};
TESSARIN_JSON_RECORD(DiffStatsEntry, "DiffStatsEntry",
  (checkout_id, "checkoutId", required),
  (device_id, "deviceId", required),
  (cwd, "cwd", required),
  (additions, "additions", required),
  (deletions, "deletions", required),
  (files, "files", required));

// A checkout's git status as WatchWorkspaceGitStatus sends it.
struct GitStatusView {
  std::string checkout_id;
  std::string device_id;
  std::string revision;  // the status's hash
  bool complete = false;
  std::vector<GitFileStatus> files;
  friend bool operator==(const GitStatusView&, const GitStatusView&) = default;
};
TESSARIN_JSON_RECORD(GitStatusView, "GitStatusView",
  (checkout_id, "checkoutId", required),
  (device_id, "deviceId", required),
  (revision, "revision", required),
  (complete, "complete", required),
  (files, "files", required));

struct GitStatusItem {
  std::optional<GitStatusView> status;  // null: the checkout has no status
  friend bool operator==(const GitStatusItem&, const GitStatusItem&) = default;
};
TESSARIN_JSON_RECORD(GitStatusItem, "GitStatusItem",
  (status, "status", optional, write_null));

}  // namespace tessarin::api
