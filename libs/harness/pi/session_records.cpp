#include "harness/pi/session_records.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/bytes/sha256.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::harness::pi {

std::filesystem::path session_record_path(const std::filesystem::path& folder, std::string_view session_id) {
  return folder / (bytes::sha256_hex(session_id) + ".json");
}

json::Value read_json_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return {};
  auto value = json::parse(*text);
  return value ? std::move(*value) : json::Value();
}

HarnessResult<void> write_session_record(const std::filesystem::path& folder, std::string_view session_id,
                                         const json::Value& record) {
  if (auto made = fs::create_private_folders(folder); !made)
    return harness_fail(HarnessError::io(Error("cannot create " + folder.string(), made.error().code())));
  const auto path = session_record_path(folder, session_id);
  if (read_json_file(path) == record) return {};
  if (auto written = fs::write_file_atomic(path, json::write(record)); !written)
    return harness_fail(HarnessError::io(std::move(written.error())));
  return {};
}

HarnessResult<void> record_session_file(const std::filesystem::path& folder, std::string_view session_id,
                                        const std::string& session_file) {
  if (!session_file.starts_with('/'))
    return harness_fail(HarnessError::protocol("Pi returned a non-absolute session file"));
  json::Object record;
  record.set("sessionId", std::string(session_id));
  record.set("sessionFile", session_file);
  return write_session_record(folder, session_id, record);
}

HarnessResult<void> record_empty_state(const std::filesystem::path& folder, const json::Value& state,
                                       const std::filesystem::path& cwd) {
  const auto* id = state.find("sessionId");
  if (!id || !id->is_string()) return harness_fail(HarnessError::protocol("Pi omitted sessionId"));
  json::Value record = read_json_file(session_record_path(folder, id->as_string()));
  // Only a record that names Pi's file takes the state.
  if (!record.is_object()) return {};
  record.as_object().set("emptyState", state);
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(cwd, ec);
  if (ec) return harness_fail(HarnessError::io(Error("cannot resolve " + cwd.string(), ec)));
  record.as_object().set("cwd", canonical.string());
  return write_session_record(folder, id->as_string(), record);
}

HarnessResult<void> clear_empty_state(const std::filesystem::path& folder, std::string_view session_id) {
  json::Value record = read_json_file(session_record_path(folder, session_id));
  if (!record.is_object()) return {};
  auto& entries = record.as_object().entries;
  auto before = entries.size();
  std::erase_if(entries, [](const json::Member& m) { return m.key == "emptyState"; });
  if (entries.size() == before) return {};
  return write_session_record(folder, session_id, record);
}

bool session_file_missing(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace tessarin::harness::pi
