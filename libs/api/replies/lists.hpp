// List replies whose entries come from services above this library: the
// user's GitHub repositories (from the Cloud client), an automation
// project's prompt files, and the tool servers of an automation run (each
// written as the run request's `doc::McpServer`).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::api {

struct GithubRepo {
  std::string full_name;
  std::string clone_url;
  std::string default_branch;
  bool is_private = false;
  std::optional<std::string> description;
  std::int64_t pushed_at = 0;
  friend bool operator==(const GithubRepo&, const GithubRepo&) = default;
};
TESSARIN_JSON_RECORD(GithubRepo, "GithubRepo",
  (full_name, "fullName", required),
  (clone_url, "cloneUrl", required),
  (default_branch, "defaultBranch", required),
  (is_private, "private", required),
  (description, "description", default_absent),
  (pushed_at, "pushedAt", required));

struct GithubReposReply {
  std::vector<GithubRepo> repos;
};
TESSARIN_JSON_RECORD(GithubReposReply, "GithubReposReply", (repos, "repos", required));

struct AutomationPromptFile {
  std::string path;
  std::string name;
  std::optional<std::string> description;
  std::string prompt;
  friend bool operator==(const AutomationPromptFile&, const AutomationPromptFile&) = default;
};
TESSARIN_JSON_RECORD(AutomationPromptFile, "AutomationPromptFile",
  (path, "path", required),
  (name, "name", required),
  (description, "description", default_absent),
  (prompt, "prompt", required));

struct AutomationPromptFilesReply {
  std::vector<AutomationPromptFile> files;
};
TESSARIN_JSON_RECORD(AutomationPromptFilesReply, "AutomationPromptFilesReply", (files, "files", required));

struct AutomationRunToolsReply {
  std::vector<doc::McpServer> servers;
};
TESSARIN_JSON_RECORD(AutomationRunToolsReply, "AutomationRunToolsReply", (servers, "servers", required));

}  // namespace tessarin::api
