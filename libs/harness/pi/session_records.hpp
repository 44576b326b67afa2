// The engine's records of Pi sessions, for resuming them: one compact JSON
// file per session id, named by the SHA-256 of the id, that names Pi's
// session file and, while the session has no message yet (Pi has not
// written its file), Pi's last state and the session's working folder.
//
// Blocking file operations on the calling thread, run by the session task
// and the adapter. Every write goes through the engine's atomic write: a
// reader sees the old record or the new one, never part of one, and a
// failed write leaves no temporary file behind. Two writers of one record
// do not coordinate; the last rename wins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::pi {

// "<folder>/<sha256 of the id, lower-case hex>.json".
std::filesystem::path session_record_path(const std::filesystem::path& folder, std::string_view session_id);
// The parsed file, or null when it cannot be read or is not JSON.
json::Value read_json_file(const std::filesystem::path& path);
// Stores `record`, unless the stored one is already equal to it.
HarnessResult<void> write_session_record(const std::filesystem::path& folder, std::string_view session_id,
                                         const json::Value& record);
// {"sessionId","sessionFile"}, replacing whatever the record held; the file
// must be an absolute path.
HarnessResult<void> record_session_file(const std::filesystem::path& folder, std::string_view session_id,
                                        const std::string& session_file);
// Adds "emptyState" (a copy of `state`) and the canonical working folder to
// an existing record; without a record nothing is written.
HarnessResult<void> record_empty_state(const std::filesystem::path& folder, const json::Value& state,
                                       const std::filesystem::path& cwd);
// Removes "emptyState" from the record, when it holds one.
HarnessResult<void> clear_empty_state(const std::filesystem::path& folder, std::string_view session_id);
// True only when asking about `path` fails with "not found".
bool session_file_missing(const std::string& path);

}  // namespace tessarin::harness::pi
