// The host's audit log: the newest entries in memory (at most 500, of
// which at most 50 without a device) and one JSON line per entry in
// <data>/remote/audit.jsonl, rewritten from memory once it reaches 999
// lines.
//
// Thread-safe: one lock of its own serialises recording, listing and the
// appends. Taken after the host state's lock, never before. With a rewrite
// executor, the rewrite (two flushes to disk) runs on its blocking pool
// instead of in `record`, and lines recorded meanwhile follow it into the
// new file; a rewrite still waiting when the log goes is made then.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/remote_access.hpp"
#include "base/fs/private_file.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::remote {

using api::AuditEvent;
using AuditEntry = api::RemoteAuditEntry;

inline constexpr std::size_t max_held_audit_entries = 500;
inline constexpr std::size_t max_held_deviceless_entries = 50;
inline constexpr std::size_t audit_rewrite_lines = 999;
inline constexpr std::size_t max_audit_text_bytes = 128;

// An event entry: "denied" for blocked and pairingRejected, else "ok".
AuditEntry audit_event(std::uint64_t at, std::string device_id, AuditEvent event);
// `text` cut at the last character boundary at or before 128 bytes.
std::string cut_audit_text(std::string_view text);
// Compact JSON and a newline.
std::string audit_line(const AuditEntry& entry);

class AuditLog : public std::enable_shared_from_this<AuditLog> {
public:
  // Never fails: what cannot be read is left out.
  static std::unique_ptr<AuditLog> open(const std::filesystem::path& data_dir);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  // Rewrites go to the blocking pool of `executor` from now on; only for a
  // log owned by a shared_ptr.
  void rewrite_on(rt::Executor executor);

  // Kept in memory and written to the file; a failed write is logged only.
  void record(const AuditEntry& entry);
  // Newest first; with a device id, only that device's entries.
  std::vector<AuditEntry> list(const std::optional<std::string>& device_id) const;
  std::size_t lines_on_disk() const;

private:
  explicit AuditLog(std::filesystem::path path) : path_(std::move(path)) {}
  void push_held(AuditEntry entry);
  std::string held_text() const;
  void finish_rewrite(const std::string& text, std::size_t lines);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::deque<AuditEntry> held_;        // oldest first
  std::size_t lines_on_disk_ = 0;
  // Kept open between appends; closed when the file is rewritten or a
  // write fails, so the next append opens it afresh.
  std::optional<fs::UniqueFd> append_fd_;
  std::optional<rt::Executor> rewrite_executor_;
  // A rewrite handed to the pool and not finished: lines recorded meanwhile
  // wait in `unwritten_` (their count in `unwritten_lines_`).
  bool rewriting_ = false;
  std::string unwritten_;
  std::size_t unwritten_lines_ = 0;
};

std::filesystem::path audit_path(const std::filesystem::path& data_dir);

}  // namespace tessarin::remote
