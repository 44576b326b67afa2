/*
 * Keeps a bounded list of audit entries in memory and mirrors it to a file with one JSON object
 * per line. open fills the list from the file, and record adds to both until the file reaches
 * audit_rewrite_lines, when it is replaced by the held entries alone. With an executor from
 * rewrite_on, that rewrite runs as a job; meanwhile record parks new lines in unwritten_, and
 * finish_rewrite appends them. record, finish_rewrite and the readers share their state under
 * mutex_. Failed writes are logged, not returned.
 */
#include "remote/audit.hpp"

#include <algorithm>

#include <unistd.h>

#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::remote {
namespace {

constexpr std::string_view log_target = "tessarin_remote::audit";

// Opens the file on first use and leaves the descriptor in fd for later calls. After a failed
// write fd stays set, so the callers reset it to make the next append open the file again.
Result<void> append_line(const std::filesystem::path& path, std::optional<fs::UniqueFd>& fd, std::string_view line) {
  if (!fd) {
    if (auto made = fs::create_private_folders(path.parent_path()); !made) return fail(Error::io(made.error().code()));
    auto opened = fs::open_private_file(path, fs::PrivateOpen::append);
    if (!opened) return fail(opened.error());
    fd = std::move(*opened);
  }
  if (auto put = fs::write_all(fd->get(), line); !put) return fail(Error::io(put.error().code()));
  return {};
}

}  // namespace

std::filesystem::path audit_path(const std::filesystem::path& data_dir) { return data_dir / "remote" / "audit.jsonl"; }

AuditEntry audit_event(std::uint64_t at, std::string device_id, AuditEvent event) {
  AuditEntry e;
  e.at = at;
  e.device_id = std::move(device_id);
  e.event = event;
  // Only these two events count as denied; a new kind of refusal has to be added here or it is
  // recorded as Ok.
  e.outcome = event == AuditEvent::Blocked || event == AuditEvent::PairingRejected ? api::AuditOutcome::Denied
                                                                                    : api::AuditOutcome::Ok;
  return e;
}

std::string cut_audit_text(std::string_view text) {
  if (text.size() <= max_audit_text_bytes) return std::string(text);
  // Cutting at a character boundary instead of the exact limit keeps a multi-byte character from
  // being split.
  return std::string(text.substr(0, text::previous_char_boundary(text, max_audit_text_bytes)));
}

std::string audit_line(const AuditEntry& entry) { return json::write(entry) + "\n"; }

std::unique_ptr<AuditLog> AuditLog::open(const std::filesystem::path& data_dir) {
  std::unique_ptr<AuditLog> log(new AuditLog(audit_path(data_dir)));
  // A file that can't be read, such as on first use, gives an empty log and no error.
  auto text = fs::read_file(log->path_);
  if (!text) return log;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counts lines that don't parse as well, because the number measures the file and not the
    // list: 10 lines of which 2 are unreadable count as 10. The unreadable ones disappear with the
    // next rewrite.
    ++log->lines_on_disk_;
    if (auto entry = json::read<AuditEntry>(line)) log->push_held(std::move(*entry));
  }
  return log;
}

// Entries without a device have a limit of their own, so a flood of them can't push out the
// entries of devices. At either limit the oldest goes first, which relies on held_ being in order
// of arrival. Callers hold mutex_, except open, whose log nobody else can reach yet.
void AuditLog::push_held(AuditEntry entry) {
  if (entry.device_id.empty()) {
    std::size_t deviceless = 0;
    for (const auto& e : held_) deviceless += e.device_id.empty();
    if (deviceless >= max_held_deviceless_entries) {
      auto oldest = std::find_if(held_.begin(), held_.end(), [](const AuditEntry& e) { return e.device_id.empty(); });
      held_.erase(oldest);
    }
  }
  if (held_.size() >= max_held_audit_entries) held_.pop_front();
  held_.push_back(std::move(entry));
}

// A queued or running rewrite holds a shared pointer to the log, so the destructor can't run
// beside it.
AuditLog::~AuditLog() {
  // A rewrite the pool dropped (the runtime went first): the file gets what
  // the log holds, lines recorded meanwhile included.
  if (!rewriting_) return;
  if (auto written = fs::write_private_file(path_, held_text()); !written)
    LOG_WARN(log_target, "remote: writing the audit log failed", {"error", written.error().chain_text()});
}

// Once an executor is set, the log must be owned by a shared_ptr, because record calls
// shared_from_this, which throws otherwise.
void AuditLog::rewrite_on(rt::Executor executor) {
  std::lock_guard lock(mutex_);
  rewrite_executor_ = std::move(executor);
}

std::string AuditLog::held_text() const {
  std::string text;
  for (const auto& e : held_) text += audit_line(e);
  return text;
}

void AuditLog::record(const AuditEntry& entry) {
  std::lock_guard lock(mutex_);
  // Comes before the file is touched, so a rewrite started below already contains this entry and
  // needs no append.
  push_held(entry);
  if (rewriting_) {
    unwritten_ += audit_line(entry);
    ++unwritten_lines_;
    return;
  }
  Result<void> written;
  if (lines_on_disk_ >= audit_rewrite_lines) {
    append_fd_.reset();  // the rewrite replaces the file
    if (rewrite_executor_) {
      rewriting_ = true;
      // The job gets its own copy of the text, made under the lock, so later changes to held_
      // don't affect what it writes or the line count that goes with it.
      rt::post_blocking(*rewrite_executor_, [self = shared_from_this(), text = held_text(), lines = held_.size()] {
        self->finish_rewrite(text, lines);
      });
      return;
    }
    written = fs::write_private_file(path_, held_text());
    // After a failed rewrite the count stays at or above the threshold, so the next record tries
    // again.
    if (written) lines_on_disk_ = held_.size();
  } else {
    written = append_line(path_, append_fd_, audit_line(entry));
    // An entry whose append fails stays in memory and reaches the file with a later rewrite if it
    // is still held by then.
    if (written) ++lines_on_disk_;
    else append_fd_.reset();
  }
  if (!written) LOG_WARN(log_target, "remote: writing the audit log failed", {"error", written.error().chain_text()});
}

void AuditLog::finish_rewrite(const std::string& text, std::size_t lines) {
  // Nothing appends while `rewriting_` is set, so the file is this job's.
  auto written = fs::write_private_file(path_, text);
  std::lock_guard lock(mutex_);
  if (written) lines_on_disk_ = lines;
  else LOG_WARN(log_target, "remote: writing the audit log failed", {"error", written.error().chain_text()});
  // Parked lines go after the new contents, which keeps the file in order of arrival. A rewrite of
  // 500 lines with 3 parked ends with a count of 503.
  if (!unwritten_.empty()) {
    if (auto appended = append_line(path_, append_fd_, unwritten_); appended) {
      lines_on_disk_ += unwritten_lines_;
    } else {
      append_fd_.reset();
      LOG_WARN(log_target, "remote: writing the audit log failed", {"error", appended.error().chain_text()});
    }
  }
  // Cleared even when the append failed: the entries are also in held_, so keeping the text would
  // only risk writing them twice.
  unwritten_.clear();
  unwritten_lines_ = 0;
  rewriting_ = false;
}

// Newest first. No device_id lists everything, while one that is given but empty selects the
// entries without a device.
std::vector<AuditEntry> AuditLog::list(const std::optional<std::string>& device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<AuditEntry> out;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it)
    if (!device_id || it->device_id == *device_id) out.push_back(*it);
  return out;
}

std::size_t AuditLog::lines_on_disk() const {
  std::lock_guard lock(mutex_);
  return lines_on_disk_;
}

}  // namespace tessarin::remote
