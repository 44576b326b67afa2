// Small parameter records of RPC calls whose handlers live elsewhere but whose
// key names and unknown-key rules are shared: the envelope of the voice
// calls, the parameters of a checkout diff, and the repository a Cloud branch
// listing names. Only the records are here; each handler reads its own.
//
// Plain records, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::proto {

// The parameters of every voice call: the engine that hosts (or is to host)
// the session, and the call's own parameters, read later by the call. Strict:
// any other key is refused, since a misspelt target would otherwise run the
// call on the wrong device.
struct Envelope {
  std::string target_device_id;
  json::Value payload;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};
TESSARIN_JSON_RECORD_WITH(Envelope, "Envelope", deny_unknown,
  (target_device_id, "targetDeviceId", required),
  (payload, "payload", required));

// The parameters of a checkout diff. `mode` is "branch", "commit" or "turn";
// any other text, the empty default included, means the working tree.
struct GetCheckoutDiffParams {
  std::string cwd;
  std::string mode;
  std::optional<std::string> base_ref;
  std::optional<std::string> chat_id;
  std::optional<std::string> commit_sha;
  friend bool operator==(const GetCheckoutDiffParams&, const GetCheckoutDiffParams&) = default;
};
TESSARIN_JSON_RECORD(GetCheckoutDiffParams, "P",
  (cwd, "cwd", required),
  (mode, "mode", defaulted),
  (base_ref, "baseRef", optional),
  (chat_id, "chatId", optional),
  (commit_sha, "commitSha", optional));

// The repository whose branches a Cloud branch listing asks for.
struct ListCloudBranchesRepo {
  std::string repo;
  std::optional<std::string> default_branch;
  friend bool operator==(const ListCloudBranchesRepo&, const ListCloudBranchesRepo&) = default;
};
TESSARIN_JSON_RECORD(ListCloudBranchesRepo, "ListCloudBranchesRepo",
  (repo, "repo", required),
  (default_branch, "defaultBranch", optional));

}  // namespace tessarin::proto
