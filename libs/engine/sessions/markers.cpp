/*
 * Keeps small files per chat that tell the next engine how a run stood when this one ended.
 * Writing, testing and removing all build the name through `marker_path`, so they meet at the same
 * file for a given chat and ending. Removal either deletes directly or renames the file first and
 * deletes it on the blocking pool, and the sweep collects what such a deletion left behind.
 * Reading accepts a resume marker only if the chat id inside it leads back to the file's own path.
 */
#include "engine/sessions/markers.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <system_error>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/journal/journal_path.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
}  // namespace

std::filesystem::path marker_path(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending) {
  return journal::journal_marker_path(journal::resolve_journal_path(dir, chat_id), ending);
}

harness::SessionStart to_session_start(doc::RunRequest request) {
  request.worktree.reset();
  request.mcp_server.reset();
  request.env.clear();
  request.instructions.reset();
  return request;
}

namespace {
// Marker writes never fail their caller: a failure is logged as `what`.
bool write_marker(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending,
                  std::string_view text, const char* what) {
  auto r = fs::write_file_atomic(marker_path(dir, chat_id, ending), text);
  if (!r) LOG_WARN(log_target, what, {"chat", chat_id}, {"error", r.error().chain_text()});
  return r.has_value();
}
}  // namespace

void write_stop_marker(const std::filesystem::path& dir, std::string_view chat_id) {
  write_marker(dir, chat_id, stopped_ending, {}, "stop marker write failed");
}

void write_shutdown_marker(const std::filesystem::path& dir, std::string_view chat_id, std::int64_t now_ms) {
  write_marker(dir, chat_id, shutdown_ending, json::write(ShutdownMarker{now_ms}), "shutdown marker write failed");
}

bool write_resume_marker(const std::filesystem::path& dir, const ResumeMarker& marker) {
  return write_marker(dir, marker.chat_id, resume_ending, json::write(marker), "resume marker write failed");
}

std::optional<fs::PlacedFile> place_resume_marker(const std::filesystem::path& dir, const ResumeMarker& marker) {
  // Readers can see the marker from here on, but it may not survive a power loss until the caller
  // has passed the returned handle to `flush_resume_marker`.
  auto placed = fs::write_file_placed(marker_path(dir, marker.chat_id, resume_ending), json::write(marker));
  if (!placed) {
    LOG_WARN(log_target, "resume marker write failed", {"chat", marker.chat_id}, {"error", placed.error().chain_text()});
    return std::nullopt;
  }
  return std::move(*placed);
}

void flush_resume_marker(fs::PlacedFile& marker, std::string_view chat_id) {
  if (auto r = marker.flush(); !r)
    LOG_WARN(log_target, "resume marker flush failed", {"chat", chat_id}, {"error", r.error().chain_text()});
}

void remove_marker(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending) {
  std::error_code ec;
  std::filesystem::remove(marker_path(dir, chat_id, ending), ec);
}

namespace {
constexpr std::string_view aside_infix = ".gone-";

// Whether `name` is a marker's name with the set-aside ending after it:
// "<stem><ending>.gone-<pid>-<n>".
bool set_aside_marker_name(std::string_view name) {
  // Searches from the end because the stem may hold the infix as well; the last one is what the
  // removal appended.
  const auto infix = name.rfind(aside_infix);
  if (infix == std::string_view::npos) return false;
  const auto stem = name.substr(0, infix);
  const bool of_marker = std::ranges::any_of(std::array{stopped_ending, resume_ending, shutdown_ending},
                                             [&](std::string_view ending) { return stem.ends_with(ending); });
  const auto numbers = name.substr(infix + aside_infix.size());
  const auto dash = numbers.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  return of_marker && dash != std::string_view::npos && digits(numbers.substr(0, dash)) &&
         digits(numbers.substr(dash + 1));
}
}  // namespace

void remove_marker_aside(const rt::Executor& ex, const std::filesystem::path& dir, std::string_view chat_id,
                         std::string_view ending) {
  // Together with the process id this gives each removal of this process its own name, so two
  // removals of the same marker do not collide. Relaxed order is enough, as only the distinct
  // value matters.
  static std::atomic<std::uint64_t> next_aside = 0;
  const auto path = marker_path(dir, chat_id, ending);
  // The name it goes to ends in no marker's ending: it is never read as one.
  auto aside = fs::set_aside(path, std::string(aside_infix) + std::to_string(::getpid()) + "-" +
                                       std::to_string(next_aside.fetch_add(1, std::memory_order_relaxed)));
  if (!aside) {
    std::error_code ec;
    // A missing marker needs no work. After any other rename failure the file is deleted in place,
    // even if that makes the caller wait, because a marker left under its name would still be
    // read.
    if (aside.error().code() != std::errc::no_such_file_or_directory) std::filesystem::remove(path, ec);
    return;
  }
  // The closure owns the new path, since this function has returned by the time it may run. A
  // failed deletion is ignored here and left to `sweep_set_aside_markers`.
  rt::post_blocking(ex, [aside = std::move(*aside)] {
    std::error_code ignored;
    std::filesystem::remove(aside, ignored);
  });
}

bool marker_exists(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending) {
  std::error_code ec;
  return std::filesystem::exists(marker_path(dir, chat_id, ending), ec);
}

std::size_t sweep_set_aside_markers(const std::filesystem::path& dir) {
  std::size_t swept = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing or unreadable folder counts as nothing to sweep.
  if (ec) return swept;
  for (const auto& entry : it) {
    if (!set_aside_marker_name(entry.path().filename().string())) continue;
    std::error_code removed;
    // A file that is already gone gives false without an error, so it is neither counted nor
    // logged.
    if (std::filesystem::remove(entry.path(), removed)) ++swept;
    else if (removed)
      LOG_WARN(log_target, "set-aside marker removal failed", {"path", entry.path().string()},
               {"error", removed.message()});
  }
  return swept;
}

std::vector<ResumeMarker> read_resume_markers(const std::filesystem::path& dir) {
  // Turns a folder error into an empty list; a caller that must tell "no markers" from "could not
  // look" needs `load_resume_markers`.
  return load_resume_markers(dir).value_or(std::vector<ResumeMarker>{});
}

Result<std::vector<ResumeMarker>> load_resume_markers(const std::filesystem::path& dir) {
  std::vector<ResumeMarker> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail(Error(ec.message(), ec).context("reading the resume markers in " + dir.string()));
  for (const auto& entry : it) {
    const auto& path = entry.path();
    // The extension starts at the last dot, so "c1.resume" passes while the set-aside
    // "c1.resume.gone-42-7" has the extension ".gone-42-7" and is skipped.
    if (path.extension() != resume_ending) continue;
    auto text = fs::read_file(path);
    // Folds a failed read and a failed parse into one result, so the check below covers both and
    // the log keeps the cause.
    auto marker = text ? json::read<ResumeMarker>(*text) : Result<ResumeMarker>(std::unexpected(text.error()));
    // A chat id cannot be recovered from a file name, so the id in the marker is mapped forward
    // and compared. Without this, a marker copied to another chat's name would be returned for the
    // chat it was copied from.
    if (!marker || marker_path(dir, marker->chat_id, resume_ending) != path) {
      LOG_WARN(log_target, "unreadable resume marker", {"path", path.string()},
               {"error", marker ? std::string("names another chat") : marker.error().chain_text()});
      continue;
    }
    out.push_back(std::move(*marker));
  }
  return out;
}

}  // namespace tessarin::engine::sessions
