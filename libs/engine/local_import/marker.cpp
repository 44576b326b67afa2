#include "engine/local_import/marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"

namespace tessarin::engine::local_import {

namespace {

constexpr std::string_view kLogTarget = "tessarin_engine::local_import";

std::filesystem::path marker_path(const std::filesystem::path& data_dir) { return data_dir / kMarkerFile; }

// The marker's text, or none when it cannot be read as UTF-8 text.
std::optional<std::string> read_marker_text(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool same_account(const MarkerEntry& e, std::string_view org_id, std::string_view user_id) {
  return e.org_id == org_id && e.user_id == user_id;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The temporary name is fixed and reused (a killed rewrite's file is
// truncated), which the marker lock makes safe.
Result<void> replace_marker(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp += ".tmp";
  auto write = [&]() -> Result<void> {
    fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(Error::last_os());
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (::fsync(fd.get()) != 0) return fail(Error::last_os());
    if (::close(fd.release()) != 0) return fail(Error::last_os());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::last_os());
    return {};
  };
  auto written = write();
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return fail("marker write: " + written.error().message());
  }
  return {};
}

}  // namespace

std::mutex& marker_lock() {
  static std::mutex lock;
  return lock;
}

Marker read_marker(const std::filesystem::path& data_dir) {
  const auto path = marker_path(data_dir);
  auto text = read_marker_text(path);
  if (!text) return {};
  auto marker = json::read<Marker>(std::string_view(*text));
  if (marker) return std::move(*marker);
  auto aside = path;
  aside += ".corrupt";
  LOG_WARN(kLogTarget, "local-import marker is corrupt; moving it aside", {"error", marker.error().message()},
           {"aside", aside.string()});
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) LOG_WARN(kLogTarget, "corrupt marker aside failed", {"error", ec.message()});
  return {};
}

Result<void> record_import(const std::filesystem::path& data_dir, std::string_view org_id, std::string_view user_id,
                           std::uint64_t imported_chats, std::uint64_t imported_spaces) {
  auto marker = read_marker(data_dir);
  std::erase_if(marker.imports, [&](const MarkerEntry& e) { return same_account(e, org_id, user_id); });
  marker.imports.push_back(MarkerEntry{.org_id = std::string(org_id),
                                       .user_id = std::string(user_id),
                                       .imported_at_ms = now_ms(),
                                       .imported_chats = imported_chats,
                                       .imported_spaces = imported_spaces});
  auto value = json::to_value_checked(marker);
  if (!value) return fail("marker serialize: " + value.error().message());
  return replace_marker(marker_path(data_dir), json::write(*value, json::Format::Pretty));
}

bool imported_before(const std::filesystem::path& data_dir, std::string_view org_id, std::string_view user_id) {
  Marker marker;
  {
    std::lock_guard lock(marker_lock());
    marker = read_marker(data_dir);
  }
  return std::ranges::any_of(marker.imports, [&](const MarkerEntry& e) { return same_account(e, org_id, user_id); });
}

std::optional<std::filesystem::path> imported_uploads_root(const std::filesystem::path& data_dir,
                                                           std::string_view org_id, std::string_view user_id) {
  auto text = read_marker_text(marker_path(data_dir));
  if (!text) return std::nullopt;
  auto marker = json::read<Marker>(std::string_view(*text));
  if (!marker ||
      !std::ranges::any_of(marker->imports, [&](const MarkerEntry& e) { return same_account(e, org_id, user_id); }))
    return std::nullopt;
  auto folder = data_dir / "profiles" / "local" / "uploads";
  std::error_code ec;
  // A link there could lead attachments anywhere; only the folder itself.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return std::nullopt;
  return folder;
}

}  // namespace tessarin::engine::local_import
